#pragma once

// An alarm at a time of the wall clock, as a descriptor that becomes
// readable when the time comes or when the wall clock is set (a step of the
// clock may bring a deadline forward, so the waiter looks again).

#include <cstdint>

namespace vr {

class WallAlarm {
 public:
  WallAlarm();
  WallAlarm(const WallAlarm&) = delete;
  WallAlarm& operator=(const WallAlarm&) = delete;
  ~WallAlarm();

  // Rings at `deadlineMs` (milliseconds since the Unix epoch). Setting the
  // deadline it already has costs nothing.
  void arm(std::int64_t deadlineMs);
  // Takes back a ring; the next arm sets the deadline afresh.
  void clear();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::int64_t armedMs_ = -1;
};

}  // namespace vr
