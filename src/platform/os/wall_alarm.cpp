#include "platform/os/wall_alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vr {

WallAlarm::WallAlarm() : fd_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

WallAlarm::~WallAlarm() { ::close(fd_); }

void WallAlarm::arm(std::int64_t deadlineMs) {
  if (deadlineMs == armedMs_) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(deadlineMs / 1000);
  when.it_value.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1'000'000;
  // A deadline at or before the epoch would disarm the timer instead.
  if (deadlineMs <= 0) when.it_value.tv_nsec = 1;
  if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  }
  armedMs_ = deadlineMs;
}

void WallAlarm::clear() {
  std::uint64_t expirations;
  // ECANCELED when the clock was set; either way the alarm is rung out.
  (void)!::read(fd_, &expirations, sizeof expirations);
  armedMs_ = -1;
}

}  // namespace vr
