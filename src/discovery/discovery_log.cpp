#include "discovery/discovery_log.h"

#include "discovery/unpack_dns_message.h"
#include "probe/candidate_filter.h"

#include <algorithm>

namespace vr {

DiscoveryTally::DiscoveryTally(std::string host) : host_(std::move(host)) {}

DiscoveryTally::~DiscoveryTally() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_).count();
  debug::Line line("discovery");
  line.pair("host", host_);
  // answered/made, per kind
  for (const auto [name, which] : {std::pair{"tcp", Lookup::tcp}, {"http", Lookup::http}, {"system", Lookup::system}}) {
    const auto i = static_cast<std::size_t>(which);
    line.pair(name, std::to_string(answered_[i].load()) + "/" + std::to_string(made_[i].load()));
  }
  line.pair("candidates", static_cast<std::int64_t>(candidates_.size())).ms("took", ms);
  VR_DEBUG_SEND(line);
}

void DiscoveryTally::made(Lookup kind) { made_[static_cast<std::size_t>(kind)].fetch_add(1); }

void DiscoveryTally::answered(Lookup kind, std::span<const std::string> addresses) {
  answered_[static_cast<std::size_t>(kind)].fetch_add(1);
  const std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& address : addresses) {
    if (!passesCandidateFilter(address)) continue;
    if (std::find(candidates_.begin(), candidates_.end(), address) == candidates_.end()) candidates_.push_back(address);
  }
}

void DiscoveryTally::answeredReply(Lookup kind, std::span<const std::uint8_t> reply) {
  const auto addresses = answerAddresses(reply);
  answered(kind, addresses ? std::span<const std::string>(*addresses) : std::span<const std::string>());
}

}  // namespace vr
