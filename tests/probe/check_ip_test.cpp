#include "probe/check_ip.h"

#include "harness/latency_sim.h"
#include "harness/test_namespace.h"
#include "probe/probe_fixture.h"
#include "tasks/flight_budgets.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace vr {
namespace {

using ProbeCheckIpTest = testing::ProbeStateFixture;

TEST(ProbeFilterTest, AdmitsPublicDottedIpv4Only) {
  struct Case {
    const char* ip;
    bool admitted;
  } cases[] = {
      {"1.2.3.4", true},          {"172.15.0.1", true},        {"172.32.0.1", true},
      {"192.169.0.1", true},      {"100.1.2.3", true},         {"169.254.1.1", true},
      {"100.64.0.1", true},       {"224.0.0.1", true},         {"255.255.255.255", true},
      {"20.205.243.167", true},   {"9.255.255.255", true},     {"11.0.0.1", true},
      {"1.0.0.127", true},        {"198.51.100.10", true},
      {"0.1.2.3", false},         {"::ffff:1.2.3.4", false},   {"::1", false},
      {"2001:db8::1", false},     {"010.1.2.3", false},        {" 1.2.3.4", false},
      {"1.2.3.4 ", false},        {"1.2.3.4.5", false},        {"", false},
      {"example.com", false},     {"127.0.0.1", false},        {"127.255.255.255", false},
      {"10.0.0.1", false},        {"192.168.1.1", false},      {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.24.9.9", false},       {"20.205.243.166", false},
      {"175.178.31.156", false},  {"157.255.77.80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passesCandidateFilter(c.ip), c.admitted) << '"' << c.ip << '"';
}

TEST(ProbeFilterTest, AdmitsGlobalIpv6InCanonicalText) {
  struct Case {
    const char* ip;
    const char* admittedAs;  // nullptr: refused
  } cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"2606:4700::6810:85e5", "2606:4700::6810:85e5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fec0::1", "fec0::1"},  // the old site-local block is no longer set aside
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"::", nullptr},
      {"::1", nullptr},
      {"::ffff:1.2.3.4", nullptr},
      {"::1.2.3.4", nullptr},
      {"fe80::1", nullptr},
      {"febf:ffff::1", nullptr},
      {"fc00::1", nullptr},
      {"fd12:3456::1", nullptr},
      {"ff02::1", nullptr},
      {"ff0e::1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1.2.3.4", nullptr},
      {"2001:db8::1 ", nullptr},
      {"[2001:db8::1]", nullptr},
      {"2001:db8:::1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto admitted = ipv6Candidate(c.ip);
    if (c.admittedAs) {
      EXPECT_EQ(admitted.value_or("(refused)"), c.admittedAs) << '"' << c.ip << '"';
    } else {
      EXPECT_FALSE(admitted) << '"' << c.ip << '"' << " admitted as " << *admitted;
    }
  }
}

TEST(ProbeThrottleTest, ProbesOnlyStrictlyAfterTheInterval) {
  constexpr std::int64_t T = 1'700'000'000'000;
  struct Case {
    std::int64_t utime, now;
    bool probed;
  } cases[] = {
      {T, T + 60'000, false},
      {T, T + 120'000, false},
      {T, T + 120'001, true},
      {0, T, true},  // never probed
  };
  for (const auto& c : cases) {
    IpInfo v;
    v.utime = c.utime;
    v.tcpMs = 33;
    EXPECT_EQ(takeProbeSlot(v, [&] { return c.now; }), c.probed) << c.now - c.utime;
    EXPECT_EQ(v.utime, c.probed ? c.now : c.utime);
    EXPECT_EQ(v.tcpMs, 33);
  }
}

TEST_F(ProbeCheckIpTest, RefusedTextLeavesNoRecord) {
  for (const char* ip : {"10.0.0.1", "::1", "1.2.3.4.5", "20.205.243.166"}) spawn(checkIp("a.test", ip));
  runUntil([] { return false; }, 50);
  goc([] { EXPECT_TRUE(IPS.empty()); });
}

// A caller may start checkIp from inside goc on an io thread; the task must
// not take the lock again before that caller has released it.
TEST_F(ProbeCheckIpTest, ThrottledCandidateStartedUnderTheLock) {
  VR_REQUIRE_TEST_NAMESPACE();  // a broken throttle would start a real probe
  const std::string ip = "198.51.100.250";
  const std::int64_t recent = timems() - 1'000;
  // Probed a second ago, and the probe ended without a measurement.
  goc([&] {
    IpInfo& v = setips(ip);
    v.utime = recent;
    v.probedUtime = recent;
  });
  std::atomic<bool> finished = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!finished) {
      std::fprintf(stderr, "checkIp started under goc deadlocked\n");
      std::abort();
    }
  });
  bool ran = false;
  spawn([&]() -> asio::awaitable<void> {
    goc([&] { spawn(checkIp("a.test", ip)); });
    ran = true;
    co_return;
  });
  runUntil([] { return false; }, 50);
  finished = true;
  watchdog.join();
  EXPECT_TRUE(ran);
  const auto record = ipRecord(ip);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->utime, recent);
  EXPECT_FALSE(hasHost("a.test"));
}

TEST_F(ProbeCheckIpTest, OneProbePerAddressWithinTheInterval) {
  VR_REQUIRE_TEST_NAMESPACE();
  const std::string ip = "198.51.100.21";
  testing::LatencySim sim(R"({"198.51.100.21": {"tcp": "synack", "tcp_delay_ms": 20}})");
  ASSERT_TRUE(sim.ready());
  // Four candidates at once, found for one host, then one for a second host.
  for (int i = 0; i < 4; ++i) spawn(checkIp("a.test", ip));
  ASSERT_TRUE(runUntil([&] { return measuredAt("a.test", ip).has_value(); }, 3'000));
  spawn(checkIp("b.test", ip));
  runUntil([] { return false; }, 100);

  EXPECT_EQ(sim.count("syn", ip), 1);
  const auto record = ipRecord(ip);
  ASSERT_TRUE(record);
  testing::expectMeasured(record->tcpMs, 20, ip);
  EXPECT_EQ(record->ms, record->tcpMs);
  // The second host gets the one measurement without a probe of its own.
  EXPECT_TRUE(measuredAt("b.test", ip).has_value());
}

// A throttled candidate joins the host's addresses when its address has a
// measurement or a probe under way (for whichever host), whose measurement
// then serves this host too; one probed without result adds nothing.
TEST_F(ProbeCheckIpTest, ThrottledCandidateJoinsAMeasurementOrAProbeUnderWay) {
  const std::int64_t recent = timems() - 1'000;
  struct Case {
    const char* ip;
    std::int64_t tcpMs;
    std::int64_t probeEnded;  // probedUtime
    Handed handed;
  } cases[] = {
      {"198.51.100.31", 25, recent, Handed::shared},
      {"198.51.100.32", 0, recent, Handed::throttled},   // ended without a time
      {"198.51.100.33", -1, recent, Handed::throttled},  // no plausible time
      {"198.51.100.34", 0, 0, Handed::joined},           // under way: never ended before
      {"198.51.100.35", 0, recent - 5'000, Handed::joined},  // under way: an earlier probe ended before
  };
  for (const auto& c : cases) {
    goc([&] {
      IpInfo& v = setips(c.ip);
      v.utime = recent;
      v.probedUtime = c.probeEnded;
      v.tcpMs = c.tcpMs;
      setMs(v);
      EXPECT_EQ(probeIfDue("joined.test", c.ip), c.handed) << c.ip;
    });
  }
  for (const auto& c : cases) {
    EXPECT_EQ(measuredAt("joined.test", c.ip).has_value(), c.handed != Handed::throttled) << c.ip;
    EXPECT_EQ(ipRecord(c.ip)->utime, recent) << c.ip;  // no probe started
  }
}

// Two hosts that share an address, the second sighted while the first's
// probe is under way: the one probe measures it for both.
TEST_F(ProbeCheckIpTest, ProbeUnderWayMeasuresForEveryHostThatSawTheAddress) {
  VR_REQUIRE_TEST_NAMESPACE();
  const std::string ip = "198.51.100.23";
  testing::LatencySim sim(R"({"198.51.100.23": {"tcp": "synack", "tcp_delay_ms": 40}})");
  ASSERT_TRUE(sim.ready());
  Handed first{}, second{};
  goc([&] {
    first = probeIfDue("a.test", ip);
    second = probeIfDue("b.test", ip);
  });
  EXPECT_EQ(first, Handed::probing);
  EXPECT_EQ(second, Handed::joined);
  ASSERT_TRUE(runUntil([&] { return measuredAt("a.test", ip).has_value(); }, 3'000));
  goc([&] {
    const auto record = IPS.find(ip);
    ASSERT_NE(record, IPS.end());
    EXPECT_GT(record->second.ms, 0);
  });
  EXPECT_TRUE(measuredAt("b.test", ip).has_value());
  EXPECT_EQ(sim.count("syn", ip), 1);
}

// With every probe's place taken a candidate waits for one, throttled
// meanwhile: a source that gives it once still has it probed, once.
TEST_F(ProbeCheckIpTest, CandidateBeyondTheProbeBudgetWaitsForAPlace) {
  VR_REQUIRE_TEST_NAMESPACE();
  const std::string ip = "198.51.100.22";
  testing::LatencySim sim(R"({"198.51.100.22": {"tcp": "synack", "tcp_delay_ms": 20}})");
  ASSERT_TRUE(sim.ready());
  std::vector<Budget::Slot> taken;
  while (auto slot = probeBudget().tryTake()) taken.push_back(std::move(*slot));
  spawn(checkIp("a.test", ip));
  spawn(checkIp("b.test", ip));
  ASSERT_TRUE(runUntil([] { return waitingProbes() == 1; }, 2'000));
  runUntil([] { return false; }, 100);
  EXPECT_EQ(sim.count("syn", ip), 0);

  taken.clear();
  ASSERT_TRUE(runUntil([&] { return measuredAt("a.test", ip).has_value(); }, 3'000));
  EXPECT_TRUE(measuredAt("b.test", ip).has_value());
  EXPECT_EQ(sim.count("syn", ip), 1);
  EXPECT_EQ(waitingProbes(), 0u);
  EXPECT_TRUE(runUntil([] { return probeBudget().inUse() == 0; }, 2'000));
}

// A candidate of a host that finds kHostsAtWork other hosts at work is
// not probed, and its throttle is left as it was, for a later sighting.
TEST_F(ProbeCheckIpTest, CandidateOfAHostBeyondTheHostsAtWorkIsNotProbedYet) {
  VR_REQUIRE_TEST_NAMESPACE();
  const std::string ip = "198.51.100.24";
  testing::LatencySim sim(R"({"198.51.100.24": {"tcp": "synack", "tcp_delay_ms": 20}})");
  ASSERT_TRUE(sim.ready());
  HostWork busy;
  Handed handed = Handed::probing;
  goc([&] {
    HOST.setCeilings(kHostCeiling, kAddressReferenceCeiling, hostsAtWork() + 1);
    sethost("busy.test");
    busy = workFor("busy.test");
    sethost("a.test");
    handed = probeIfDue("a.test", ip);
  });
  EXPECT_EQ(handed, Handed::dropped);
  const auto record = ipRecord(ip);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->utime, 0);

  busy.reset();
  goc([&] { handed = probeIfDue("a.test", ip); });
  EXPECT_EQ(handed, Handed::probing);
  ASSERT_TRUE(runUntil([&] { return measuredAt("a.test", ip).has_value(); }, 3'000));
  EXPECT_EQ(sim.count("syn", ip), 1);
}

}  // namespace
}  // namespace vr
