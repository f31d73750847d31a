#include "platform/os/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace vr {
namespace {

TEST(LoggerTest, LineFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(Logger::formatLine("/src/main.cpp", 42, "端口监听失败 53 Address in use", 1'700'000'000),
            "velkaroute:2023/11/14 22:13:20 /src/main.cpp:42: 端口监听失败 53 Address in use\n");
}

TEST(LoggerTest, OperandsAreJoinedBySingleSpaces) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Logger toPipe(pipeFds[1]);
  const int line = __LINE__ + 1;
  toPipe.println(__FILE__, line, "a", std::string("b c"), 53, std::string_view(""));
  char buffer[512] = {};
  ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
  close(pipeFds[0]);
  close(pipeFds[1]);
  ASSERT_GT(n, 0);
  std::string text(buffer, static_cast<std::size_t>(n));
  std::regex shape("velkaroute:\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .*logger_test\\.cpp:" + std::to_string(line) +
                   ": a b c 53 \n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

}  // namespace
}  // namespace vr
