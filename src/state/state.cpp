#include "state/state.h"

#include "platform/runtime.h"

namespace vr {

std::unordered_map<std::string, HostInfo> HOST;
std::unordered_map<std::string, IpInfo> IPS;
std::vector<DNSADDR> DNSREQ;
std::mutex lock;

void queueReply(DNSADDR reply) {
  bool first = false;
  goc([&] {
    // A queue that holds replies already has its wake-up pending: the loop
    // empties the queue only after it has taken the signal back.
    first = DNSREQ.empty();
    DNSREQ.push_back(std::move(reply));
  });
  if (first) replyQueued().signal();
}

Wakeup& replyQueued() {
  static Wakeup wakeup;
  return wakeup;
}

std::int64_t timemsFromNs(std::int64_t nanoseconds) { return nanoseconds / 1'000'000; }

std::int64_t timems() { return timemsFromNs(wallNs()); }

HostInfo& sethost(const std::string& host) { return HOST.try_emplace(host).first->second; }

IpInfo& setips(const std::string& ip) { return IPS.try_emplace(ip).first->second; }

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
