#include "command_line.h"
#include "service_loop.h"
#include "supervisor.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

TEST(CommandLineTest, WordsAndTheirEffects) {
  struct Case {
    std::vector<std::string> words;
    bool serveHere;
    std::uint16_t port;
  } cases[] = {
      {{"velkaroute"}, false, 8287},
      {{"velkaroute", "-D"}, false, 8287},
      {{"velkaroute", "-E"}, true, 8287},
      {{"velkaroute", "-P53", "-E", "-P53"}, true, 53},
      {{"-E"}, true, 8287},                      // the program name counts too
      {{"velkaroute", "-e", "-p53", "-P 53"}, false, 8287},  // exact words only
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.words);
    EXPECT_EQ(parsed.serveHere, c.serveHere);
    EXPECT_EQ(parsed.port, c.port);
  }
}

TEST(CommandLineTest, ServingProcessArguments) {
  EXPECT_EQ(servingArguments("/bin/vr", 8287), (std::vector<std::string>{"/bin/vr", "-E"}));
  EXPECT_EQ(servingArguments("/bin/vr", 53), (std::vector<std::string>{"/bin/vr", "-E", "-P53"}));
}

TEST(SupervisorTest, PausesOnlyAfterAQuickExit) {
  EXPECT_EQ(restartPauseMs(0), 1000);
  EXPECT_EQ(restartPauseMs(999), 1000);
  EXPECT_EQ(restartPauseMs(1000), 0);
  EXPECT_EQ(restartPauseMs(1'800'000), 0);
}

TEST(ServiceClockTest, ServingPeriodEndsStrictlyAfterEtime) {
  ServiceClock clock(1'000'000, 1'000'001);
  EXPECT_FALSE(clock.over(1'000'000 + 1'800'000));
  EXPECT_TRUE(clock.over(1'000'000 + 1'800'001));
}

TEST(ServiceClockTest, SweepFallsDueFromTheTestThatStartedThePrevious) {
  ServiceClock clock(0, 100);
  EXPECT_FALSE(clock.takeSweep(10'099));
  EXPECT_TRUE(clock.takeSweep(10'100));   // at the deadline
  EXPECT_FALSE(clock.takeSweep(20'099));
  EXPECT_TRUE(clock.takeSweep(20'150));   // late pass: next due from here
  EXPECT_FALSE(clock.takeSweep(30'149));
  EXPECT_TRUE(clock.takeSweep(30'150));
}

}  // namespace
}  // namespace vr
