#include "supervisor.h"

#include "command_line.h"
#include "platform/os/logger.h"
#include "platform/os/process.h"

#include <chrono>
#include <thread>

namespace vr {

std::int64_t restartPauseMs(std::int64_t servedMs) { return servedMs < kQuickExitMs ? kQuickExitMs : 0; }

void supervise(const std::string& executable, std::uint16_t port) {
  const auto arguments = servingArguments(executable, port);
  for (;;) {
    VR_LOG("-E 子进程启动中...", executable);
    const auto started = std::chrono::steady_clock::now();
    runAndWait(executable, arguments);
    const auto served =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(restartPauseMs(served)));
  }
}

}  // namespace vr
