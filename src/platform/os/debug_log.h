#pragma once

// The debug log of "-D": a line per event of the serving process, in the
// log's line format, for a limited time. A line is only handed over here:
// one writer thread of its own formats and writes it, so that no thread
// that relays ever waits for standard error. What does not fit in the
// buffer is dropped and counted.

#include "platform/os/logger.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vr::debug {

// Lines waiting for the writer at most; more are dropped.
inline constexpr std::size_t kPendingLines = 4096;
// How long the log stays on: one serving period.
inline constexpr std::int64_t kLogPeriodMs = 1'800'000;

namespace detail {
extern std::atomic<bool> enabled;
void hand(const char* file, int line, std::string message);
}  // namespace detail

// Whether lines are being taken: one relaxed load, the only cost of a
// debug site while the log is off.
inline bool on() { return detail::enabled.load(std::memory_order_relaxed); }

// Turns the log on for `periodMs`, writing to `fd`; starts the writer.
// Once only; later calls change nothing.
void enable(int fd, std::int64_t periodMs = kLogPeriodMs);

// Lines dropped so far because the buffer was full.
std::uint64_t dropped();

// Hands one line over without waiting; dropped when the buffer is full or
// the log is off.
template <class... Operands>
void line(const char* file, int line, const Operands&... operands) {
  if (!on()) return;
  detail::hand(file, line, Logger::message(operands...));
}

// Waits until the writer has written every line handed over so far; for tests.
void drain();

}  // namespace vr::debug

// Takes the source location at the call site; evaluates nothing while off.
#define VR_DEBUG(...)                                                   \
  do {                                                                  \
    if (::vr::debug::on()) ::vr::debug::line(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
