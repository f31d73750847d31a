#include "platform/net/fixed_waits.h"


namespace vr::net {

FixedWaits::Wait::Wait(FixedWaits& list, udp::socket& socket)
    : Wait(
          list,
          [](void* target) {
            asio::error_code ignored;
            static_cast<udp::socket*>(target)->cancel(ignored);
          },
          &socket) {}

FixedWaits::Wait::Wait(FixedWaits& list, Cancel cancel, void* target)
    : list_(list), cancel_(cancel), target_(target), due_(Clock::now() + list.length_) {
  list_.join(*this);
}

FixedWaits::Wait::~Wait() {
  if (listed_) list_.leave(*this);
}

FixedWaits::FixedWaits(Clock::duration length, asio::io_context& context) : length_(length), timer_(context) {}

void FixedWaits::join(Wait& wait) {
  wait.previous_ = last_;
  if (last_ != nullptr) {
    last_->next_ = &wait;
  } else {
    first_ = &wait;
  }
  last_ = &wait;
  if (!timerSet_) armFor(wait.due_);
}

void FixedWaits::leave(Wait& wait) {
  (wait.previous_ != nullptr ? wait.previous_->next_ : first_) = wait.next_;
  (wait.next_ != nullptr ? wait.next_->previous_ : last_) = wait.previous_;
  wait.previous_ = wait.next_ = nullptr;
  wait.listed_ = false;
}

void FixedWaits::armFor(Clock::time_point due) {
  timerSet_ = true;
  timer_.expires_at(due);
  // Only a timer destroyed with the list cancels its wait.
  timer_.async_wait([this](asio::error_code error) {
    if (error != asio::error::operation_aborted) expire();
  });
}

void FixedWaits::expire() {
  timerSet_ = false;
  const auto now = Clock::now();
  while (first_ != nullptr && first_->due_ <= now) {
    Wait& due = *first_;
    leave(due);
    due.timedOut_ = true;
    due.cancel_(due.target_);
  }
  if (first_ != nullptr) armFor(first_->due_);
}

}  // namespace vr::net
