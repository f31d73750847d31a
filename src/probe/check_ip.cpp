#include "probe/check_ip.h"

#include "platform/budget/flight_budgets.h"
#include "platform/os/runtime.h"
#include "probe/http_head.h"

namespace vr {

void probeIfDue(const std::string& host, const std::string& ip) {
  // With every probe's place taken the candidate is dropped before the
  // throttle, so that a later sighting may still probe it.
  auto slot = probeBudget().tryTake();
  if (!slot) return;
  if (takeProbeSlot(setips(ip), timems)) spawn(httpHead(host, ip, kConnectTimeoutMs, std::move(slot)));
}

void checkCandidate(const std::string& host, const std::string& ip) {
  if (passesCandidateFilter(ip)) {
    goc([&] { probeIfDue(host, ip); });
  } else if (auto v6 = ipv6Candidate(ip)) {
    goc([&] { probeIfDue(host, *v6); });
  }
}

asio::awaitable<void> checkIp(std::string host, std::string ip) {
  checkCandidate(host, ip);
  co_return;
}

}  // namespace vr
