#pragma once

#include "command_line.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vr {

// A serving process that ends sooner than this after its start is replaced
// only after the same pause, so a port that cannot be had does not make
// the supervisor spin.
inline constexpr std::int64_t kQuickExitMs = 1000;

// How long to wait before the next start, for a serving process that ran
// for `servedMs`.
std::int64_t restartPauseMs(std::int64_t servedMs);

// How the supervisor starts its serving process number `start` (0 the
// first). The debug log of "-D" lasts half an hour: the first serving
// process alone gets "-D", and its standard error is the supervisor's;
// every other one has its streams on the null device.
struct ServingStart {
  std::vector<std::string> arguments;
  bool keepsStandardError;
};
ServingStart servingStart(const std::string& executable, const CommandLine& commandLine, std::uint64_t start);

// Keeps a serving process of `executable` running, for ever.
[[noreturn]] void supervise(const std::string& executable, const CommandLine& commandLine);

}  // namespace vr
