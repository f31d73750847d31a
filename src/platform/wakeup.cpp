#include "platform/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace vr {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without it the loop could not be woken: a start-up failure, not a silent one.
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::signal() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then it is signalled already.
  (void)!::write(fd_, &one, sizeof one);
}

void Wakeup::clear() {
  std::uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
}

}  // namespace vr
