#pragma once

// Sockets with deadlines for the io threads. Every operation is a coroutine;
// a deadline cancels the pending operation and the socket stays with its
// owner, which closes it by going out of scope.

#include "platform/bytes.h"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace vr::net {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;

// A UDP socket bound to 0.0.0.0 and a port the system chooses.
asio::awaitable<std::optional<udp::socket>> openUdp();

// Sends one datagram; the outcome is not reported.
asio::awaitable<void> sendTo(udp::socket& socket, asio::const_buffer datagram, const udp::endpoint& to);

// Receives one whole datagram (up to 65 535 bytes) from `peer` alone before
// `deadline`; datagrams from any other sender are dropped and the wait goes
// on. The buffer is allocated at the datagram's size once it has arrived, so
// a waiting receive holds none. Nothing on error or time-out.
asio::awaitable<std::optional<Bytes>> receiveFrom(udp::socket& socket, const udp::endpoint& peer,
                                                  Clock::time_point deadline);

// Connects within `timeout`; nothing on failure or time-out.
asio::awaitable<std::optional<tcp::socket>> connect(const tcp::endpoint& to, Clock::duration timeout);

// Writes the whole buffer; false on failure.
asio::awaitable<bool> writeAll(tcp::socket& socket, asio::const_buffer data);

// The IPv4 address that `text` spells in dotted decimal, else nothing.
std::optional<asio::ip::address_v4> parseIpv4(const char* text);

}  // namespace vr::net
