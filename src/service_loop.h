#pragma once

#include <cstddef>
#include <cstdint>

namespace vr {

inline constexpr std::int64_t kServingPeriodMs = 1'800'000;
inline constexpr std::int64_t kSweepIntervalMs = 10'000;
inline constexpr std::int64_t kReadDeadlineNs = 1'000'000;
// A whole UDP datagram, however large.
inline constexpr std::size_t kQueryBuffer = 65535;
inline constexpr std::size_t kShortestQuery = 3;

// The loop's two clocks: the end of serving and the next sweep.
class ServiceClock {
 public:
  ServiceClock(std::int64_t servingStart, std::int64_t sweepStart)
      : etime_(servingStart + kServingPeriodMs), sweepDeadline_(sweepStart + kSweepIntervalMs) {}
  bool over(std::int64_t now) const { return now > etime_; }
  // True when a sweep is due at `now`; the next one then falls due
  // kSweepIntervalMs later.
  bool takeSweep(std::int64_t now) {
    if (now < sweepDeadline_) return false;
    sweepDeadline_ = now + kSweepIntervalMs;
    return true;
  }

 private:
  std::int64_t etime_;
  std::int64_t sweepDeadline_;
};

class UdpListener;

// Sends every queued reply, oldest first, and empties the queue.
void flushReplyQueue(UdpListener& listener);

// Listens on `port` and serves until the serving period is over; exits the
// process with status 1 then, or at once when the port cannot be had.
[[noreturn]] void serve(std::uint16_t port);

}  // namespace vr
