#pragma once

// A TCP connection attempt that tells who ended it. Linux reports an ICMP
// error from a router on the path (port unreachable, administratively
// prohibited, ...) as the same errno as the peer's own answer, so the kind of
// failure comes from the socket's error queue: a reset leaves nothing there,
// an ICMP report leaves a message from its sender.

#include "platform/net/net.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vr::net {

enum class ConnectResult {
  connected,
  refusedByPeer,  // the address itself answered with a reset
  failed,         // any other failure, an ICMP report from the path included
  timedOut,
};

struct ConnectAttempt {
  ConnectResult result = ConnectResult::failed;
  std::optional<tcp::socket> socket;  // when connected
  // The wall clock (wallNs) right before the SYN was sent, and, when
  // connected, the handshake's round trip as the kernel timed it (see
  // handshakeTime): together the moment the connection was made, however
  // late the task woke to see it.
  std::int64_t sentNs = 0;
  std::optional<std::chrono::microseconds> handshake;
};

asio::awaitable<ConnectAttempt> attemptConnect(const tcp::endpoint& to, Clock::duration timeout);

}  // namespace vr::net
