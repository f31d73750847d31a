#include "query/fastest_address.h"

#include "platform/os/runtime.h"
#include "query/question_name.h"
#include "state/state.h"

#include <algorithm>
#include <limits>

namespace vr {
namespace {

// splitmix64: cheap to reseed, which happens before every draw.
std::uint64_t splitmix64(std::uint64_t state) {
  std::uint64_t z = state + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

int randomNum(std::int64_t seed) {
  constexpr std::uint64_t kValues = 19;
  constexpr std::uint64_t kUnbiased = std::numeric_limits<std::uint64_t>::max() -
                                      std::numeric_limits<std::uint64_t>::max() % kValues;
  std::uint64_t state = static_cast<std::uint64_t>(seed);
  std::uint64_t x;
  do {
    x = splitmix64(state);
    state = x;
  } while (x >= kUnbiased);
  return static_cast<int>(x % kValues) + 1;
}

std::string chooseAddress(std::vector<ipMs>& candidates, const Draw& draw) {
  std::sort(candidates.begin(), candidates.end(), [](const ipMs& a, const ipMs& b) { return a.ms < b.ms; });
  const ipMs& base = candidates.front();
  std::string choice = base.ip;
  for (const auto& candidate : candidates) {
    // Every element costs a draw, also those outside the window.
    const int drawn = draw();
    if (drawn > 10 || candidate.ip == choice) continue;
    if (candidate.ms < base.ms + kChoiceWindowMs) choice = candidate.ip;
  }
  return choice;
}

std::string getHost2Ipv4(std::string host) {
  if (host.size() < kShortestHostName) return "";
  trimHostName(host);

  std::string chosen;
  goc([&] { chosen = fastestAddressOf(host); });
  return chosen;
}

std::string fastestAddressOf(const std::string& trimmedHost, net::IpFamily family) {
  auto found = HOST.find(trimmedHost);
  if (found == HOST.end()) return "";
  std::vector<ipMs> candidates;
  for (const auto& [ip, measuredAt] : found->second.ips) {
    if (net::familyOf(ip) != family) continue;
    auto record = IPS.find(ip);
    if (record != IPS.end() && record->second.ms > 0) candidates.push_back(ipMs{ip, record->second.ms});
  }
  if (candidates.empty()) return "";
  return chooseAddress(candidates, [] { return randomNum(wallNs()); });
}

}  // namespace vr
