#include "probe/ping.h"

#include "harness/latency_sim.h"
#include "harness/test_namespace.h"
#include "probe/probe_fixture.h"

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vr {
namespace {

using ProbePingTest = testing::ProbeStateFixture;

// Runs ping(host, ip) to its end on this thread.
bool runPing(const std::string& host, const std::string& ip) {
  bool finished = false;
  spawn([&, host, ip]() -> asio::awaitable<void> {
    co_await ping(host, ip);
    finished = true;
  });
  return runUntil([&] { return finished; }, 3'000);
}

TEST(ProbePingMessageTest, EchoRequestCarriesItsOwnChecksum) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kEchoRequest.size(); i += 2) sum += kEchoRequest[i] << 8 | kEchoRequest[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);  // a message with a correct checksum sums to all ones
  EXPECT_EQ(kEchoRequest[0], 8);
}

TEST_F(ProbePingTest, RecordingStep) {
  const std::int64_t before = timems();
  goc([] { setips("1.2.3.4").tcpMs = -1; });
  recordPing("a.test", "1.2.3.4", 25);
  auto v = ipRecord("1.2.3.4");
  EXPECT_EQ(v->pingMs, 25);
  EXPECT_EQ(v->ms, 25);
  EXPECT_GE(v->utime, before);
  ASSERT_TRUE(measuredAt("a.test", "1.2.3.4"));

  // No answer over an earlier one: the echo time is gone, nothing renewed.
  goc([] { setips("5.6.7.8") = IpInfo{0, 0, 50, 50, 1'000}; });
  recordPing("b.test", "5.6.7.8", 0);
  v = ipRecord("5.6.7.8");
  EXPECT_EQ(v->pingMs, 0);
  EXPECT_EQ(v->ms, 0);
  EXPECT_EQ(v->utime, 1'000);
  EXPECT_TRUE(hasHost("b.test"));
  EXPECT_FALSE(measuredAt("b.test", "5.6.7.8"));
}

TEST_F(ProbePingTest, OutcomesAgainstSimulatedAddresses) {
  VR_REQUIRE_TEST_NAMESPACE();
  testing::LatencySim sim(R"({
      "198.51.100.40": {"icmp": "reply", "icmp_delay_ms": 30},
      "198.51.100.41": {"icmp": "unreachable", "icmp_delay_ms": 20},
      "198.51.100.42": {"icmp": "silent"},
      "198.51.100.43": {"icmp": "silent"},
      "198.51.100.45": {"icmp": "unreachable", "icmp_delay_ms": 12, "unreachable_from": "203.0.113.45",
                        "unreachable_code": 13},
      "2001:db8::40": {"icmp": "reply", "icmp_delay_ms": 30},
      "2001:db8::41": {"icmp": "unreachable", "icmp_delay_ms": 20},
      "2001:db8::42": {"icmp": "silent"},
      "2001:db8::45": {"icmp": "unreachable", "icmp_delay_ms": 12, "unreachable_from": "2001:db8:ffff::45"}})");
  ASSERT_TRUE(sim.ready());
  goc([] {
    setips("198.51.100.42") = IpInfo{0, 0, 50, 50, 1'000};   // an earlier echo time only
    setips("198.51.100.43") = IpInfo{70, 0, 50, 70, 1'000};  // and a connect time
    setips("198.51.100.45") = IpInfo{0, 0, 50, 50, 1'000};   // a router answers for it now
    setips("2001:db8::42") = IpInfo{0, 0, 50, 50, 1'000};
    setips("2001:db8::45") = IpInfo{0, 0, 50, 50, 1'000};
  });
  struct Case {
    const char* ip;
    std::int64_t pingMs, ms;
  } cases[] = {{"198.51.100.40", 30, 30}, {"198.51.100.41", 20, 20}, {"198.51.100.42", 0, 0}, {"198.51.100.43", 0, 70},
               {"198.51.100.45", 0, 0},   {"2001:db8::40", 30, 30},  {"2001:db8::41", 20, 20},  {"2001:db8::42", 0, 0},
               {"2001:db8::45", 0, 0}};
  for (const auto& c : cases) spawn(ping(std::string("h") + c.ip, c.ip));
  // Each recording creates its host.
  auto hosts = [] {
    std::size_t n = 0;
    goc([&] { n = HOST.size(); });
    return n;
  };
  ASSERT_TRUE(runUntil([&] { return hosts() == std::size(cases); }, 3'000));

  for (const auto& c : cases) {
    const auto v = ipRecord(c.ip);
    ASSERT_TRUE(v) << c.ip;
    EXPECT_EQ(sim.count("echo", c.ip), 1) << c.ip;
    if (c.pingMs > 0) {
      testing::expectMeasured(v->pingMs, c.pingMs, c.ip);
      EXPECT_EQ(v->ms, v->pingMs) << c.ip;
      EXPECT_GT(v->utime, 1'000) << c.ip;
      EXPECT_TRUE(measuredAt(std::string("h") + c.ip, c.ip)) << c.ip;
    } else {
      EXPECT_EQ(v->pingMs, 0) << c.ip;
      EXPECT_EQ(v->ms, c.ms) << c.ip;
      EXPECT_EQ(v->utime, 1'000) << c.ip;
      EXPECT_FALSE(measuredAt(std::string("h") + c.ip, c.ip)) << c.ip;
    }
  }
}

// Probes run on a thread at the lowest priority, which a busy device may not
// run for a long while after the answer came: the time recorded is still
// the answer's arrival, not the thread's wait.
TEST_F(ProbePingTest, AThreadKeptFromRunningStillRecordsTheAnswersArrival) {
  VR_REQUIRE_TEST_NAMESPACE();
  struct Case {
    std::string ip;
    std::int64_t delayMs;
  };
  const std::vector<Case> cases = {{"198.51.100.51", 30}, {"2001:db8::51", 20}};
  testing::LatencySim sim(R"({"198.51.100.51": {"icmp": "reply", "icmp_delay_ms": 30},
                              "2001:db8::51": {"icmp": "reply", "icmp_delay_ms": 20}})");
  ASSERT_TRUE(sim.ready());
  for (const auto& c : cases) spawn(ping("h" + c.ip, c.ip));
  auto every = [&](auto&& holds) { return std::all_of(cases.begin(), cases.end(), holds); };
  ASSERT_TRUE(testing::runWithAStall([&] { return every([&](const Case& c) { return sim.count("echo", c.ip) == 1; }); },
                                     [&] { return every([&](const Case& c) { return hasHost("h" + c.ip); }); }));

  const bool emulated = std::getenv("VR_EMULATED") != nullptr;
  for (const auto& c : cases) {
    const auto v = ipRecord(c.ip);
    ASSERT_TRUE(v) << c.ip;
    if (emulated && v->pingMs >= testing::kStallMs) {
      std::printf("note: %s: no arrival stamp from the kernel under emulation; not checked\n", c.ip.c_str());
      continue;
    }
    testing::expectMeasured(v->pingMs, c.delayMs, c.ip);
    EXPECT_LT(v->pingMs, testing::kStallMs / 2) << c.ip;
  }
}

bool dropRawSocketPrivilege() {
  if (prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const std::uint32_t netRaw = 1u << CAP_NET_RAW;
  data[0].effective &= ~netRaw;
  data[0].permitted &= ~netRaw;
  data[0].inheritable &= ~netRaw;
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(ProbePingTest, WithoutRawSocketPrivilegeRecordsNothing) {
  VR_REQUIRE_TEST_NAMESPACE();
  const std::string ip = "198.51.100.44";
  testing::LatencySim sim(R"({"198.51.100.44": {"icmp": "reply", "icmp_delay_ms": 5}})");
  ASSERT_TRUE(sim.ready());
  goc([&] { setips(ip) = IpInfo{0, 0, 25, 25, 1'000}; });

  io().notify_fork(asio::execution_context::fork_prepare);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    io().notify_fork(asio::execution_context::fork_child);
    if (!dropRawSocketPrivilege()) _exit(2);
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw >= 0) _exit(3);  // the drop did not take
    if (!runPing("a.test", ip)) _exit(4);
    bool unchanged = false;
    goc([&] {
      const IpInfo& v = IPS[ip];
      unchanged = HOST.empty() && v.pingMs == 25 && v.ms == 25 && v.utime == 1'000;
    });
    _exit(unchanged ? 0 : 1);
  }
  io().notify_fork(asio::execution_context::fork_parent);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no drop, 3: raw socket still opens, 4: ping hung, 1: state changed";
  EXPECT_EQ(sim.count("echo", ip), 0);

  // The same probe with the privilege does record: the drop is what made the difference.
  ASSERT_TRUE(runPing("a.test", ip));
  EXPECT_GT(ipRecord(ip)->utime, 1'000);
}

}  // namespace
}  // namespace vr
