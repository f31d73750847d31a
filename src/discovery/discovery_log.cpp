#include "discovery/discovery_log.h"

#include "discovery/unpack_dns_message.h"
#include "probe/candidate_filter.h"

namespace vr {
namespace {

std::string counts(const char* kind, unsigned answered, unsigned made) {
  return std::string(kind) + "=" + std::to_string(answered) + "/" + std::to_string(made);
}

}  // namespace

DiscoveryTally::DiscoveryTally(std::string host) : host_(std::move(host)) {}

DiscoveryTally::~DiscoveryTally() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_).count();
  auto kind = [this](const char* name, Lookup which) {
    const auto i = static_cast<std::size_t>(which);
    return counts(name, answered_[i].load(), made_[i].load());
  };
  VR_DEBUG("discovery", "host=" + host_, kind("tcp", Lookup::tcp), kind("http", Lookup::http),
           kind("system", Lookup::system), "candidates=" + std::to_string(candidates_.size()),
           "took=" + std::to_string(ms) + "ms");
}

void DiscoveryTally::made(Lookup kind) { made_[static_cast<std::size_t>(kind)].fetch_add(1); }

void DiscoveryTally::answered(Lookup kind, std::span<const std::string> addresses) {
  answered_[static_cast<std::size_t>(kind)].fetch_add(1);
  const std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& address : addresses) {
    if (passesCandidateFilter(address)) candidates_.insert(address);
  }
}

void DiscoveryTally::answeredReply(Lookup kind, std::span<const std::uint8_t> reply) {
  const auto addresses = answerAddresses(reply);
  answered(kind, addresses ? std::span<const std::string>(*addresses) : std::span<const std::string>());
}

}  // namespace vr
