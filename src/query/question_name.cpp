#include "query/question_name.h"

#include "discovery/query_dns.h"
#include "dns/dns_message.h"
#include "dns/name_case.h"
#include "state/state.h"

namespace vr {

void trimHostName(std::string& name) {
  if (name.front() == '.') name.erase(0, 1);
  if (name.back() == '.') name.pop_back();
}

std::string questionHostName(std::span<const std::uint8_t> buf) { return questionHostName(dns::Message::decode(buf)); }

std::optional<net::IpFamily> askedFamily(const std::optional<dns::Message>& message) {
  if (!message || message->questions().empty()) return std::nullopt;
  switch (message->questions().front().type()) {
    case dns::kTypeA:
      return net::IpFamily::v4;
    case dns::kTypeAaaa:
      return net::IpFamily::v6;
    default:
      return std::nullopt;
  }
}

std::string questionHostName(const std::optional<dns::Message>& message) {
  if (!askedFamily(message)) return "";
  std::string host(message->questions().front().name());
  if (host.size() < kShortestHostName) return "";
  trimHostName(host);
  if (host.size() < kShortestHostName) return "";
  dns::lowerAsciiCase(host);
  return host;
}

std::string goDNS(std::span<const std::uint8_t> buf) { return goDNS(buf, dns::Message::decode(buf)); }

std::string goDNS(std::span<const std::uint8_t> buf, const std::optional<dns::Message>& decoded) {
  std::string host = questionHostName(decoded);
  if (host.empty()) return host;
  const net::IpFamily family = *askedFamily(decoded);
  goc([&] {
    HostInfo& info = HOST.asked(host);
    std::int64_t& utime = family == net::IpFamily::v4 ? info.utime : info.utime6;
    if (utime <= 0) {
      // With kHostsAtWork other hosts at work the host is not discovered now,
      // as a discovery past the queue's bound; its refresh discovers it.
      utime = timems();
      if (HostWork work = workFor(host)) queryDns(std::move(work), buf, family);
    }
  });
  return host;
}

}  // namespace vr
