#pragma once

// The serving process's memory: hosts, addresses and the reply queue, all
// guarded by one mutex.

#include "platform/bytes.h"

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vr {

struct HostInfo {
  // address -> time of its latest positive measurement for this host
  std::unordered_map<std::string, std::int64_t> ips;
  // time of the first discovery or latest refresh; 0 until then
  std::int64_t utime = 0;
  // the addresses a resolver gave for the host; only ever replaced whole
  std::unordered_map<std::string, std::string> ysip;
  // the IPv6 addresses a resolver gave for the host (AAAA answers, the
  // system resolver), in canonical text; only ever replaced whole
  std::unordered_map<std::string, std::string> ysip6;
  // time of the first IPv6 discovery or latest IPv6 refresh; 0 until then
  std::int64_t utime6 = 0;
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

struct DNSADDR {
  SharedBytes buf;
  asio::ip::udp::endpoint addr;
};

extern std::unordered_map<std::string, HostInfo> HOST;
extern std::unordered_map<std::string, IpInfo> IPS;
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

// v.ms = the first positive of httpMs, tcpMs, pingMs, else 0; only under goc.
void setMs(IpInfo& v);

}  // namespace vr
