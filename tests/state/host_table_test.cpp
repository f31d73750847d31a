#include "harness/empty_state.h"
#include "state/state.h"
#include "state/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vr {
namespace {

using Names = std::vector<std::string>;

// Empty tables with small ceilings.
class HostTableTest : public testing::EmptyStateTest {
 protected:
  void SetUp() override {
    EmptyStateTest::SetUp();
    ceilings(3, 1'000);
  }
  static void ceilings(std::size_t hosts, std::size_t references, std::size_t hostsAtWork = kHostsAtWork) {
    goc([&] { HOST.setCeilings(hosts, references, hostsAtWork); });
  }
  static void ask(const std::string& host) {
    goc([&] { HOST.asked(host); });
  }
  static Names byRecency() {
    Names names;
    goc([&] { names = HOST.byRecency(); });
    return names;
  }
  static bool hasRecord(const std::string& ip) {
    bool found = false;
    goc([&] { found = IPS.contains(ip); });
    return found;
  }
  // `ip` measured at 20 ms for `host`, as a probe records it.
  static void measure(const std::string& host, const std::string& ip) {
    goc([&] {
      setips(ip).ms = 20;
      sethost(host).ips[ip] = timems();
    });
  }
};

TEST_F(HostTableTest, TheLeastRecentlyAskedGoFirst) {
  struct Case {
    const char* what;
    Names asked;
    Names left;  // least recently asked first
  } cases[] = {
      {"within the ceiling nothing goes", {"a", "b", "c"}, {"a", "b", "c"}},
      {"the oldest goes", {"a", "b", "c", "d"}, {"b", "c", "d"}},
      {"asking again makes a host the newest", {"a", "b", "c", "a", "d"}, {"c", "a", "d"}},
      {"asking the newest again changes nothing", {"a", "b", "c", "c", "c", "d"}, {"b", "c", "d"}},
      {"a flood leaves the last three", {"a", "b", "c", "d", "e", "f", "g"}, {"e", "f", "g"}},
  };
  for (const auto& c : cases) {
    goc([] { HOST.clear(); });
    for (const auto& name : c.asked) ask(name);
    EXPECT_EQ(byRecency(), c.left) << c.what;
  }
}

TEST_F(HostTableTest, AHostThatWentIsAFirstSightAgain) {
  ask("a");
  goc([] { HOST.asked("a").utime = timems(); });
  for (const char* name : {"b", "c", "d"}) ask(name);
  goc([] {
    EXPECT_FALSE(HOST.contains("a"));
    EXPECT_EQ(HOST.asked("a").utime, 0);
  });
}

TEST_F(HostTableTest, AHostWithWorkRunningIsKept) {
  for (const char* name : {"a", "b", "c"}) ask(name);
  HostWork work;
  goc([&] { work = workFor("a"); });
  // Work that starts for the host meanwhile shares the one mark.
  goc([&] { EXPECT_EQ(workFor("a"), work); });
  ask("d");
  ask("e");
  EXPECT_EQ(byRecency(), (Names{"d", "a", "e"}));

  work.reset();  // the discovery's last lookup, or the probe, has ended
  ask("f");
  EXPECT_EQ(byRecency(), (Names{"a", "e", "f"}));
  ask("g");
  EXPECT_EQ(byRecency(), (Names{"e", "f", "g"}));
}

TEST_F(HostTableTest, EveryHostBusyLetsTheTableGrowOnlyWhileTheWorkRuns) {
  std::vector<HostWork> work;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ask(name);
    goc([&] { work.push_back(workFor(name)); });
  }
  goc([] { EXPECT_EQ(HOST.size(), 5u); });
  work.clear();
  ask("f");
  goc([] { EXPECT_EQ(HOST.size(), 3u); });
}

// The hosts at work are what the table may hold past its ceilings, so
// their number is bounded too: a host beyond it gets no mark (its work is
// not made) until another host's work has ended.
TEST_F(HostTableTest, NoMoreHostsAtWorkThanTheirCeiling) {
  // Work of the cases before may still hold marks of hosts cleared since.
  const std::size_t before = hostsAtWork();
  ceilings(3, 1'000, before + 4);
  std::vector<HostWork> work;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
    ask(name);
    goc([&] { work.push_back(workFor(name)); });
  }
  goc([&] {
    EXPECT_EQ(hostsAtWork(), before + 4);
    EXPECT_EQ(work[4], nullptr);
    EXPECT_EQ(workFor("a"), work[0]);  // more work for a host at work shares its mark
  });
  // Past the ceiling: the hosts at work and the one just asked.
  Names left = byRecency();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"a", "b", "c", "d", "g"}));

  work[1].reset();
  goc([&] {
    EXPECT_EQ(hostsAtWork(), before + 3);
    EXPECT_NE(workFor("g"), nullptr);  // dropped at once: its mark ends with it
    EXPECT_EQ(hostsAtWork(), before + 3);
  });
}

TEST_F(HostTableTest, WorkForAHostNotInTheTableCreatesNone) {
  goc([] {
    const HostWork work = workFor("stray.example");
    EXPECT_EQ(*work, "stray.example");
    EXPECT_TRUE(HOST.empty());
  });
}

TEST_F(HostTableTest, AnAddressGoesWithTheLastHostThatRefersToIt) {
  ceilings(2, 1'000);
  measure("x", "198.51.100.1");
  measure("y", "198.51.100.1");
  goc([] { sethost("x").ysip = {{"198.51.100.2", "198.51.100.2"}}; });
  goc([] { setips("198.51.100.2").ms = 30; });
  ask("x");
  ask("y");
  goc([] { EXPECT_EQ(addressReferences("198.51.100.1"), 2u); });

  ask("z");  // x goes
  EXPECT_FALSE(hasRecord("198.51.100.2"));
  EXPECT_TRUE(hasRecord("198.51.100.1"));
  goc([] { EXPECT_EQ(addressReferences("198.51.100.1"), 1u); });

  ask("w");  // y goes
  EXPECT_FALSE(hasRecord("198.51.100.1"));
  goc([] {
    EXPECT_EQ(HOST.references(), 0u);
    EXPECT_TRUE(IPS.empty());
  });
}

TEST_F(HostTableTest, AddressesLeavingAHostGiveTheirReferencesBack) {
  measure("x", "198.51.100.1");
  goc([] {
    HostInfo& x = sethost("x");
    x.ysip = {{"198.51.100.1", "198.51.100.1"}, {"198.51.100.2", "198.51.100.2"}};
    setips("198.51.100.2");
    EXPECT_EQ(HOST.references(), 3u);
    setips("198.51.100.3").utime = 42;
    x.ysip = {{"198.51.100.3", "198.51.100.3"}};  // replaced whole
    EXPECT_FALSE(IPS.contains("198.51.100.2"));
    EXPECT_TRUE(IPS.contains("198.51.100.1"));  // still measured for x
    // An address in the old set and the new one keeps its record.
    x.ysip = {{"198.51.100.3", "198.51.100.3"}, {"198.51.100.4", "198.51.100.4"}};
    EXPECT_EQ(IPS["198.51.100.3"].utime, 42);
    x.ysip = {{"198.51.100.3", "198.51.100.3"}};
    erase_if(x.ips, [](const auto&) { return true; });
    EXPECT_FALSE(IPS.contains("198.51.100.1"));
    EXPECT_EQ(HOST.references(), 1u);
  });
}

TEST_F(HostTableTest, WhatAHostKeepsIsCapped) {
  goc([] {
    HostInfo& host = sethost("many.example");
    std::unordered_map<std::string, std::string> answer;
    for (int i = 0; i < 40; ++i) {
      const std::string ip = "198.51.100." + std::to_string(i + 1);
      answer.emplace(ip, ip);
    }
    host.ysip = answer;
    EXPECT_EQ(host.ysip.size(), kUpstreamPerHost);
    EXPECT_FALSE(host.ysip.emplace("203.0.113.1", "203.0.113.1").second);
    // A new measured address beyond the cap replaces the oldest of those
    // without a measurement (these have no record).
    for (std::size_t i = 0; i < kMeasuredPerHost; ++i) host.ips["203.0.113." + std::to_string(i + 1)] = 1'000 + i;
    host.ips["203.0.113.200"] = 5'000;
    EXPECT_EQ(host.ips.size(), kMeasuredPerHost);
    EXPECT_FALSE(host.ips.contains("203.0.113.1"));
    EXPECT_TRUE(host.ips.contains("203.0.113.2"));
    EXPECT_TRUE(host.ips.contains("203.0.113.200"));
    EXPECT_EQ(HOST.references(), kUpstreamPerHost + kMeasuredPerHost);
  });
}

// A full host's measured addresses: candidates filed while their probe is
// under way (a flood of far ones) take each other's place, measurements the
// slowest one's, and the fastest of each family stays for the choices.
TEST_F(HostTableTest, AFullHostKeepsItsFastestAddressOfEachFamily) {
  goc([] {
    HostInfo& host = sethost("full.example");
    const auto measured = [&](const std::string& ip, std::int64_t ms, std::int64_t at) {
      if (ms > 0) setips(ip).ms = ms;
      host.ips[ip] = at;
    };
    measured("198.51.100.9", 9, 1);    // the oldest entry, the fastest IPv4
    measured("2001:db8::39", 100, 2);  // the only IPv6, slower than every IPv4
    for (int i = 0; i < 14; ++i) measured("203.0.113." + std::to_string(i + 1), 50, 10 + i);
    const auto kept50 = [&] {
      int n = 0;
      for (int i = 0; i < 14; ++i) n += host.ips.contains("203.0.113." + std::to_string(i + 1));
      return n;
    };
    // Under way: the first replaces the slowest measured IPv4 beside the
    // fastest, the others replace each other.
    for (int i = 0; i < 30; ++i) measured("198.18.0." + std::to_string(i + 1), 0, 100 + i);
    EXPECT_EQ(host.ips.size(), kMeasuredPerHost);
    EXPECT_TRUE(host.ips.contains("198.51.100.9"));
    EXPECT_TRUE(host.ips.contains("2001:db8::39"));
    EXPECT_EQ(kept50(), 13);
    EXPECT_TRUE(host.ips.contains("198.18.0.30"));
    // Far measurements replace the one under way, then each other.
    for (int i = 0; i < 20; ++i) measured("198.18.1." + std::to_string(i + 1), 400, 200 + i);
    EXPECT_FALSE(host.ips.contains("198.18.0.30"));
    EXPECT_EQ(kept50(), 13);
    EXPECT_TRUE(host.ips.contains("2001:db8::39"));
    // A faster one replaces the slowest, whatever its age.
    measured("198.51.100.5", 5, 300);
    EXPECT_FALSE(host.ips.contains("198.18.1.20"));
    EXPECT_TRUE(host.ips.contains("198.51.100.9"));
    EXPECT_TRUE(host.ips.contains("198.51.100.5"));
    EXPECT_TRUE(host.ips.contains("2001:db8::39"));
    EXPECT_EQ(host.ips.size(), kMeasuredPerHost);
  });
}

TEST_F(HostTableTest, TooManyAddressReferencesEvictToo) {
  ceilings(100, 4);
  for (const char* name : {"a", "b", "c"}) {
    ask(name);
    measure(name, std::string("198.51.100.1") + name[0]);
    measure(name, std::string("198.51.100.2") + name[0]);
  }
  goc([] { EXPECT_EQ(HOST.references(), 6u); });
  ask("d");  // past the references' ceiling: a goes, then b is enough
  EXPECT_EQ(byRecency(), (Names{"b", "c", "d"}));
  goc([] { EXPECT_EQ(HOST.references(), 4u); });
}

TEST_F(HostTableTest, AKnownHostKeepsItsMeasurementThroughAFlood) {
  ceilings(16, 64);
  ask("known.example");
  measure("known.example", "198.51.100.7");
  for (int i = 0; i < 5'000; ++i) {
    const std::string name = "n" + std::to_string(i) + ".flood.example";
    ask(name);
    measure(name, "203.0.113." + std::to_string(i % 250 + 1));
    if (i % 10 == 0) ask("known.example");
    goc([] { ASSERT_LE(HOST.size(), 16u); });
  }
  goc([] {
    ASSERT_TRUE(HOST.contains("known.example"));
    EXPECT_TRUE(HOST.find("known.example")->second.ips.contains("198.51.100.7"));
    ASSERT_TRUE(IPS.contains("198.51.100.7"));
    EXPECT_EQ(IPS["198.51.100.7"].ms, 20);
    EXPECT_LE(IPS.size(), 16u);
  });
}

// An address probed a moment ago keeps its record (and so its throttle)
// past its last host, until the sweep after the throttle's end.
TEST_F(HostTableTest, ARecordWithinItsThrottleOutlivesItsLastHost) {
  ceilings(1, 1'000);
  ask("x");
  measure("x", "198.51.100.1");
  const std::int64_t probed = timems();
  goc([&] { IPS["198.51.100.1"].utime = probed; });
  ask("y");  // x goes
  goc([&] {
    ASSERT_FALSE(HOST.contains("x"));
    EXPECT_TRUE(IPS.contains("198.51.100.1"));
    sweepStale(probed + kUnreferencedAddressMs);
    EXPECT_TRUE(IPS.contains("198.51.100.1"));
    sweepStale(probed + kUnreferencedAddressMs + 1);
    EXPECT_FALSE(IPS.contains("198.51.100.1"));
  });
}

TEST_F(HostTableTest, TheSweepRemovesRecordsNoHostRefersToOnceTheirThrottleRanOut) {
  const std::int64_t now = 5'000'000;
  goc([&] {
    setips("198.51.100.1").utime = now - kUnreferencedAddressMs;      // stays
    setips("198.51.100.2").utime = now - kUnreferencedAddressMs - 1;  // goes
    setips("198.51.100.3").utime = now - kUnreferencedAddressMs - 1;  // a host refers to it: stays
    HostInfo& host = sethost("h.example");
    host.utime = now;
    host.ysip = {{"198.51.100.3", "198.51.100.3"}};
    sweepStale(now);
    EXPECT_TRUE(IPS.contains("198.51.100.1"));
    EXPECT_FALSE(IPS.contains("198.51.100.2"));
    EXPECT_TRUE(IPS.contains("198.51.100.3"));
  });
}

}  // namespace
}  // namespace vr
