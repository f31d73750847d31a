#include "harness/empty_state.h"
#include "query/question_name.h"

#include "dns/dns_wire.h"
#include "harness/test_namespace.h"
#include "state/state.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

using dns::wire::Builder;

std::vector<std::uint8_t> queryFor(std::vector<std::pair<std::string, unsigned>> questions, unsigned qclass = 1) {
  Builder b;
  b.header(0x4242, 0x0100, static_cast<unsigned>(questions.size()), 0, 0, 0);
  for (const auto& [name, type] : questions) b.name(name).u16(type).u16(qclass);
  return b.bytes;
}

TEST(QuestionHostNameTest, Table) {
  Builder brokenAdditional;
  brokenAdditional.header(1, 0x0100, 1, 0, 0, 1).name("www.example.com").u16(1).u16(1).name("").u16(41);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> query;
    std::string expected;
  } cases[] = {
      {"A question", queryFor({{"www.example.com", 1}}), "www.example.com"},
      {"first of two questions", queryFor({{"first.example", 1}, {"second.example", 1}}), "first.example"},
      {"AAAA first, A second", queryFor({{"first.example", 28}, {"second.example", 1}}), "first.example"},
      {"MX first, A second", queryFor({{"first.example", 15}, {"second.example", 1}}), ""},
      {"QCLASS CH counts as IN", queryFor({{"chaos.example", 1}}, 3), "chaos.example"},
      {"root", queryFor({{"", 1}}), ""},
      {"two-letter name", queryFor({{"cn", 1}}), ""},
      {"three-letter name", queryFor({{"com", 1}}), "com"},
      {"ASCII letters lowered", queryFor({{"WwW.Example.COM", 1}}), "www.example.com"},
      {"other bytes kept", queryFor({{"\xC3\x84-Z_9.example", 1}}), "\xC3\x84-z_9.example"},
      {"no question", queryFor({}), ""},
      {"additional section does not decode", brokenAdditional.bytes, ""},
      {"three bytes", {1, 2, 3}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(questionHostName(c.query), c.expected) << c.what;
}

using GoDnsTest = testing::EmptyStateTest;

TEST_F(GoDnsTest, RefusedQueriesTouchNothing) {
  EXPECT_EQ(goDNS(queryFor({{"first.example", 15}})), "");
  EXPECT_EQ(goDNS(queryFor({{"cn", 1}})), "");
  EXPECT_EQ(goDNS(queryFor({{"cn", 28}})), "");
  goc([] { EXPECT_TRUE(HOST.empty()); });
}

TEST_F(GoDnsTest, KnownHostStartsNoDiscovery) {
  goc([] { sethost("seen.example").utime = 1234; });
  EXPECT_EQ(goDNS(queryFor({{"seen.example", 1}})), "seen.example");
  goc([] { EXPECT_EQ(HOST["seen.example"].utime, 1234); });
}

TEST_F(GoDnsTest, EachFamilyHasAFirstSightOfItsOwn) {
  // First sight starts a discovery that talks to the built-in resolvers.
  VR_REQUIRE_TEST_NAMESPACE();
  const std::int64_t before = timems();
  EXPECT_EQ(goDNS(queryFor({{"dual.example", 28}})), "dual.example");
  std::int64_t v4 = -1, v6 = -1;
  goc([&] {
    v4 = HOST["dual.example"].utime;
    v6 = HOST["dual.example"].utime6;
  });
  EXPECT_EQ(v4, 0);
  EXPECT_GE(v6, before);
  EXPECT_EQ(goDNS(queryFor({{"dual.example", 1}})), "dual.example");
  goc([&] {
    EXPECT_GE(HOST["dual.example"].utime, before);
    EXPECT_EQ(HOST["dual.example"].utime6, v6);  // the IPv4 first sight leaves the IPv6 one alone
  });
}

TEST_F(GoDnsTest, AFirstSightBeyondTheHostsAtWorkStartsNoDiscovery) {
  VR_REQUIRE_TEST_NAMESPACE();  // a discovery made anyway talks to the built-in resolvers
  HostWork busy;
  goc([&] {
    HOST.setCeilings(kHostCeiling, kAddressReferenceCeiling, hostsAtWork() + 1);
    sethost("busy.example");
    busy = workFor("busy.example");
  });
  EXPECT_EQ(goDNS(queryFor({{"new.example", 1}})), "new.example");
  goc([] {
    EXPECT_GT(HOST["new.example"].utime, 0);  // seen: its refresh discovers it
    EXPECT_TRUE(HOST["new.example"].work.expired());
  });
}

TEST_F(GoDnsTest, SpellingsOfOneHostShareOneFirstSight) {
  // First sight starts a discovery that talks to the built-in resolvers.
  VR_REQUIRE_TEST_NAMESPACE();
  const std::int64_t before = timems();
  EXPECT_EQ(goDNS(queryFor({{"new.example", 1}})), "new.example");
  std::int64_t firstSight = 0;
  goc([&] { firstSight = HOST["new.example"].utime; });
  EXPECT_GE(firstSight, before);
  for (const char* spelling : {"NEW.example", "nEw.ExAmPlE"}) EXPECT_EQ(goDNS(queryFor({{spelling, 1}})), "new.example");
  goc([&] {
    EXPECT_EQ(HOST["new.example"].utime, firstSight);
    EXPECT_EQ(HOST.size(), 1u);
  });
}

}  // namespace
}  // namespace vr
