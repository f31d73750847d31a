#include "query/replace_dns.h"

#include "discovery/local_dns.h"
#include "discovery/query_dns.h"
#include "platform/dns/dns_message.h"
#include "platform/budget/flight_budgets.h"
#include "platform/os/runtime.h"
#include "probe/check_ip.h"
#include "query/answer_rewrite.h"
#include "query/fastest_address.h"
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
  co_return (co_await rewriteReply(std::move(host), query, std::move(reply), std::move(decoded))).reply;
}

asio::awaitable<SharedBytes> replaceDns(std::string host, std::span<const std::uint8_t> query, SharedBytes reply,
                                        std::optional<dns::Message> decoded) {
  co_return (co_await rewriteReply(std::move(host), query, std::move(reply), std::move(decoded))).reply;
}

asio::awaitable<Choice> chooseAndRefresh(const std::string& host, std::span<const std::uint8_t> query) {
  // The name the measured addresses are filed under; none for a name too
  // short. Only a name that has a dot to trim is copied.
  const bool named = host.size() >= kShortestHostName;
  std::string trimmedCopy;
  if (named && (host.front() == '.' || host.back() == '.')) {
    trimmedCopy = host;
    trimHostName(trimmedCopy);
  }
  const std::string& trimmed = trimmedCopy.empty() ? host : trimmedCopy;

  Choice choice;
  std::string& ipv4x = choice.address;
  std::int64_t ht = 1;
  // Only a host whose utime is 0 makes more than one pass: it polls for an
  // address that discovery may still deliver. The choice and the refresh
  // after it share one lock take.
  bool chosen = false;
  for (int pass = 0; pass < kChoicePasses; ++pass) {
    goc([&] {
      ipv4x = preferredUpstreamAddress(host, ht);
      choice.source = ipv4x.empty() ? ChoiceSource::measured : ChoiceSource::upstream;
      if (ipv4x.empty() && named) ipv4x = fastestAddressOf(trimmed);
      if (const auto found = IPS.find(ipv4x); found != IPS.end()) choice.ms = found->second.ms;
      chosen = !ipv4x.empty() || ht != 0;
      if (chosen) refreshWhenDue(host, ipv4x, query);
    });
    if (chosen) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!chosen) goc([&] { refreshWhenDue(host, ipv4x, query); });
  co_return choice;
}

asio::awaitable<Rewrite> rewriteReply(std::string host, std::span<const std::uint8_t> query, SharedBytes reply,
                                      std::optional<dns::Message> message) {
  Rewrite result;
  result.reply = reply;
  if (host.empty()) {
    result.reason = AsSentReason::notAnAQuery;
    co_return result;
  }
  Choice choice = co_await chooseAndRefresh(host, query);
  result.address = std::move(choice.address);
  result.ms = choice.ms;
  result.source = choice.source;
  if (!message) {
    result.reason = AsSentReason::doesNotDecode;
    co_return result;
  }
  result.outcome = rewriteAnswers(*message, result.address, result.reason);
  if (result.outcome == RewriteOutcome::asSent || result.outcome == RewriteOutcome::signedSetAsSent) co_return result;
  auto encoded = message->encode(kRewriteCapacity);
  if (!encoded) {
    result.outcome = RewriteOutcome::asSent;
    result.reason = AsSentReason::tooLarge;
    co_return result;
  }
  result.reply = std::make_shared<const Bytes>(std::move(*encoded));
  co_return result;
}

}  // namespace vr
