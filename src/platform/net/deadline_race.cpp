#include "platform/net/deadline_race.h"

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>

#include <utility>

namespace vr::net {

asio::awaitable<Completion> DeadlineRace::run(void* operation, Start start, Clock::time_point deadline) {
  DeadlineRace race(co_await asio::this_coro::executor, deadline);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&race, operation, start](Resume resume) { race.begin(std::move(resume), operation, start); },
      asio::use_awaitable);
  if (race.first_ == kTimer) co_return Completion{asio::error::timed_out, 0};
  co_return race.result_;
}

void DeadlineRace::begin(Resume resume, void* operation, Start start) {
  resume_.emplace(std::move(resume));
  start(operation, Handler(this, kOperation));
  timer_.async_wait(Handler(this, kTimer));
  // A side that completed while the other was being started left the
  // cancelling to here.
  if ((cancellations_ -= 2) > 0) {
    for (auto& signal : signals_) signal.emit(asio::cancellation_type::all);
  }
  release();
}

void DeadlineRace::finish(int side, const asio::error_code& error, std::size_t bytes) {
  if (completed_++ == 0) first_ = side;
  if (side == kOperation) result_ = Completion{error, bytes};
  if (cancellations_++ == 0) signals_[1 - side].emit(asio::cancellation_type::all);
  release();
}

void DeadlineRace::release() {
  if (--outstanding_ != 0) return;
  // The task ends the race once resumed: nothing here is touched after.
  Resume resume = std::move(*resume_);
  asio::dispatch(std::move(resume));
}

}  // namespace vr::net
