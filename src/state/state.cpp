#include "state/state.h"

#include "platform/os/runtime.h"

#include <atomic>

namespace vr {

std::unordered_map<std::string, HostInfo> HOST;
std::unordered_map<std::string, IpInfo> IPS;
std::vector<DNSADDR> DNSREQ;
std::mutex lock;

namespace {
using Sender = void (*)(const std::vector<DNSADDR>&);
std::atomic<Sender> queuedSender{nullptr};
}  // namespace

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
