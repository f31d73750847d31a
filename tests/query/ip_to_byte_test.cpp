#include "query/ip_to_byte.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

TEST(IpToByteTest, Table) {
  using B = std::array<std::uint8_t, 4>;
  struct Case {
    const char* ip;
    B expected;
  } cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}},
      {"198.51.100.250", {198, 51, 100, 250}},
      {"1.2.3", {0, 0, 0, 0}},
      {"1.2.3.4.5", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"256.1.2.3", {0, 1, 2, 3}},
      {"x.1..3", {0, 1, 0, 3}},
      {"+7.-1.1a.3", {7, 255, 0, 3}},
      {"99999999999.-99999999999.2147483647.-2147483648", {255, 0, 255, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipToByte(c.ip), c.expected) << c.ip;
}

}  // namespace
}  // namespace vr
