#pragma once

// The serving process's memory: hosts, addresses and the reply queue, all
// guarded by one mutex. The host table has a ceiling, so that no sequence of
// names fills the router's memory: past it, the hosts least recently asked
// for go, each with the address records that no other host refers to.

#include "platform/bytes.h"

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vr {

// Hosts kept at most, and address references (the keys of every host's
// address maps) in all, chosen from the router's memory: the serving process
// stays within 16 MB under a flood of new names even when every reference is
// an address of its own (the heaviest table, about 3.5 MB of its own), and a
// home network's few thousand names of a serving period, with a few
// addresses each, fit. bench/README.md ("Host table") has what a host and a
// reference cost. Past either ceiling the hosts least recently asked for go.
inline constexpr std::size_t kHostCeiling = 8'192;
inline constexpr std::size_t kAddressReferenceCeiling = 8'192;
// Address records kept at most, those of no host (a candidate whose probe
// measured nothing) included: a new candidate beyond it is not probed.
inline constexpr std::size_t kAddressCeiling = kAddressReferenceCeiling + 4'096;
// What one host keeps at most: measured addresses, and upstream addresses of
// each family.
inline constexpr std::size_t kMeasuredPerHost = 16;
inline constexpr std::size_t kUpstreamPerHost = 8;
// Hosts with work running for them at once, at most. They are never evicted,
// so they are what the table may hold past its ceilings: beyond this bound a
// host's new discovery or probe is not made, as one that finds no room to
// wait. The queues of waiting work are bounded in items, not hosts: a flood
// that keeps them full spreads them over thousands of hosts, each keeping
// its addresses (about 85 000 references at once without this bound). A home
// network's discoveries of one moment are a few dozen.
inline constexpr std::size_t kHostsAtWork = 256;

// An address record that no host refers to (a candidate whose probe measured
// nothing, or one whose hosts went) is kept this long after its latest probe
// start or measurement, the probe throttle's interval, and no longer.
inline constexpr std::int64_t kUnreferencedAddressMs = 120'000;

// Held by every task that works for a host (its discovery's lookups, its
// probes), and the host's name for them: while one is held the host is not
// evicted, so that what the work finds lands in the host that asked for it.
using HostWork = std::shared_ptr<const std::string>;
// Hosts whose mark of work is held now, a host that left the table since
// included until its work ends; safe from any thread.
std::size_t hostsAtWork();

// Under goc: one more reference on the address / one fewer. With its last
// reference the address's record in IPS goes too, once its probe throttle
// is over (else the sweep removes it then).
void holdAddress(const std::string& ip);
void releaseAddress(const std::string& ip);
// Under goc: the keys of hosts' address maps that name the address.
std::size_t addressReferences(const std::string& ip);
// Under goc: the address's latency as measured (IPS[ip].ms), 0 for none.
std::int64_t measuredMs(const std::string& ip);

// A host's map keyed by address text. Each key holds a reference on the
// address, given back when the key leaves (or the host goes), and
// the map keeps at most kCap keys: a new key beyond them replaces the one
// with the smallest value, or is refused by emplace and by a whole
// assignment. Only under goc. With kByLatency (the measured addresses,
// valued by the time of their measurement) the one replaced is the oldest
// of those without a measurement (a probe under way filed them for the
// host), else the slowest, never the fastest of its family: a flood of
// far candidates leaves the host's best addresses of both families, which
// the choice and the dual-stack choice read.
template <class Value, std::size_t kCap, bool kByLatency = false>
class AddressMap {
 public:
  using Map = std::unordered_map<std::string, Value>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  AddressMap() = default;
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;
  ~AddressMap() { clear(); }

  // Replaces the whole map: the first kCap of `addresses` are kept. The new
  // keys are held before the old ones are let go, so that an address in both
  // keeps its record (and its probe throttle).
  AddressMap& operator=(Map addresses) {
    Map kept;
    while (!addresses.empty() && kept.size() < kCap) {
      auto node = addresses.extract(addresses.begin());
      holdAddress(node.key());
      kept.insert(std::move(node));
    }
    clear();
    map_ = std::move(kept);
    return *this;
  }

  Value& operator[](const std::string& ip) {
    if (auto found = map_.find(ip); found != map_.end()) return found->second;
    if (map_.size() >= kCap) erase(replaced());
    holdAddress(ip);
    return map_[ip];
  }

  std::pair<iterator, bool> emplace(const std::string& ip, Value value) {
    if (auto found = map_.find(ip); found != map_.end()) return {found, false};
    if (map_.size() >= kCap) return {map_.end(), false};
    holdAddress(ip);
    return map_.emplace(ip, std::move(value));
  }

  iterator erase(const_iterator at) {
    releaseAddress(at->first);
    return map_.erase(at);
  }
  void clear() {
    for (const auto& entry : map_) releaseAddress(entry.first);
    map_.clear();
  }

  iterator find(const std::string& ip) { return map_.find(ip); }
  const_iterator find(const std::string& ip) const { return map_.find(ip); }
  std::size_t count(const std::string& ip) const { return map_.count(ip); }
  bool contains(const std::string& ip) const { return map_.contains(ip); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  operator const Map&() const { return map_; }

  template <class Pred>
  friend std::size_t erase_if(AddressMap& map, Pred pred) {
    std::size_t erased = 0;
    for (auto it = map.map_.begin(); it != map.map_.end();) {
      if (pred(*it)) {
        it = map.erase(it);
        ++erased;
      } else {
        ++it;
      }
    }
    return erased;
  }

 private:
  const_iterator replaced() const {
    if constexpr (kByLatency) {
      return slowest();
    } else {
      return smallest();
    }
  }
  const_iterator smallest() const {
    auto least = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->second < least->second) least = it;
    }
    return least;
  }
  // Unmeasured first, the oldest of them; then the slowest measured one
  // whose family has a faster measured one (the slowest at all when none has).
  const_iterator slowest() const {
    std::int64_t fastest[2] = {0, 0};
    for (const auto& [ip, at] : map_) {
      const std::int64_t ms = measuredMs(ip);
      std::int64_t& best = fastest[ip.find(':') != std::string::npos];
      if (ms > 0 && (best == 0 || ms < best)) best = ms;
    }
    auto worst = map_.end();
    std::int64_t worstMs = 0;
    bool worstIsBest = true;
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      std::int64_t ms = measuredMs(it->first);
      if (ms == 0) ms = std::numeric_limits<std::int64_t>::max();
      const bool isBest = ms == fastest[it->first.find(':') != std::string::npos];
      const bool worse = worst == map_.end() || (worstIsBest && !isBest) ||
                         (worstIsBest == isBest && (ms > worstMs || (ms == worstMs && it->second < worst->second)));
      if (worse) {
        worst = it;
        worstMs = ms;
        worstIsBest = isBest;
      }
    }
    return worst;
  }
  Map map_;
};

struct HostInfo;

// A host's place in the table's order of asking. Copying a HostInfo's
// fields never moves it in that order.
struct Recency {
  Recency() = default;
  Recency(const Recency&) {}
  Recency& operator=(const Recency&) { return *this; }
  HostInfo* older = nullptr;
  HostInfo* newer = nullptr;
  const std::string* name = nullptr;  // the host's key in the table
};

struct HostInfo {
  // address -> time of its latest positive measurement for this host
  AddressMap<std::int64_t, kMeasuredPerHost, true> ips;
  // time of the first discovery or latest refresh; 0 until then
  std::int64_t utime = 0;
  // the addresses a resolver gave for the host; only ever replaced whole
  AddressMap<std::string, kUpstreamPerHost> ysip;
  // the IPv6 addresses a resolver gave for the host (AAAA answers, the
  // system resolver), in canonical text; only ever replaced whole
  AddressMap<std::string, kUpstreamPerHost> ysip6;
  // time of the first IPv6 discovery or latest IPv6 refresh; 0 until then
  std::int64_t utime6 = 0;
  // the mark of the work running for the host, if any (see HostWork)
  std::weak_ptr<const std::string> work;
  Recency recency;
};

struct IpInfo {
  std::int64_t tcpMs = 0;
  std::int64_t httpMs = 0;  // no probe writes it; kept as the first choice of setMs
  std::int64_t pingMs = 0;
  std::int64_t ms = 0;
  std::int64_t utime = 0;
  // when the latest probe of the address ended, whether it measured or not; 0 while none has
  std::int64_t probedUtime = 0;
};

// The host table: a hash map from host name to HostInfo that also keeps its
// hosts in the order in which they were last asked for, so that the least
// recently asked is found at once. Only under goc.
class HostTable {
 public:
  using Map = std::unordered_map<std::string, HostInfo>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  HostTable() = default;
  ~HostTable() { clear(); }
  HostTable(const HostTable&) = delete;
  HostTable& operator=(const HostTable&) = delete;

  // Find-or-create; a new host is the most recently asked.
  HostInfo& operator[](const std::string& host);
  // The host asked for by a client: found or created, made the most recently
  // asked, then hosts past the ceilings go, the least recently asked first
  // but never one with work running (at most a few per call).
  HostInfo& asked(const std::string& host);

  iterator erase(const_iterator at);
  std::size_t erase(const std::string& host);
  void clear();

  iterator find(const std::string& host) { return map_.find(host); }
  const_iterator find(const std::string& host) const { return map_.find(host); }
  std::size_t count(const std::string& host) const { return map_.count(host); }
  bool contains(const std::string& host) const { return map_.contains(host); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  // Host names from the least to the most recently asked; for tests.
  std::vector<std::string> byRecency() const;
  // Every host's address keys in all.
  std::size_t references() const { return references_; }
  void countReferences(std::ptrdiff_t delta) { references_ += static_cast<std::size_t>(delta); }
  // The ceilings; tests make them small.
  void setCeilings(std::size_t hosts, std::size_t references, std::size_t hostsAtWork = kHostsAtWork);
  std::size_t workCeiling() const { return workCeiling_; }

 private:
  void link(HostInfo& info);
  void unlink(HostInfo& info);
  void evictPastCeilings(const HostInfo& asked);

  Map map_;
  HostInfo* newest_ = nullptr;
  HostInfo* oldest_ = nullptr;
  std::size_t references_ = 0;
  std::size_t hostCeiling_ = kHostCeiling;
  std::size_t referenceCeiling_ = kAddressReferenceCeiling;
  std::size_t workCeiling_ = kHostsAtWork;
};

struct DNSADDR {
  SharedBytes buf;
  asio::ip::udp::endpoint addr;
};

// IPS is defined before HOST: the hosts' address maps give their references
// back when HOST is destroyed.
extern std::unordered_map<std::string, IpInfo> IPS;
extern HostTable HOST;
extern std::vector<DNSADDR> DNSREQ;
extern std::mutex lock;

// Runs `fun` holding `lock`. `fun` must not call goc itself.
template <class Fun>
void goc(Fun&& fun) {
  std::lock_guard<std::mutex> held(lock);
  fun();
}

// Appends `reply` to DNSREQ under the lock, for the service loop's flush;
// once the service has said how (sendQueuedAtOnce), sends it at once
// instead, without the lock.
void queueReply(DNSADDR reply);
// `send` sends every entry of `leaving`, oldest first. It runs outside the
// lock, so that relay loops on other processors are not held up by the
// sends. Until this is called, replies wait in the queue for the service
// loop's flush, which sends what was queued before as well.
void sendQueuedAtOnce(void (*send)(const std::vector<DNSADDR>& leaving));

// Wall clock in milliseconds since the Unix epoch.
std::int64_t timems();
std::int64_t timemsFromNs(std::int64_t nanoseconds);

// Find-or-create; only under goc.
HostInfo& sethost(const std::string& host);
IpInfo& setips(const std::string& ip);
// Under goc: the mark of work for `host`, shared with the work running for
// it already; a host not in the table is not created, and its work marks
// nothing. Nothing when the host has none yet and kHostsAtWork hosts have
// theirs: the work is not started.
HostWork workFor(const std::string& host);

// v.ms = the first positive of httpMs, tcpMs, pingMs, else 0; only under goc.
void setMs(IpInfo& v);

}  // namespace vr
