#include "query/replace_dns.h"

#include "discovery/query_dns.h"
#include "dns/dns_message.h"
#include "platform/net/ip_text.h"
#include "probe/check_ip.h"
#include "query/answer_rewrite.h"
#include "query/dual_stack_choice.h"
#include "query/fastest_address.h"
#include "query/question_name.h"
#include "state/state.h"
#include "tasks/budget.h"
#include "tasks/threads.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace vr {
namespace {

// The host's clock of one family's discovery: first sight or latest refresh.
std::int64_t& familyUtime(HostInfo& info, net::IpFamily family) {
  return family == net::IpFamily::v4 ? info.utime : info.utime6;
}

// Under goc: a fast address among those a resolver gave for the host, once
// the host has been known for a while; `ht` learns the host's utime then.
std::string preferredUpstreamAddress(const std::string& host, std::int64_t& ht, net::IpFamily family) {
  HostInfo& info = sethost(host);
  const std::int64_t utime = familyUtime(info, family);
  if (!preferenceActive(utime, timems())) return "";
  ht = utime;
  for (const auto& [address, same] : family == net::IpFamily::v4 ? info.ysip : info.ysip6) {
    const IpInfo& record = setips(address);
    if (record.ms > 0 && record.ms < kPreferredBelowMs) return address;
  }
  return "";
}

// Under goc.
void refreshWhenDue(const std::string& host, const std::string& chosen, std::span<const std::uint8_t> query,
                    net::IpFamily family) {
  HostInfo& info = sethost(host);
  std::int64_t& utime = familyUtime(info, family);
  if (!refreshDue(utime, timems())) return;
  // With kHostsAtWork other hosts at work the refresh waits for a later query.
  HostWork work = workFor(host);
  if (!work) return;
  utime = timems();
  if (!chosen.empty()) {
    spawn(holding(work, checkIp(host, chosen)));
    startLocalDns(std::move(work));
  } else {
    queryDns(std::move(work), query, family);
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

asio::awaitable<Choice> chooseAndRefresh(const std::string& host, std::span<const std::uint8_t> query,
                                         net::IpFamily family) {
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
  std::string& address = choice.address;
  std::int64_t ht = 1;
  // Only a host whose utime is 0 makes more than one pass: it polls for an
  // address that discovery may still deliver. The choice and the refresh
  // after it share one lock take.
  bool chosen = false;
  for (int pass = 0; pass < kChoicePasses; ++pass) {
    goc([&] {
      address = preferredUpstreamAddress(host, ht, family);
      choice.source = address.empty() ? ChoiceSource::measured : ChoiceSource::upstream;
      if (address.empty() && named) address = fastestAddressOf(trimmed, family);
      if (const auto found = IPS.find(address); found != IPS.end()) choice.ms = found->second.ms;
      chosen = !address.empty() || ht != 0;
      if (chosen) refreshWhenDue(host, address, query, family);
    });
    if (chosen) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!chosen) goc([&] { refreshWhenDue(host, address, query, family); });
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
  // A reply matches its query's question, so either tells what was asked.
  const net::IpFamily family =
      askedFamily(message ? message : dns::Message::decode(query)).value_or(net::IpFamily::v4);
  Choice choice = co_await chooseAndRefresh(host, query, family);
  result.address = std::move(choice.address);
  result.ms = choice.ms;
  result.source = choice.source;
  if (!message) {
    result.reason = AsSentReason::doesNotDecode;
    co_return result;
  }
  const std::uint16_t type = family == net::IpFamily::v4 ? dns::kTypeA : dns::kTypeAaaa;
  bool withheld = false;
  if (family == net::IpFamily::v6) goc([&] { withheld = ipv4Better(host, *message); });
  if (withheld && withholdAddresses(*message, type)) {
    result.outcome = RewriteOutcome::ipv6Withheld;
  } else {
    result.outcome = rewriteAnswers(*message, result.address, result.reason, type);
  }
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
