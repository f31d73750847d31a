#include "query/replace_dns.h"

#include "discovery/local_dns.h"
#include "discovery/query_dns.h"
#include "platform/dns/dns_message.h"
#include "platform/budget/flight_budgets.h"
#include "platform/os/runtime.h"
#include "probe/check_ip.h"
#include "query/fastest_address.h"
#include "query/ip_to_byte.h"
#include "query/question_name.h"
#include "state/state.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace vr {
namespace {

// Under goc: a fast address among those a resolver gave for the host, once
// the host has been known for a while; `ht` learns the host's utime then.
std::string preferredUpstreamAddress(const std::string& host, std::int64_t& ht) {
  HostInfo& info = sethost(host);
  if (!preferenceActive(info.utime, timems())) return "";
  ht = info.utime;
  for (const auto& [address, same] : info.ysip) {
    const IpInfo& record = setips(address);
    if (record.ms > 0 && record.ms < kPreferredBelowMs) return address;
  }
  return "";
}

// Under goc.
void refreshWhenDue(const std::string& host, const std::string& ipv4x, std::span<const std::uint8_t> query) {
  HostInfo& info = sethost(host);
  if (!refreshDue(info.utime, timems())) return;
  info.utime = timems();
  if (!ipv4x.empty()) {
    spawn(checkIp(host, ipv4x));
    startLocalDns(host);
  } else {
    queryDns(host, query);
  }
}

}  // namespace

asio::awaitable<SharedBytes> replaceDns(std::string host, std::span<const std::uint8_t> query, SharedBytes reply) {
  auto decoded = dns::Message::decode(*reply);
  co_return co_await replaceDns(std::move(host), query, std::move(reply), std::move(decoded));
}

asio::awaitable<SharedBytes> replaceDns(std::string host, std::span<const std::uint8_t> query, SharedBytes reply,
                                        std::optional<dns::Message> message) {
  if (host.empty()) co_return reply;

  // The name the measured addresses are filed under; none for a name too
  // short. Only a name that has a dot to trim is copied.
  const bool named = host.size() >= kShortestHostName;
  std::string trimmedCopy;
  if (named && (host.front() == '.' || host.back() == '.')) {
    trimmedCopy = host;
    trimHostName(trimmedCopy);
  }
  const std::string& trimmed = trimmedCopy.empty() ? host : trimmedCopy;

  std::string ipv4x;
  std::int64_t ht = 1;
  // Only a host whose utime is 0 makes more than one pass: it polls for an
  // address that discovery may still deliver. The choice and the refresh
  // after it share one lock take.
  bool chosen = false;
  for (int pass = 0; pass < kChoicePasses; ++pass) {
    goc([&] {
      ipv4x = preferredUpstreamAddress(host, ht);
      if (ipv4x.empty() && named) ipv4x = fastestAddressOf(trimmed);
      chosen = !ipv4x.empty() || ht != 0;
      if (chosen) refreshWhenDue(host, ipv4x, query);
    });
    if (chosen) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!chosen) goc([&] { refreshWhenDue(host, ipv4x, query); });

  if (ipv4x.empty() || !message) co_return reply;
  bool isIp = false;
  const auto address = ipToByte(ipv4x);
  for (dns::Record& record : message->answers()) {
    if (record.type() != dns::kTypeA) continue;
    record.setTtl(kRewrittenTtl);
    record.setClass(dns::kClassIn);
    record.setA(address);
    isIp = true;
  }
  if (!isIp) co_return reply;
  auto encoded = message->encode(kRewriteCapacity);
  if (!encoded) co_return reply;
  co_return std::make_shared<const Bytes>(std::move(*encoded));
}

}  // namespace vr
