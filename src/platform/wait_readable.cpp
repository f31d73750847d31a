#include "platform/wait_readable.h"

#include <poll.h>

#include <array>
#include <cassert>
#include <cstddef>

namespace vr {

std::uint32_t waitReadable(std::initializer_list<int> fds) {
  std::array<pollfd, 8> polled{};
  assert(fds.size() <= polled.size());
  std::size_t count = 0;
  for (int fd : fds) polled[count++] = pollfd{fd, POLLIN, 0};
  if (::poll(polled.data(), count, -1) <= 0) return 0;
  std::uint32_t ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (polled[i].revents != 0) ready |= 1u << i;
  }
  return ready;
}

}  // namespace vr
