#include "discovery/query_dns.h"

#include "discovery/resolver_table.h"
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <set>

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

TEST(ResolverTable, ThirtyResolversOnPort53) {
  EXPECT_EQ(TCPDNS.size(), 30u);
  for (const auto& [address, port] : TCPDNS) EXPECT_EQ(port, "53") << address;
  EXPECT_EQ(TCPDNS.count("208.67.222.222"), 1u);
  EXPECT_EQ(TCPDNS.count("110.35.78.66"), 1u);
}

}  // namespace
}  // namespace vr
