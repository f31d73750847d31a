#pragma once

// Raw ICMP sockets for IPv4 and ICMPv6 sockets for IPv6, driven by the io
// thread like every other socket.

#include "platform/net/net.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/icmp.hpp>

#include <cstdint>
#include <optional>

namespace vr::net {

using asio::ip::icmp;

// A raw ICMP socket bound to 0.0.0.0 and connected to `to`, so that it
// delivers only what `to` sends. Nothing when it cannot be opened, which is
// the case without the privilege for raw sockets (root or CAP_NET_RAW).
asio::awaitable<std::optional<icmp::socket>> openIcmp(const asio::ip::address_v4& to);
// The same for ICMPv6. The kernel fills in an ICMPv6 message's checksum,
// which covers the addresses of the IPv6 header.
asio::awaitable<std::optional<icmp::socket>> openIcmp(const asio::ip::address_v6& to);

// Sends one ICMP message; the outcome is not reported.
asio::awaitable<void> sendIcmp(icmp::socket& socket, asio::const_buffer message);

// A message that arrived: its byte count and, when the kernel stamped it
// (SO_TIMESTAMPNS, socket(7)), the wall clock at its arrival in ns since the
// epoch, as wallNs() reads it: the receiving task may wake long after.
struct IcmpArrival {
  std::size_t bytes = 0;
  std::optional<std::int64_t> arrivalNs;
};

// Waits before `deadline` for the first message whose IP source is `from`;
// yields its byte count (the IP header included) and arrival stamp. An error that a router's
// ICMP report raised on the socket is no message from `from`, so the wait
// goes on. Nothing on time-out or any other error.
asio::awaitable<std::optional<IcmpArrival>> receiveFromAddress(icmp::socket& socket, asio::mutable_buffer into,
                                                               const asio::ip::address_v4& from,
                                                               Clock::time_point deadline);
// The same on an ICMPv6 socket, which delivers the message without the IPv6
// header: yields the message's byte count.
asio::awaitable<std::optional<IcmpArrival>> receiveFromAddress(icmp::socket& socket, asio::mutable_buffer into,
                                                               const asio::ip::address_v6& from,
                                                               Clock::time_point deadline);

}  // namespace vr::net
