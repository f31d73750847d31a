#include "query/fastest_address.h"
#include "harness/empty_state.h"

#include "state/state.h"

#include <gtest/gtest.h>

#include <set>

namespace vr {
namespace {

// Hands out the given draws in order.
Draw draws(std::vector<int> values) {
  auto next = std::make_shared<std::size_t>(0);
  return [values = std::move(values), next] { return values.at((*next)++); };
}

TEST(ChooseAddressTest, WindowAndDraws) {
  // The list is walked in ascending order of ms; the base is first.
  struct Case {
    const char* name;
    std::vector<ipMs> candidates;
    std::vector<int> draws;
    std::string expected;
  } cases[] = {
      {"one candidate", {{"a", 20}}, {1}, "a"},
      {"all draws high", {{"d", 70}, {"a", 20}, {"b", 30}, {"c", 69}}, {1, 11, 19, 11}, "a"},
      {"69 wins on a low draw", {{"d", 70}, {"a", 20}, {"b", 30}, {"c", 69}}, {5, 10, 10, 1}, "c"},
      {"30 when 69 draws high", {{"d", 70}, {"a", 20}, {"b", 30}, {"c", 69}}, {1, 10, 11, 1}, "b"},
      {"70 is outside the window", {{"d", 70}, {"a", 20}}, {1, 1}, "a"},
      {"window measured from the base", {{"a", 20}, {"b", 60}, {"c", 69}}, {1, 1, 1}, "c"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(chooseAddress(c.candidates, draws(c.draws)), c.expected) << c.name;
  }
}

TEST(ChooseAddressTest, EqualFastestAreAllInsideTheWindow) {
  std::vector<ipMs> candidates{{"a", 20}, {"b", 20}};
  const std::string chosen = chooseAddress(candidates, draws({1, 1}));
  EXPECT_EQ(chosen, candidates[1].ip);  // the later one takes over from the base
}

TEST(RandomNumTest, RangeAndSeedDeterminism) {
  std::set<int> seen;
  for (std::int64_t seed = -500; seed < 5000; ++seed) {
    const int drawn = randomNum(seed);
    ASSERT_GE(drawn, 1);
    ASSERT_LE(drawn, 19);
    seen.insert(drawn);
    ASSERT_EQ(drawn, randomNum(seed));
  }
  EXPECT_EQ(seen.size(), 19u);
}

using GetHost2Ipv4Test = testing::EmptyStateTest;

TEST_F(GetHost2Ipv4Test, NamesAreTrimmedLikeQuestionNames) {
  measured("x", "1.1.1.1", 5);
  measured("x.", "2.2.2.2", 5);
  measured(".", "3.3.3.3", 5);
  measured("abc", "4.4.4.4", 5);
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {{".x.", "1.1.1.1"}, {"x..", "2.2.2.2"}, {"...", "3.3.3.3"}, {"abc.", "4.4.4.4"},
               {"abc", "4.4.4.4"}, {"ab", ""},         {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(getHost2Ipv4(c.host), c.expected) << c.host;
}

TEST_F(GetHost2Ipv4Test, OnlyMeasuredAddressesWithRecordsAreCandidates) {
  goc([] {
    HostInfo& host = sethost("example.com");
    host.ips["1.1.1.1"] = 1;  // no IPS record: swept
    host.ips["2.2.2.2"] = 1;
    setips("2.2.2.2").ms = 0;  // never measured
    host.ips["3.3.3.3"] = 1;
    setips("3.3.3.3").ms = -4;
  });
  EXPECT_EQ(getHost2Ipv4("example.com"), "");
  measured("example.com", "4.4.4.4", 33);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(getHost2Ipv4("example.com"), "4.4.4.4");
}

TEST_F(GetHost2Ipv4Test, UnknownHostCreatesNothing) {
  EXPECT_EQ(getHost2Ipv4("unknown.example"), "");
  goc([] {
    EXPECT_TRUE(HOST.empty());
    EXPECT_TRUE(IPS.empty());
  });
}

}  // namespace
}  // namespace vr
