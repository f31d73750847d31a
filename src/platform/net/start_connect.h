#pragma once

// A TCP connection attempt begun at once, before anything waits for it. The
// socket is opened non-blocking and the SYN leaves in the same call; when
// the kernel ends the attempt on the spot (a reset from this machine or a
// directly attached peer, no route) the attempt is over before the socket is
// known to the reactor, timed or given a coroutine. An attempt still under
// way is handed to the reactor and waited for within its deadline.

#include "platform/net/net.h"

#include <asio/awaitable.hpp>

#include <optional>

namespace vr::net {

// The descriptor of a begun attempt; closed when dropped.
class StartedConnect {
 public:
  StartedConnect(StartedConnect&& other) noexcept;
  StartedConnect& operator=(StartedConnect&& other) noexcept;
  StartedConnect(const StartedConnect&) = delete;
  StartedConnect& operator=(const StartedConnect&) = delete;
  ~StartedConnect();

 private:
  friend std::optional<StartedConnect> startConnect(const tcp::endpoint& to);
  friend asio::awaitable<std::optional<tcp::socket>> finishConnect(StartedConnect started, Clock::time_point deadline);
  StartedConnect(int fd, bool connected) : fd_(fd), connected_(connected) {}
  int fd_;
  bool connected_;
};

// Opens a socket and sends the SYN to `to` (IPv4). Nothing when the socket
// cannot be opened or the attempt failed already; its error is not told.
std::optional<StartedConnect> startConnect(const tcp::endpoint& to);

// The connection of a begun attempt, made before `deadline`, as a socket on
// the calling coroutine's executor; nothing on failure or time-out.
asio::awaitable<std::optional<tcp::socket>> finishConnect(StartedConnect started, Clock::time_point deadline);

// startConnect, then finishConnect.
asio::awaitable<std::optional<tcp::socket>> connectBefore(const tcp::endpoint& to, Clock::time_point deadline);

}  // namespace vr::net
