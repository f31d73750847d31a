#include "supervisor.h"

#include "platform/os/logger.h"
#include "platform/os/process.h"

#include <chrono>
#include <thread>

namespace vr {

std::int64_t restartPauseMs(std::int64_t servedMs) { return servedMs < kQuickExitMs ? kQuickExitMs : 0; }

ServingStart servingStart(const std::string& executable, const CommandLine& commandLine, std::uint64_t start) {
  const bool debugLog = commandLine.debugLog && start == 0;
  return {servingArguments(executable, commandLine.port, debugLog), debugLog};
}

void supervise(const std::string& executable, const CommandLine& commandLine) {
  for (std::uint64_t start = 0;; ++start) {
    VR_LOG("-E 子进程启动中...", executable);
    const auto how = servingStart(executable, commandLine, start);
    const auto began = std::chrono::steady_clock::now();
    runAndWait(executable, how.arguments, how.keepsStandardError);
    const auto served =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(restartPauseMs(served)));
  }
}

}  // namespace vr
