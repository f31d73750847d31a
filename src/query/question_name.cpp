#include "query/question_name.h"

#include "discovery/query_dns.h"
#include "platform/dns_message.h"
#include "state/state.h"

namespace vr {

void trimHostName(std::string& name) {
  if (name.front() == '.') name.erase(0, 1);
  if (name.back() == '.') name.pop_back();
}

std::string questionHostName(std::span<const std::uint8_t> buf) {
  const auto message = dns::Message::decode(buf);
  if (!message || message->questions().empty()) return "";
  const dns::Question& question = message->questions().front();
  if (question.type() != dns::kTypeA) return "";
  std::string host(question.name());
  if (host.size() < kShortestHostName) return "";
  trimHostName(host);
  if (host.size() < kShortestHostName) return "";
  return host;
}

std::string goDNS(std::span<const std::uint8_t> buf) {
  std::string host = questionHostName(buf);
  if (host.empty()) return host;
  goc([&] {
    HostInfo& info = sethost(host);
    if (info.utime <= 0) {
      info.utime = timems();
      queryDns(host, buf);
    }
  });
  return host;
}

}  // namespace vr
