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

#include "platform/net/udp_listener.h"
#include "state/state.h"

namespace vr {
namespace {

TEST(FlushTest, QueuedRepliesLeaveInQueueOrderAndTheQueueEmpties) {
  UdpListener server;
  ASSERT_FALSE(server.bind(0));
  UdpListener client;
  ASSERT_FALSE(client.bind(0));
  client.setReadTimeout(1'000'000'000);
  const asio::ip::udp::endpoint clientAddress(asio::ip::address_v4::loopback(), client.localPort());
  goc([&] {
    for (std::uint8_t i = 1; i <= 3; ++i) {
      DNSREQ.push_back(DNSADDR{std::make_shared<const Bytes>(Bytes{i, i, i}), clientAddress});
    }
  });
  flushReplyQueue(server);
  goc([] { EXPECT_TRUE(DNSREQ.empty()); });
  for (std::uint8_t i = 1; i <= 3; ++i) {
    std::uint8_t buffer[8];
    asio::ip::udp::endpoint sender;
    auto n = client.receive(buffer, sizeof buffer, sender);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(buffer[0], i);
  }
}

}  // namespace
}  // namespace vr
