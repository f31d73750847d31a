#pragma once

#include <cstdint>
#include <initializer_list>

namespace vr {

// Sleeps until at least one of `fds` is readable (or has an error), for as
// long as that takes. Bit i of the result is set when fds[i] is ready; 0
// when a signal cut the wait short.
std::uint32_t waitReadable(std::initializer_list<int> fds);

}  // namespace vr
