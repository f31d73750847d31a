#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vr {

// Sleeps in poll(fds, n) until at least one is readable (or has an error),
// for as long as that takes. Bit i of the result is set when fds[i] is
// ready; 0 when a signal cut the wait short.
std::uint32_t waitReadable(pollfd* fds, std::size_t n);

template <std::size_t N>
std::uint32_t waitReadable(const std::array<int, N>& fds) {
  static_assert(N <= 32, "one bit per descriptor");
  std::array<pollfd, N> polled;
  for (std::size_t i = 0; i < N; ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
  return waitReadable(polled.data(), N);
}

}  // namespace vr
