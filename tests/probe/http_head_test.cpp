#include "probe/http_head.h"

#include "harness/latency_sim.h"
#include "harness/test_namespace.h"
#include "probe/check_ip.h"
#include "probe/probe_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vr {
namespace {

using ProbeConnectTest = testing::ProbeStateFixture;

TEST(ProbeConnectClassifyTest, OnlyAConnectionOrTheAddresssOwnRefusalWithin2To990MsCounts) {
  using net::ConnectResult;
  constexpr auto connected = ConnectResult::connected, refused = ConnectResult::refusedByPeer,
                 failed = ConnectResult::failed, timedOut = ConnectResult::timedOut;
  struct Case {
    ConnectResult result;
    std::int64_t measured;
    std::int64_t stored;
    bool ping;
  } cases[] = {
      {refused, 40, 40, false},   {refused, 2, 2, false},   {refused, 990, 990, false},
      {refused, 1, 0, true},      {refused, 0, 0, true},    {refused, -3, 0, true},
      {refused, 991, 0, true},    {refused, 1'500, 0, true},
      {connected, 995, 995, false}, {connected, 1, 1, false}, {connected, 0, 0, false},
      {connected, -1, -1, false},
      // A failure that the path reported, or a time-out, is never a time of the address.
      {failed, 12, 0, true},      {failed, 2, 0, true},     {failed, 990, 0, true},
      {timedOut, 1'000, 0, true}, {timedOut, 40, 0, true},
  };
  for (const auto& c : cases) {
    const ConnectOutcome got = classifyConnect(c.result, c.measured, 1'000);
    EXPECT_EQ(got.tcpMs, c.stored) << static_cast<int>(c.result) << " " << c.measured;
    EXPECT_EQ(got.startPing, c.ping) << static_cast<int>(c.result) << " " << c.measured;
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
      // A router on the path answers for the address: administratively
      // prohibited, and port unreachable (which Linux reports as a refusal).
      {"198.51.100.38",
       R"("tcp": "unreachable", "tcp_delay_ms": 12, "unreachable_from": "203.0.113.38", "icmp": "unreachable")",
       0, 0, true},
      {"198.51.100.39",
       R"("tcp": "unreachable", "tcp_delay_ms": 12, "unreachable_from": "203.0.113.39", "unreachable_code": 3,
          "icmp": "unreachable")",
       0, 0, true},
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

  // qemu-user passes SO_ERROR on untranslated and returns nothing from
  // MSG_ERRQUEUE. Where the target's errno numbers differ from the host's
  // (MIPS), an emulated run sees every refusal as some other failure; where
  // they are the same (ARM), it sees a port unreachable from a router on the
  // path as the address's own refusal.
  const bool emulated = std::getenv("VR_EMULATED") != nullptr;
  for (const auto& c : cases) {
    const auto v = ipRecord(c.ip);
    ASSERT_TRUE(v) << c.ip;
    if (emulated && c.tcpMs > 0 && c.behaviour.find(R"("tcp": "rst")") != std::string::npos) {
      std::printf("note: %s: a refusal is not told apart under emulation; not checked\n", c.ip.c_str());
      continue;
    }
    if (emulated && c.behaviour.find(R"("unreachable_code": 3)") != std::string::npos) {
      std::printf("note: %s: the error queue is not emulated; a router's refusal is not checked\n", c.ip.c_str());
      continue;
    }
    if (c.behaviour.find(R"("rst", "icmp")") != std::string::npos && v->tcpMs >= 2) {
      // The simulator's "at once" took 2 ms or more: a measurement, rightly.
      std::printf("note: %s refused only after %lld ms; its fallback is not checked\n", c.ip.c_str(),
                  static_cast<long long>(v->tcpMs));
      continue;
    }
    if (c.tcpMs > 0) testing::expectMeasured(v->tcpMs, c.tcpMs, c.ip); else EXPECT_EQ(v->tcpMs, 0) << c.ip;
    if (c.pingMs > 0) testing::expectMeasured(v->pingMs, c.pingMs, c.ip); else EXPECT_EQ(v->pingMs, 0) << c.ip;
    EXPECT_EQ(v->ms, v->tcpMs > 0 ? v->tcpMs : v->pingMs) << c.ip;
    EXPECT_EQ(sim.count("echo", c.ip), c.ping ? 1 : 0) << c.ip;
    // One connection attempt per probe. To a silent address the kernel sends
    // its SYN again after its first time-out of 1 s, the probe's own deadline:
    // when the probe's thread wakes late, that second SYN leaves first.
    const int syns = sim.count("syn", c.ip);
    if (c.behaviour.find(R"("tcp": "silent")") != std::string::npos) {
      EXPECT_TRUE(syns == 1 || syns == 2) << c.ip << ": " << syns;
    } else {
      EXPECT_EQ(syns, 1) << c.ip;
    }
    const bool measured = v->ms > 0;
    EXPECT_EQ(measuredAt(hostOf(c), c.ip).has_value(), measured) << c.ip;
    EXPECT_EQ(v->utime > 0, true) << c.ip;  // the probe start at least
  }
}

// Probes run on a thread at the lowest priority, which a busy device may not
// run for a long while after the connection was made: the time recorded is
// still the handshake's, not the thread's wait.
TEST_F(ProbeConnectTest, AThreadKeptFromRunningStillRecordsTheHandshakesTime) {
  VR_REQUIRE_TEST_NAMESPACE();
  struct Case {
    std::string ip;
    std::int64_t delayMs;
  };
  const std::vector<Case> cases = {{"198.51.100.50", 40}, {"2001:db8::50", 25}};
  testing::LatencySim sim(R"({"198.51.100.50": {"tcp": "synack", "tcp_delay_ms": 40},
                              "2001:db8::50": {"tcp": "synack", "tcp_delay_ms": 25}})");
  ASSERT_TRUE(sim.ready());
  auto hostOf = [](const Case& c) { return "h" + c.ip + ".test"; };
  for (const auto& c : cases) spawn(httpHead(hostOf(c), c.ip, 1'000));
  auto every = [&](auto&& holds) { return std::all_of(cases.begin(), cases.end(), holds); };
  ASSERT_TRUE(testing::runWithAStall([&] { return every([&](const Case& c) { return sim.count("syn", c.ip) == 1; }); },
                                     [&] { return every([&](const Case& c) { return hasHost(hostOf(c)); }); }));

  const bool emulated = std::getenv("VR_EMULATED") != nullptr;
  for (const auto& c : cases) {
    const auto v = ipRecord(c.ip);
    ASSERT_TRUE(v) << c.ip;
    if (emulated && v->tcpMs >= testing::kStallMs) {
      std::printf("note: %s: no handshake time from the kernel under emulation; not checked\n", c.ip.c_str());
      continue;
    }
    testing::expectMeasured(v->tcpMs, c.delayMs, c.ip);
    EXPECT_LT(v->tcpMs, testing::kStallMs / 2) << c.ip;
  }
}

}  // namespace
}  // namespace vr
