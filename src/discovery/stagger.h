#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace vr {

// The pause a lookup takes before it connects, in nanoseconds. It goes
// through a timer so that even this never holds an io thread.
inline asio::awaitable<void> pauseNs(std::int32_t sleep) {
  if (sleep <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(sleep));
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace vr
