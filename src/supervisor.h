#pragma once

#include <cstdint>
#include <string>

namespace vr {

// A serving process that ends sooner than this after its start is replaced
// only after the same pause, so a port that cannot be had does not make
// the supervisor spin.
inline constexpr std::int64_t kQuickExitMs = 1000;

// How long to wait before the next start, for a serving process that ran
// for `servedMs`.
std::int64_t restartPauseMs(std::int64_t servedMs);

// Keeps a serving process of `executable` running, for ever.
[[noreturn]] void supervise(const std::string& executable, std::uint16_t port);

}  // namespace vr
