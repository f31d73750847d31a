#include "discovery/query_dns.h"

#include "discovery/resolver_table.h"
#include "harness/open_descriptors.h"
#include "harness/test_namespace.h"
#include "platform/budget/flight_budgets.h"
#include "platform/os/runtime.h"
#include "state/state.h"

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vr {
namespace {

TEST(FrameTcpQuery, PrefixesTheBigEndianLength) {
  const Bytes three = {7, 8, 9};
  EXPECT_EQ(*frameTcpQuery(three), (Bytes{0, 3, 7, 8, 9}));
  const Bytes longer(300, 0xAB);
  const auto framed = frameTcpQuery(longer);
  ASSERT_EQ(framed->size(), 302u);
  EXPECT_EQ((*framed)[0], 1);
  EXPECT_EQ((*framed)[1], 44);
  EXPECT_TRUE(std::equal(longer.begin(), longer.end(), framed->begin() + 2));
}

TEST(QueryDns, AMessageOfTwoBytesStartsNothing) {
  io().restart();
  while (io().poll() != 0) {
  }
  const Bytes two = {0x12, 0x34};
  queryDns("www.example.com", two);
  EXPECT_EQ(io().poll(), 0u);
}

using testing::openDescriptors;

// TCP connection attempts this network namespace has begun (ActiveOpens).
long activeOpens() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) names = line; else values = line;
  }
  std::istringstream n(names), v(values);
  for (std::string name, value; n >> name && v >> value;) {
    if (name == "ActiveOpens") return std::stol(value);
  }
  return -1;
}

// In the test namespace nothing listens on the sources' addresses: every
// TCP and HTTP lookup is refused at once. Each is still made, and each ends
// with its socket closed and its place in the lookup budget given back.
TEST(QueryDns, SourcesThatRefuseAtOnceAreEachAskedAndLeaveNothingBehind) {
  VR_REQUIRE_TEST_NAMESPACE();
  {
    asio::steady_timer warm(io());  // the reactor's own descriptors open with the first timer
  }
  const int descriptors = openDescriptors();
  const long opens = activeOpens();
  const Bytes query = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'r', 'e', 'f', 'u', 's', 'e', 'd',
                       4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  goc([&] { queryDns("refused.test", query); });
  ASSERT_TRUE(runUntil([&] { return lookupBudget().inUse() == 0 && openDescriptors() == descriptors; }, 5'000))
      << lookupBudget().inUse() << " lookups in flight, " << openDescriptors() - descriptors << " descriptors open";
  // Other tests in the namespace may add attempts of their own, never take any away.
  EXPECT_GE(activeOpens() - opens, 61);
}

TEST(ResolverTable, ThirtyResolversOnPort53) {
  EXPECT_EQ(TCPDNS.size(), 30u);
  for (const auto& [address, port] : TCPDNS) EXPECT_EQ(port, "53") << address;
  EXPECT_EQ(TCPDNS.count("208.67.222.222"), 1u);
  EXPECT_EQ(TCPDNS.count("110.35.78.66"), 1u);
}

}  // namespace
}  // namespace vr
