#pragma once

// One socket operation raced against a deadline. The operation keeps its own
// error code, so a caller can tell a refusal from a time-out; a deadline that
// passes first cancels the operation and reads as asio::error::timed_out.

#include "platform/net/deadline_race.h"

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>

#include <utility>

namespace vr::net {

inline constexpr auto deferred = asio::experimental::deferred;

// `operation` is an asynchronous operation started with `deferred`, e.g.
// untilDeadline(socket.async_connect(to, deferred), deadline).
template <typename Operation>
asio::awaitable<Completion> untilDeadline(Operation operation, Clock::time_point deadline) {
  const DeadlineRace::Start start = [](void* started, DeadlineRace::Handler handler) {
    std::move(*static_cast<Operation*>(started))(std::move(handler));
  };
  co_return co_await DeadlineRace::run(&operation, start, deadline);
}

}  // namespace vr::net
