#pragma once

// Raw ICMP sockets for IPv4, driven by the io thread like every other socket.

#include "platform/net/net.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/icmp.hpp>

namespace vr::net {

using asio::ip::icmp;

// A raw ICMP socket bound to 0.0.0.0 and connected to `to`, so that it
// delivers only what `to` sends. Nothing when it cannot be opened, which is
// the case without the privilege for raw sockets (root or CAP_NET_RAW).
asio::awaitable<std::optional<icmp::socket>> openIcmp(const asio::ip::address_v4& to);

// Sends one ICMP message; the outcome is not reported.
asio::awaitable<void> sendIcmp(icmp::socket& socket, asio::const_buffer message);

// Waits before `deadline` for the first message whose IP source is `from`;
// yields its byte count (the IP header included). An error that a router's
// ICMP report raised on the socket is no message from `from`, so the wait
// goes on. Nothing on time-out or any other error.
asio::awaitable<std::optional<std::size_t>> receiveFromAddress(icmp::socket& socket, asio::mutable_buffer into,
                                                               const asio::ip::address_v4& from,
                                                               Clock::time_point deadline);

}  // namespace vr::net
