#include "discovery/http_dns_text.h"

namespace vr {
namespace {

// RFC 3986: unreserved characters stand, every other byte is %XX, so no
// byte of a name can end the request line or start a header or parameter.
void appendQueryValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

std::string httpDnsRequest(std::string_view host, std::string_view ip, std::string_view dnshost,
                           net::IpFamily family) {
  std::string request = "GET /resolve?name=";
  appendQueryValue(request, host);
  request += family == net::IpFamily::v4 ? "&type=A&short=1&edns_client_subnet=" : "&type=AAAA&short=1&edns_client_subnet=";
  appendQueryValue(request, ip);
  request += " HTTP/1.1\r\nHost: ";
  request += dnshost;
  request += "\r\nConnection:keep-alive\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n";
  return request;
}

std::vector<std::string> httpDnsAnswerPieces(std::string_view answer) {
  static constexpr std::string_view kSeparator = "\r\n\r\n";
  const auto headEnd = answer.find(kSeparator);
  if (headEnd == std::string_view::npos) return {};
  auto body = answer.substr(headEnd + kSeparator.size());
  body = body.substr(0, body.find(kSeparator));
  std::string unquoted;
  for (const char c : body) {
    if (c != '"') unquoted.push_back(c);
  }
  if (unquoted.size() < 5) return {};
  const std::string_view inner = std::string_view(unquoted).substr(1, unquoted.size() - 2);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = inner.find(',', start);
    pieces.emplace_back(inner.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace vr
