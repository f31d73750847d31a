#include "state/state.h"

#include "platform/os/runtime.h"

#include <atomic>

namespace vr {

std::unordered_map<std::string, IpInfo> IPS;
namespace {
// address -> the keys of hosts' address maps that name it; apart from IPS,
// whose records come and go with probes and look-ups of their own. (The
// map's type is that of HostInfo::ips: one instantiation fewer in the
// router's executable.)
std::unordered_map<std::string, std::int64_t> references;
}  // namespace
HostTable HOST;
std::vector<DNSADDR> DNSREQ;
std::mutex lock;

namespace {
using Sender = void (*)(const std::vector<DNSADDR>&);
std::atomic<Sender> queuedSender{nullptr};

// Hosts looked at past the ceilings per asking: each goes or, when work
// runs for it, becomes the most recent; so a query never pays for more.
constexpr int kEvictionSteps = 8;

// Counted from the mark's making to the end of its last holder, which may
// be on any thread, outside the lock.
std::atomic<std::size_t> marksHeld{0};

struct Mark {
  explicit Mark(const std::string& host) : name(host) { marksHeld.fetch_add(1, std::memory_order_relaxed); }
  ~Mark() { marksHeld.fetch_sub(1, std::memory_order_relaxed); }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
  const std::string name;
};
}  // namespace

std::size_t hostsAtWork() { return marksHeld.load(std::memory_order_relaxed); }

void holdAddress(const std::string& ip) {
  ++references[ip];
  HOST.countReferences(1);
}

void releaseAddress(const std::string& ip) {
  HOST.countReferences(-1);
  const auto found = references.find(ip);
  if (found == references.end()) return;
  if (--found->second != 0) return;
  references.erase(found);
  // A record still within its probe throttle keeps it: the address was
  // probed for another host a moment ago, or is being probed now.
  const auto record = IPS.find(ip);
  if (record != IPS.end() && record->second.utime + kUnreferencedAddressMs < timems()) IPS.erase(record);
}

std::int64_t measuredMs(const std::string& ip) {
  const auto record = IPS.find(ip);
  return record == IPS.end() ? 0 : record->second.ms;
}

std::size_t addressReferences(const std::string& ip) {
  const auto found = references.find(ip);
  return found == references.end() ? 0 : static_cast<std::size_t>(found->second);
}

void HostTable::link(HostInfo& info) {
  info.recency.older = newest_;
  info.recency.newer = nullptr;
  if (newest_ != nullptr) newest_->recency.newer = &info;
  newest_ = &info;
  if (oldest_ == nullptr) oldest_ = &info;
}

void HostTable::unlink(HostInfo& info) {
  Recency& r = info.recency;
  (r.older != nullptr ? r.older->recency.newer : oldest_) = r.newer;
  (r.newer != nullptr ? r.newer->recency.older : newest_) = r.older;
  r.older = r.newer = nullptr;
}

HostInfo& HostTable::operator[](const std::string& host) {
  auto [it, created] = map_.try_emplace(host);
  if (created) {
    it->second.recency.name = &it->first;
    link(it->second);
  }
  return it->second;
}

HostInfo& HostTable::asked(const std::string& host) {
  auto [it, created] = map_.try_emplace(host);
  HostInfo& info = it->second;
  if (created) {
    info.recency.name = &it->first;
  } else {
    unlink(info);
  }
  link(info);
  evictPastCeilings(info);
  return info;
}

void HostTable::evictPastCeilings(const HostInfo& asked) {
  for (int step = 0; step < kEvictionSteps; ++step) {
    if (map_.size() <= hostCeiling_ && references_ <= referenceCeiling_) return;
    HostInfo* oldest = oldest_;
    if (oldest == &asked) return;
    unlink(*oldest);
    if (!oldest->work.expired()) {
      link(*oldest);
      continue;
    }
    map_.erase(map_.find(*oldest->recency.name));
  }
}

HostTable::iterator HostTable::erase(const_iterator at) {
  unlink(const_cast<HostInfo&>(at->second));
  return map_.erase(at);
}

std::size_t HostTable::erase(const std::string& host) {
  const auto found = map_.find(host);
  if (found == map_.end()) return 0;
  erase(found);
  return 1;
}

void HostTable::clear() {
  map_.clear();
  newest_ = oldest_ = nullptr;
}

std::vector<std::string> HostTable::byRecency() const {
  std::vector<std::string> names;
  for (const HostInfo* at = oldest_; at != nullptr; at = at->recency.newer) names.push_back(*at->recency.name);
  return names;
}

void HostTable::setCeilings(std::size_t hosts, std::size_t references, std::size_t hostsAtWork) {
  hostCeiling_ = hosts;
  referenceCeiling_ = references;
  workCeiling_ = hostsAtWork;
}

void queueReply(DNSADDR reply) {
  const Sender send = queuedSender.load(std::memory_order_acquire);
  if (send == nullptr) {
    goc([&] { DNSREQ.push_back(std::move(reply)); });
    return;
  }
  // Sent at once by the thread that made it: nothing is shared, so the
  // relay loops do not meet at the lock for it. The vector keeps its
  // capacity, so a reply allocates nothing here.
  thread_local std::vector<DNSADDR> leaving;
  leaving.push_back(std::move(reply));
  send(leaving);
  leaving.clear();
}

void sendQueuedAtOnce(Sender send) { queuedSender.store(send, std::memory_order_release); }

std::int64_t timemsFromNs(std::int64_t nanoseconds) { return nanoseconds / 1'000'000; }

std::int64_t timems() { return timemsFromNs(wallNs()); }

HostInfo& sethost(const std::string& host) { return HOST[host]; }

IpInfo& setips(const std::string& ip) { return IPS.try_emplace(ip).first->second; }

HostWork workFor(const std::string& host) {
  // Work for a host that is not in the table marks nothing.
  const auto found = HOST.find(host);
  if (found == HOST.end()) return std::make_shared<const std::string>(host);
  if (HostWork running = found->second.work.lock()) return running;
  if (hostsAtWork() >= HOST.workCeiling()) return nullptr;
  const auto mark = std::make_shared<const Mark>(host);
  HostWork work(mark, &mark->name);
  found->second.work = work;
  return work;
}

void setMs(IpInfo& v) {
  if (v.httpMs > 0) {
    v.ms = v.httpMs;
  } else if (v.tcpMs > 0) {
    v.ms = v.tcpMs;
  } else if (v.pingMs > 0) {
    v.ms = v.pingMs;
  } else {
    v.ms = 0;
  }
}

}  // namespace vr
