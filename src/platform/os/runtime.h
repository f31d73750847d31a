#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <exception>
#include <utility>

namespace vr {

// The one io_context of the process; never destroyed. One thread runs it
// (runIo, or startIoThread for tools and tests): every task is a coroutine
// that waits without holding the thread, and what blocks (the system
// resolver) runs on threads of its own, so a query never crosses threads.
asio::io_context& io();

using Strand = asio::strand<asio::io_context::executor_type>;

// Starts a concurrent task on `strand`, beside the others there, that
// nobody joins. A task that ends in an exception ends the process.
template <class Awaitable>
void spawnOn(const Strand& strand, Awaitable&& task) {
  asio::co_spawn(strand, std::forward<Awaitable>(task), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

// Starts a concurrent task that nobody joins. The task begins only after the
// caller has moved on, so a caller may start it while holding the state lock
// even when the task takes that lock before its first wait. One thread runs
// every task, so tasks need no strand of their own. A task that ends in an
// exception ends the process.
template <class Awaitable>
void spawn(Awaitable&& task) {
  asio::post(io(), [task = std::forward<Awaitable>(task)]() mutable {
    asio::co_spawn(io(), std::move(task), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
  });
}

// Starts a concurrent task that nobody joins, at once: called on the io
// thread, the task runs there until its first wait before the caller goes
// on. Never call it under the state lock. A task that ends in an exception
// ends the process.
template <class Awaitable>
void startNow(Awaitable&& task) {
  asio::co_spawn(io(), std::forward<Awaitable>(task), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

// Runs io() on a background thread for the rest of the process.
void startIoThread();
// Runs io() on the calling thread for the rest of the process.
[[noreturn]] void runIo();

// Runs io() on the calling thread until `done` returns true; for tests.
// Returns false when it gave up after `maxMs` of wall time.
template <class Done>
bool runUntil(Done&& done, std::int64_t maxMs);

// Wall clock, nanoseconds since the Unix epoch.
std::int64_t wallNs();
// The clock reading `seconds`, `nanoseconds` (as the system gives it) in
// nanoseconds since the Unix epoch: what wallNs() computes.
std::int64_t nsSinceEpoch(std::int64_t seconds, long nanoseconds);

// Lifts the soft limit on open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace vr

#include <chrono>

namespace vr {

template <class Done>
bool runUntil(Done&& done, std::int64_t maxMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  io().restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io().run_for(std::chrono::milliseconds(5));
    io().restart();
  }
  return true;
}

}  // namespace vr
