#pragma once

// Sockets with deadlines for the io thread. Every operation is a coroutine;
// a deadline cancels the pending operation and the socket stays with its
// owner, which closes it by going out of scope.

#include "platform/bytes.h"
#include "platform/net/fixed_waits.h"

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

// A fresh UDP socket on `executor` connected to `peer` from a port the system chooses: the
// kernel drops datagrams from any other sender. When the connection cannot be
// made the socket is still given, unconnected: a send on it fails and a
// receive waits out its deadline, as for a peer that never answers.
std::optional<udp::socket> openUdpTo(const asio::any_io_executor& executor, const udp::endpoint& peer);

// Sends one datagram to the socket's peer without waiting (a datagram
// socket queues it or drops it at once); the outcome is not reported.
void send(udp::socket& socket, asio::const_buffer datagram);

// Receives one whole datagram (up to 65 535 bytes) from the socket's peer
// before the wait `until` (of a FixedWaits list, for this socket) is up. It
// is read in one call into the thread's scratch buffer and copied out at its
// size, so a waiting receive holds no buffer. A refusal reported by the
// peer's host does not end the wait. Nothing on error or time-out.
asio::awaitable<std::optional<Bytes>> receive(udp::socket& socket, const FixedWaits::Wait& until);

// Writes the whole buffer; false on failure.
asio::awaitable<bool> writeAll(tcp::socket& socket, asio::const_buffer data);

// The IPv4 address that `text` spells in dotted decimal, else nothing.
std::optional<asio::ip::address_v4> parseIpv4(const char* text);

}  // namespace vr::net
