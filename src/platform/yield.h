#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vr {

// Suspends the task and resumes it from the executor's queue. A task started
// on an io thread runs inline up to its first suspension, so one started by a
// function under goc would otherwise take the lock a second time (or do its
// network work) before that function has returned.
inline asio::awaitable<void> resumeLater() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace vr
