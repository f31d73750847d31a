#include "probe/check_ip.h"

#include "probe/http_head.h"
#include "tasks/flight_budgets.h"
#include "tasks/threads.h"
#include "tasks/waiting_budget.h"

namespace vr {
namespace {

// A probe, and the host's mark of work that it holds from its sighting on:
// the host is not evicted while the probe waits for a place or runs.
struct PendingProbe {
  std::string host;
  std::string ip;
  HostWork work;
};

void startProbe(Budget::Slot place, PendingProbe probe) {
  spawn(httpHead(std::move(probe.host), std::move(probe.ip), kConnectTimeoutMs, std::move(place),
                 std::move(probe.work)));
}

// A candidate that finds every probe's place taken waits for one: the
// source that gave it may never give it again (the system resolver is asked
// once per discovery, last, just as the burst of the other sources' answers
// holds the places).
WaitingBudget<PendingProbe>& probes() {
  static WaitingBudget<PendingProbe> budget(probeBudget(), kWaitingProbes, startProbe);
  return budget;
}

}  // namespace

Handed probeIfDue(const std::string& host, const std::string& ip) {
  const std::int64_t now = timems();
  if (auto known = IPS.find(ip); known != IPS.end() && !probeDue(known->second, now)) {
    // A probe of the address, made for whichever host, measures it for this
    // host as well: names that share addresses share measurements. Filed
    // under the host before the measurement exists, the address counts for
    // the host's choice once it does.
    const IpInfo& v = known->second;
    if (v.ms == 0 && !probeUnderWay(v)) return Handed::throttled;
    sethost(host).ips[ip] = now;
    return v.ms > 0 ? Handed::shared : Handed::joined;
  }
  // With the address table full a new candidate is not probed; a later
  // sighting may still probe it.
  if (IPS.size() >= kAddressCeiling && !IPS.contains(ip)) return Handed::dropped;
  IpInfo& v = setips(ip);
  const std::int64_t before = v.utime;
  if (!takeProbeSlot(v, timems)) return Handed::throttled;
  HostWork work = workFor(host);
  if (!work || !probes().offer({host, ip, std::move(work)})) {
    // Not probed: a later sighting may still probe it.
    v.utime = before;
    return Handed::dropped;
  }
  return Handed::probing;
}

void probeEach(const std::string& host, std::span<const std::string> candidates, std::vector<Handed>* handed) {
  for (const auto& candidate : candidates) {
    const Handed what = probeIfDue(host, candidate);
    if (handed) handed->push_back(what);
  }
}

std::size_t waitingProbes() { return probes().waiting(); }

asio::awaitable<void> checkIp(std::string host, std::string ip) {
  if (const auto candidate = admittedCandidate(ip)) goc([&] { probeIfDue(host, *candidate); });
  co_return;
}

}  // namespace vr
