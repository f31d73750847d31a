#pragma once

// The candidate filter and the probe throttle: every address learnt for a
// host passes here before it is measured.

#include "probe/candidate_filter.h"
#include "state/state.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

inline constexpr std::int64_t kProbeThrottleMs = 120'000;
inline constexpr std::int64_t kConnectTimeoutMs = 1'000;
// Candidates that wait for a place in the probe budget: a burst of first
// sights hands the probes far more at once than they have places (an HTTP
// DNS service answers each client subnet with addresses of its own). Beyond
// them a candidate is left unthrottled, for a later sighting.
inline constexpr std::size_t kWaitingProbes = 256 * 16;

// Whether an address last probed or measured at v.utime may be probed at `now`.
inline bool probeDue(const IpInfo& v, std::int64_t now) { return v.utime + kProbeThrottleMs < now; }

// Whether a probe of the address has started (or waits for its place) and
// not ended, without a measurement yet.
inline bool probeUnderWay(const IpInfo& v) { return v.ms == 0 && v.probedUtime < v.utime; }

// Under goc: true when the address may be probed now, and then its probe
// clock is restarted. `clock` is read once for the test and once for the
// stamp.
template <class Clock>
bool takeProbeSlot(IpInfo& v, Clock&& clock) {
  if (!probeDue(v, clock())) return false;
  v.utime = clock();
  return true;
}

// What became of a candidate handed to the throttle.
enum class Handed : std::uint8_t {
  probing,    // its probe began, or waits for a place in the probe budget
  shared,     // a recent measurement of the address serves the host
  joined,     // a probe of the address is under way (for whichever host) and measures it for this host too
  throttled,  // probed within kProbeThrottleMs without a measurement
  dropped,    // every place taken and the waiting candidates at their bound, the address table full,
              // or kHostsAtWork other hosts at work already
};
// Whether a probe measures the candidate for its host (or already has).
inline bool probed(Handed handed) { return handed != Handed::throttled && handed != Handed::dropped; }

// Under goc, for an address that passed the candidate filter: starts
// httpHead(host, ip, kConnectTimeoutMs), holding the host's mark of work,
// unless the address was probed or measured within kProbeThrottleMs or is
// new with the address table full (kAddressCeiling); with every probe's
// place taken the probe waits for one, oldest first. An address measured
// recently, or whose probe is under way, joins the host's addresses at once,
// so that the one measurement serves every host that it is a candidate of.
// It never waits: the probe is a task of its own.
Handed probeIfDue(const std::string& host, const std::string& ip);

// Under goc: probeIfDue for each of `candidates` (admitted already), in
// order; what became of each is appended to `handed` when it is given.
void probeEach(const std::string& host, std::span<const std::string> candidates, std::vector<Handed>* handed);

// Probes waiting for a place now.
std::size_t waitingProbes();

// A task of its own: filters `ip` (an IPv6 address goes on in canonical
// text), then hands it to probeIfDue.
asio::awaitable<void> checkIp(std::string host, std::string ip);

}  // namespace vr
