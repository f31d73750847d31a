#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vr {

// A connection on which nothing has moved for this long, with no query of
// its own in flight, is closed.
inline constexpr std::chrono::seconds kTcpIdleClose{10};

// Connections served at once (dnsmasq's default is 20). Each holds a
// descriptor of its own, out of the room that the budgets keep for TCP
// clients; its queries count against the query budget as datagrams do.
inline constexpr std::size_t kTcpConnectionCeiling = 16;

// Serves DNS over TCP on `port` from the io threads: any number of queries,
// one after another, on each connection, each answered as soon as its
// reply is ready. Connections from clients that are not local, or beyond
// kTcpConnectionCeiling, are closed at once; queries that the query budget
// has no place for get no reply, as datagrams. False when the port cannot be had; the service over UDP
// goes on without it.
bool startTcpService(std::uint16_t port);

}  // namespace vr
