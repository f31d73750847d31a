#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace vr {

// The pause a lookup takes before it connects, in nanoseconds; it never
// holds an io thread. The callers pass at most 30 ns, far below what a timer
// resolves, and a pause that short is a yield to the work already queued: a
// timer would cost each of a discovery's 61 lookups a timer queue entry and a
// trip through the reactor for nothing.
inline asio::awaitable<void> pauseNs(std::int32_t sleep) {
  if (sleep <= 0) co_return;
  auto executor = co_await asio::this_coro::executor;
  if (sleep < 1'000) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(executor, std::chrono::nanoseconds(sleep));
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace vr
