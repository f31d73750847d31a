#include "state/state.h"
#include "harness/empty_state.h"
#include "state/sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vr {
namespace {

using StateTest = testing::EmptyStateTest;

TEST_F(StateTest, SetMsTakesFirstPositiveOfHttpTcpPing) {
  struct Case {
    std::int64_t httpMs, tcpMs, pingMs, expected;
  } cases[] = {
      {0, 120, 30, 120}, {0, 0, 30, 30}, {0, -1, 0, 0}, {0, 0, 0, 0}, {7, 120, 30, 7}, {-5, -1, 44, 44},
  };
  for (const auto& c : cases) {
    IpInfo v;
    v.httpMs = c.httpMs;
    v.tcpMs = c.tcpMs;
    v.pingMs = c.pingMs;
    v.ms = 999;
    setMs(v);
    EXPECT_EQ(v.ms, c.expected) << c.httpMs << " " << c.tcpMs << " " << c.pingMs;
  }
}

TEST_F(StateTest, FindOrCreateLeavesExistingRecordsAlone) {
  goc([] {
    HostInfo& created = sethost("example.com");
    EXPECT_EQ(created.utime, 0);
    created.utime = 42;
    created.ips["1.2.3.4"] = 7;
    created.ysip["5.6.7.8"] = "5.6.7.8";
    HostInfo& again = sethost("example.com");
    EXPECT_EQ(again.utime, 42);
    EXPECT_EQ(again.ips.size(), 1u);
    EXPECT_EQ(again.ysip.size(), 1u);

    IpInfo& ip = setips("1.2.3.4");
    EXPECT_EQ(ip.tcpMs + ip.httpMs + ip.pingMs + ip.ms + ip.utime, 0);
    ip = IpInfo{1, 2, 3, 4, 5};
    IpInfo& same = setips("1.2.3.4");
    EXPECT_EQ(same.tcpMs, 1);
    EXPECT_EQ(same.utime, 5);

    sethost("");
    EXPECT_EQ(HOST.count(""), 1u);
  });
}

TEST_F(StateTest, TimemsTruncatesNanoseconds) {
  EXPECT_EQ(timemsFromNs(1'700'000'000'999'999'999), 1'700'000'000'999);
  const auto before = timems();
  EXPECT_GT(before, 1'600'000'000'000);  // wall clock, not a monotonic one
}

TEST_F(StateTest, GocExcludesAnotherGoc) {
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      goc([&] {
        if (inside.exchange(true)) overlapped = true;
        inside = false;
      });
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped.load());
}

TEST_F(StateTest, SweepBoundaries) {
  const std::int64_t now = 5'000'000;
  const std::int64_t tt = now + 10'000;
  goc([&] {
    setips("1.1.1.1").utime = tt - 1'800'000;      // stays
    setips("2.2.2.2").utime = tt - 1'800'001;      // goes
    setips("3.3.3.3");                             // never set: goes
    HostInfo& kept = sethost("kept.example");
    kept.utime = tt - 1'800'000;
    kept.ips["1.1.1.1"] = tt - 1'800'000;
    kept.ips["2.2.2.2"] = tt - 1'800'001;
    kept.ysip["9.9.9.9"] = "9.9.9.9";
    HostInfo& gone = sethost("gone.example");
    gone.utime = tt - 1'800'001;
    gone.ips["1.1.1.1"] = now;
    sethost("never.example");

    sweepStale(now);

    EXPECT_EQ(IPS.count("1.1.1.1"), 1u);
    EXPECT_EQ(IPS.count("2.2.2.2"), 0u);
    EXPECT_EQ(IPS.count("3.3.3.3"), 0u);
    ASSERT_EQ(HOST.count("kept.example"), 1u);
    EXPECT_EQ(HOST.count("gone.example"), 0u);
    EXPECT_EQ(HOST.count("never.example"), 0u);
    const HostInfo& after = HOST["kept.example"];
    EXPECT_EQ(after.ips.count("1.1.1.1"), 1u);
    EXPECT_EQ(after.ips.count("2.2.2.2"), 0u);
    EXPECT_EQ(after.ysip.size(), 1u);  // upstream addresses are never swept
  });
}

}  // namespace
}  // namespace vr
