#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vr {

// A connection on which nothing has moved for this long, with no query of
// its own in flight, is closed.
inline constexpr std::chrono::seconds kTcpIdleClose{10};

// Serves DNS over TCP on `port` from the io threads: any number of queries,
// one after another, on each connection, each answered as soon as its
// reply is ready. False when the port cannot be had; the service over UDP
// goes on without it.
bool startTcpService(std::uint16_t port);

}  // namespace vr
