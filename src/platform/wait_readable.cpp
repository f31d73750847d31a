#include "platform/wait_readable.h"

namespace vr {

std::uint32_t waitReadable(pollfd* fds, std::size_t n) {
  if (::poll(fds, n, -1) <= 0) return 0;
  std::uint32_t ready = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (fds[i].revents != 0) ready |= 1u << i;
  }
  return ready;
}

}  // namespace vr
