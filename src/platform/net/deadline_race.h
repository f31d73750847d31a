#pragma once

// The part of untilDeadline that is the same for every operation: the
// operation and a timer started together, the first to complete cancelling
// the other, and the task resumed once both have completed. The operation
// completes with DeadlineRace::Handler whatever its type, so each kind of
// operation instantiates only its own socket operation.

#include "platform/net/net.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <optional>

namespace vr::net {

struct Completion {
  asio::error_code error;  // the operation's own, or timed_out
  std::size_t bytes = 0;   // for operations that transfer bytes
};

class DeadlineRace {
 public:
  // Completes the operation or the timer; cancellation reaches each through
  // a signal of its own.
  class Handler {
   public:
    using cancellation_slot_type = asio::cancellation_slot;
    Handler(DeadlineRace* race, int side) : race_(race), side_(side) {}
    cancellation_slot_type get_cancellation_slot() const noexcept { return race_->signals_[side_].slot(); }
    void operator()(const asio::error_code& error) { race_->finish(side_, error, 0); }
    void operator()(const asio::error_code& error, std::size_t bytes) { race_->finish(side_, error, bytes); }

   private:
    DeadlineRace* race_;
    int side_;
  };

  using Start = void (*)(void* operation, Handler handler);

  // Starts the operation through `start` and races it against `deadline`.
  static asio::awaitable<Completion> run(void* operation, Start start, Clock::time_point deadline);

 private:
  using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  static constexpr int kOperation = 0;
  static constexpr int kTimer = 1;

  DeadlineRace(const asio::any_io_executor& executor, Clock::time_point deadline) : timer_(executor, deadline) {}
  void begin(Resume resume, void* operation, Start start);
  void finish(int side, const asio::error_code& error, std::size_t bytes);
  void release();

  asio::steady_timer timer_;
  asio::cancellation_signal signals_[2];
  std::optional<Resume> resume_;
  Completion result_;
  int first_ = kOperation;
  std::atomic<unsigned> completed_{0};
  // Held back until both sides have been started, so that a side completing
  // at once cannot signal the other before its operation exists.
  std::atomic<unsigned> cancellations_{2};
  // The two sides and begin() itself: the last to finish resumes the task,
  // which then ends the race.
  std::atomic<unsigned> outstanding_{3};
};

}  // namespace vr::net
