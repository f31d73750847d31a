#include "query/query_log.h"

#include "platform/bytes.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

Bytes queryFor(Bytes name, std::uint16_t type, std::uint8_t questions = 1) {
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0, questions, 0, 0, 0, 0, 0, 0};
  q.insert(q.end(), name.begin(), name.end());
  q.push_back(static_cast<std::uint8_t>(type >> 8));
  q.push_back(static_cast<std::uint8_t>(type & 0xFF));
  q.push_back(0);
  q.push_back(1);
  return q;
}

TEST(QueryLogTest, QuestionTypes) {
  const Bytes cdn = {3, 'c', 'd', 'n', 4, 't', 'e', 's', 't', 0};
  Bytes cut = queryFor(cdn, 28);
  cut.resize(cut.size() - 3);
  struct Case {
    const char* what;
    Bytes query;
    const char* expected;
  } cases[] = {
      {"A", queryFor(cdn, 1), "A"},
      {"AAAA", queryFor(cdn, 28), "AAAA"},
      {"HTTPS", queryFor(cdn, 65), "HTTPS"},
      {"a type without a name", queryFor(cdn, 99), "99"},
      {"the root", queryFor({0}, 2), "NS"},
      {"a name that points", queryFor({0xC0, 12}, 12), "PTR"},
      {"no question", queryFor(cdn, 1, 0), "none"},
      {"cut in the type", cut, "undecodable"},
      {"shorter than a header", Bytes{1, 2, 3}, "undecodable"},
      {"a label past the end", queryFor({60, 'a'}, 1), "undecodable"},
  };
  for (const auto& c : cases) EXPECT_EQ(questionType(c.query), c.expected) << c.what;
}

}  // namespace
}  // namespace vr
