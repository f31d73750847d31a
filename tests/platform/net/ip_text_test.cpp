#include "platform/net/ip_text.h"

#include <gtest/gtest.h>

namespace vr::net {
namespace {

TEST(IpTextTest, AcceptsStrictTextFormsOnly) {
  enum Kind { kRefused, kV4, kV6, kMapped };
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"1.2.3.4", kV4},          {"0.0.0.0", kV4},         {"255.255.255.255", kV4},
      {"010.1.2.3", kRefused},   {"1.2.3.04", kRefused},   {" 1.2.3.4", kRefused},
      {"1.2.3.4 ", kRefused},    {"1.2.3.4.5", kRefused},  {"1.2.3", kRefused},
      {"1..2.3", kRefused},      {"256.1.1.1", kRefused},  {"1.2.3.4.", kRefused},
      {"1234.1.1.1", kRefused},  {"+1.2.3.4", kRefused},   {"", kRefused},
      {"::1", kV6},              {"::", kV6},              {"1::", kV6},
      {"2001:db8::8:800:200c:417a", kV6},                  {"FF01:0:0:0:0:0:0:101", kV6},
      {"1:2:3:4:5:6:7::", kV6},  {"::2:3:4:5:6:7:8", kV6}, {"::13.1.68.3", kV6},
      {"::ffff:1.2.3.4", kMapped},                         {"0:0:0:0:0:FFFF:129.144.52.38", kMapped},
      {"::ffff:102:304", kMapped},
      {"1:2:3:4:5:6:7:8:9", kRefused},                     {"1:2:3:4:5:6:7:8::", kRefused},
      {"1::2::3", kRefused},     {":::", kRefused},        {":1::", kRefused},
      {"1:", kRefused},          {"12345::", kRefused},    {"fe80::1%eth0", kRefused},
      {"::ffff:01.2.3.4", kRefused},                       {"::1.2.3.4:5", kRefused},
      {"1:2:3:4:5:6:7:1.2.3.4", kRefused},                 {"g::", kRefused},
  };
  for (const auto& c : cases) {
    const auto parsed = parseIpText(c.text);
    ASSERT_EQ(parsed.has_value(), c.kind != kRefused) << '"' << c.text << '"';
    if (!parsed) continue;
    EXPECT_EQ(parsed->is_v4(), c.kind == kV4) << c.text;
    EXPECT_EQ(isIpv4(*parsed), c.kind == kV4 || c.kind == kMapped) << c.text;
  }
}

TEST(IpTextTest, GivesTheAddressSpelled) {
  EXPECT_EQ(parseIpText("198.51.100.7")->to_v4(), asio::ip::make_address_v4("198.51.100.7"));
  EXPECT_EQ(parseIpText("2001:db8::8:800:200c:417a")->to_v6(),
            asio::ip::make_address_v6("2001:db8:0:0:8:800:200c:417a"));
  EXPECT_EQ(parseIpText("::ffff:1.2.3.4")->to_v6(), asio::ip::make_address_v6("::ffff:102:304"));
}

TEST(IpTextTest, WritesFourBytesAsTheyAreReadBack) {
  const std::array<std::uint8_t, 4> cases[] = {
      {0, 0, 0, 0}, {255, 255, 255, 255}, {10, 0, 0, 1}, {1, 20, 100, 9}, {198, 18, 0, 1}, {99, 100, 101, 200}};
  for (const auto& bytes : cases) {
    const std::string text = ipv4Text(bytes);
    const auto parsed = parseIpText(text);
    ASSERT_TRUE(parsed && parsed->is_v4()) << text;
    EXPECT_EQ(parsed->to_v4().to_bytes(), bytes) << text;
  }
  EXPECT_EQ(ipv4Text({1, 20, 100, 9}), "1.20.100.9");
}

}  // namespace
}  // namespace vr::net
