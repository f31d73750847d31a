#include "discovery/http_dns_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr {
namespace {

const std::string kTail = "\r\nConnection:keep-alive\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n";

TEST(HttpDnsRequest, PlainNamesAndAddressesGoOutAsTheyAre) {
  EXPECT_EQ(httpDnsRequest("www.shop-1.example", "202.106.84.253", "223.6.6.6"),
            "GET /resolve?name=www.shop-1.example&type=A&short=1&edns_client_subnet=202.106.84.253 HTTP/1.1\r\n"
            "Host: 223.6.6.6" + kTail);
  // Without a subnet the parameter stays, with an empty value.
  EXPECT_EQ(httpDnsRequest("a.example", "", "dns.alidns.com"),
            "GET /resolve?name=a.example&type=A&short=1&edns_client_subnet= HTTP/1.1\r\nHost: dns.alidns.com" + kTail);
  // The IPv6 form differs in the type alone.
  EXPECT_EQ(httpDnsRequest("a.example", "202.106.84.253", "223.6.6.6", net::IpFamily::v6),
            "GET /resolve?name=a.example&type=AAAA&short=1&edns_client_subnet=202.106.84.253 HTTP/1.1\r\n"
            "Host: 223.6.6.6" + kTail);
}

TEST(HttpDnsRequest, HostileNamesCannotAddLinesHeadersOrParameters) {
  struct Case {
    std::string host, encoded;
  };
  const std::vector<Case> cases = {
      {"a b.example", "a%20b.example"},
      {"x\r\nHost: evil", "x%0D%0AHost%3A%20evil"},
      {"x&type=AAAA", "x%26type%3DAAAA"},
      {"x#y?z/%", "x%23y%3Fz%2F%25"},
      {std::string("n\0\x7f\xff_~", 6), "n%00%7F%FF_~"},
  };
  for (const auto& c : cases) {
    const std::string request = httpDnsRequest(c.host, "", "223.6.6.6");
    EXPECT_EQ(request, "GET /resolve?name=" + c.encoded + "&type=A&short=1&edns_client_subnet= HTTP/1.1\r\nHost: 223.6.6.6" + kTail)
        << c.encoded;
    // One request line and five header lines, whatever the name held.
    std::size_t lineEnds = 0;
    for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at + 2)) ++lineEnds;
    EXPECT_EQ(lineEnds, 7u) << c.encoded;
    EXPECT_EQ(request.find('\n'), request.find("\r\n") + 1) << c.encoded;
  }
  EXPECT_EQ(httpDnsRequest("a", "1.2.3.4&x=y", "h").substr(0, 64),
            "GET /resolve?name=a&type=A&short=1&edns_client_subnet=1.2.3.4%26");
}

TEST(HttpDnsAnswerPieces, ReadsTheBodyAsItFindsIt) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"two addresses", head + R"(["198.51.100.1","203.0.113.2"])", {"198.51.100.1", "203.0.113.2"}},
      {"one address", head + R"(["198.51.100.1"])", {"198.51.100.1"}},
      {"blank after the comma", head + R"(["198.51.100.1", "203.0.113.2"])", {"198.51.100.1", " 203.0.113.2"}},
      {"line end after the body", head + "[\"198.51.100.1\",\"203.0.113.2\"]\n", {"198.51.100.1", "203.0.113.2]"}},
      {"empty array", head + "[]", {}},
      {"empty array with a line end", head + "[]\r\n", {}},
      {"no separator", "HTTP/1.1 200 OK\r\n[\"198.51.100.1\"]", {}},
      {"error status, same shape", "HTTP/1.1 500 Oops\r\n\r\n[\"1.2.3.4\",\"\"]", {"1.2.3.4", ""}},
      {"a second separator ends the body", head + "[\"198.51.100.1\"]\r\n\r\ntrailer", {"198.51.100.1"}},
      {"cut by the first read", head + R"(["198.51.100.1","203.0.11)", {"198.51.100.1", "203.0.1"}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1e\r\n[\"198.51.100.1\",\"203.0.113.2\"]\r\n0\r\n\r\n",
       {"e\r\n[198.51.100.1", "203.0.113.2]\r\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDnsAnswerPieces(c.answer), c.pieces) << c.what;
}

}  // namespace
}  // namespace vr
