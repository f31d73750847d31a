#pragma once

// One socket operation raced against a deadline. The operation keeps its own
// error code, so a caller can tell a refusal from a time-out; a deadline that
// passes first cancels the operation and reads as asio::error::timed_out.

#include "platform/net.h"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <tuple>
#include <utility>

namespace vr::net {

struct Completion {
  asio::error_code error;  // the operation's own, or timed_out
  std::size_t bytes = 0;   // for operations that transfer bytes
};

inline constexpr auto deferred = asio::experimental::deferred;

// `operation` is an asynchronous operation started with `deferred`, e.g.
// untilDeadline(socket.async_connect(to, deferred), deadline).
template <typename Operation>
asio::awaitable<Completion> untilDeadline(Operation operation, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await asio::experimental::make_parallel_group(std::move(operation), timer.async_wait(deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  Completion done;
  if (std::get<0>(result)[0] != 0) {
    done.error = asio::error::timed_out;
    co_return done;
  }
  done.error = std::get<1>(result);
  // (order, error, bytes, timer error) for a transfer, (order, error, timer error) otherwise.
  if constexpr (std::tuple_size_v<decltype(result)> == 4) done.bytes = std::get<2>(result);
  co_return done;
}

}  // namespace vr::net
