#include "platform/os/debug_log.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

namespace vr {
namespace {

int evaluated = 0;
int countEvaluation() { return ++evaluated; }

// Everything in one case: the log is turned on once per process, and stays on.
TEST(DebugLogTest, OffCostsNothingOnWritesLinesAndFullDropsAndCounts) {
  VR_DEBUG("never", countEvaluation());
  EXPECT_FALSE(debug::on());
  EXPECT_EQ(evaluated, 0);  // operands are not even evaluated

  // Both ends stay open for the rest of the process: a write to a pipe
  // without a reader would end it.
  static int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  debug::enable(fds[1], 600'000);
  EXPECT_TRUE(debug::on());

  std::mutex mutex;
  std::string written;  // under `mutex` while the reader runs
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[4096];
    pollfd readable{fds[0], POLLIN, 0};
    while (!stop.load()) {
      if (poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      const std::lock_guard<std::mutex> hold(mutex);
      if (n > 0) written.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto finish = [&] {
    debug::drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    reader.join();
  };

  const int line = __LINE__ + 1;
  VR_DEBUG("probe", std::string("a b"), 7);
  debug::drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::regex format(R"(velkaroute:\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\S+):(\d+): probe a b 7\n)");
  std::smatch match;
  const std::string first = [&] {
    const std::lock_guard<std::mutex> hold(mutex);
    return written;
  }();
  ASSERT_TRUE(std::regex_match(first, match, format)) << first;
  EXPECT_EQ(match[1].str(), __FILE__);
  EXPECT_EQ(match[2].str(), std::to_string(line));

  // Far more than the buffer holds, faster than the writer can write: the
  // calls return at once and what did not fit is dropped and counted.
  constexpr int kLines = 20 * static_cast<int>(debug::kPendingLines);
  for (int i = 0; i < kLines; ++i) VR_DEBUG("fill", i, std::string(200, 'x'));
  finish();
  EXPECT_GT(debug::dropped(), 0u);

  std::size_t fills = 0;
  std::uint64_t reported = 0;
  const std::regex dropLine(R"(: debug-log dropped (\d+) lines, in all (\d+)$)");
  std::size_t at = 0;
  while (at < written.size()) {
    const std::size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string one = written.substr(at, end - at);
    at = end + 1;
    if (one.find(": fill ") != std::string::npos) ++fills;
    if (std::regex_search(one, match, dropLine)) reported += std::stoull(match[1].str());
  }
  EXPECT_EQ(fills + debug::dropped(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(reported, debug::dropped());
}

}  // namespace
}  // namespace vr
