#include "probe/http_head.h"

#include "harness/latency_sim.h"
#include "harness/test_namespace.h"
#include "probe/check_ip.h"
#include "probe/probe_fixture.h"

#include <vector>

namespace vr {
namespace {

using ProbeConnectTest = testing::ProbeStateFixture;

TEST(ProbeConnectClassifyTest, FailuresCountOnlyBetween2And990Ms) {
  struct Case {
    bool connected;
    std::int64_t measured;
    std::int64_t stored;
    bool ping;
  } cases[] = {
      {false, 40, 40, false},   {false, 2, 2, false},   {false, 990, 990, false},
      {false, 1, 0, true},      {false, 0, 0, true},    {false, -3, 0, true},
      {false, 991, 0, true},    {false, 1'500, 0, true},
      {true, 995, 995, false},  {true, 1, 1, false},    {true, 0, 0, false},
      {true, -1, -1, false},
  };
  for (const auto& c : cases) {
    const ConnectOutcome got = classifyConnect(c.connected, c.measured, 1'000);
    EXPECT_EQ(got.tcpMs, c.stored) << c.connected << " " << c.measured;
    EXPECT_EQ(got.startPing, c.ping) << c.connected << " " << c.measured;
  }
}

TEST_F(ProbeConnectTest, RecordingRenewsOnlyAPositiveTime) {
  const std::int64_t before = timems();
  recordConnect("a.test", "1.2.3.4", 37);
  auto v = ipRecord("1.2.3.4");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tcpMs, 37);
  EXPECT_EQ(v->ms, 37);
  EXPECT_GE(v->utime, before);
  ASSERT_TRUE(measuredAt("a.test", "1.2.3.4"));
  EXPECT_GE(*measuredAt("a.test", "1.2.3.4"), before);

  // No time over an earlier one: ms falls back to the echo time, nothing renewed.
  goc([] {
    IpInfo& w = setips("5.6.7.8");
    w = IpInfo{30, 0, 7, 30, 1'000};
  });
  recordConnect("b.test", "5.6.7.8", 0);
  v = ipRecord("5.6.7.8");
  EXPECT_EQ(v->tcpMs, 0);
  EXPECT_EQ(v->ms, 7);
  EXPECT_EQ(v->utime, 1'000);
  EXPECT_FALSE(hasHost("b.test"));
}

// The whole chain from the candidate filter on, against simulated addresses.
TEST_F(ProbeConnectTest, OutcomesAgainstSimulatedAddresses) {
  VR_REQUIRE_TEST_NAMESPACE();
  struct Case {
    std::string ip;
    std::string behaviour;
    std::int64_t tcpMs;   // expected tcpMs, about; 0 exactly
    std::int64_t pingMs;  // expected pingMs, about; 0 exactly
    bool ping;            // the ICMP probe runs
  };
  const std::vector<Case> cases = {
      {"198.51.100.30", R"("tcp": "synack", "tcp_delay_ms": 10, "icmp": "reply")", 10, 0, false},
      {"198.51.100.31", R"("tcp": "synack", "tcp_delay_ms": 40, "icmp": "reply")", 40, 0, false},
      {"198.51.100.32", R"("tcp": "synack", "tcp_delay_ms": 150, "icmp": "reply")", 150, 0, false},
      {"198.51.100.33", R"("tcp": "rst", "tcp_delay_ms": 40, "icmp": "reply")", 40, 0, false},
      {"198.51.100.34", R"("tcp": "synack", "tcp_delay_ms": 993, "icmp": "reply")", 993, 0, false},
      {"198.51.100.35", R"("tcp": "silent", "icmp": "reply", "icmp_delay_ms": 30)", 0, 30, true},
      {"198.51.100.36", R"("tcp": "rst", "icmp": "reply", "icmp_delay_ms": 20)", 0, 20, true},
      {"198.51.100.37", R"("tcp": "silent", "icmp": "silent")", 0, 0, true},
  };
  std::string config = "{";
  for (const auto& c : cases) config += (config.size() > 1 ? ", \"" : "\"") + c.ip + "\": {" + c.behaviour + "}";
  testing::LatencySim sim(config + "}");
  ASSERT_TRUE(sim.ready());

  auto hostOf = [](const Case& c) { return "h" + c.ip + ".test"; };
  for (const auto& c : cases) spawn(checkIp(hostOf(c), c.ip));
  // The host appears with the last recording: the connect probe's when it
  // measured a time, else the ICMP probe's.
  auto recorded = [&](const Case& c) { return hasHost(hostOf(c)); };
  ASSERT_TRUE(runUntil(
      [&] {
        for (const auto& c : cases)
          if (!recorded(c)) return false;
        return true;
      },
      5'000));

  for (const auto& c : cases) {
    const auto v = ipRecord(c.ip);
    ASSERT_TRUE(v) << c.ip;
    if (c.tcpMs > 0) testing::expectMeasured(v->tcpMs, c.tcpMs, c.ip); else EXPECT_EQ(v->tcpMs, 0) << c.ip;
    if (c.pingMs > 0) testing::expectMeasured(v->pingMs, c.pingMs, c.ip); else EXPECT_EQ(v->pingMs, 0) << c.ip;
    EXPECT_EQ(v->ms, v->tcpMs > 0 ? v->tcpMs : v->pingMs) << c.ip;
    EXPECT_EQ(sim.count("echo", c.ip), c.ping ? 1 : 0) << c.ip;
    EXPECT_EQ(sim.count("syn", c.ip), 1) << c.ip;
    const bool measured = v->ms > 0;
    EXPECT_EQ(measuredAt(hostOf(c), c.ip).has_value(), measured) << c.ip;
    EXPECT_EQ(v->utime > 0, true) << c.ip;  // the probe start at least
  }
}

}  // namespace
}  // namespace vr
