#include "query/relay.h"

#include "discovery/unpack_dns_message.h"
#include "platform/net.h"
#include "platform/reply_match.h"
#include "platform/runtime.h"
#include "query/question_name.h"
#include "query/replace_dns.h"
#include "state/state.h"

#include <memory>
#include <optional>
#include <string>

namespace vr {
namespace {

using asio::ip::udp;

// Sends the query and waits for the resolver's own reply to it; a reply
// shorter than kShortestReply counts as none. A datagram that does not match
// the query is dropped and the wait goes on until the same deadline: the
// resolver's address alone is easily forged.
asio::awaitable<std::shared_ptr<Bytes>> ask(udp::socket& socket, const Bytes& query, const udp::endpoint& resolver,
                                            std::chrono::milliseconds wait) {
  co_await net::sendTo(socket, asio::buffer(query), resolver);
  const auto deadline = net::Clock::now() + wait;
  for (;;) {
    auto reply = co_await net::receiveFrom(socket, resolver, deadline);
    if (!reply || reply->size() < kShortestReply) co_return nullptr;
    if (dns::replyMatchesQuery(query, *reply)) co_return std::make_shared<Bytes>(std::move(*reply));
  }
}

}  // namespace

asio::awaitable<void> dnsmsg(Bytes buf, udp::endpoint addr) {
  static const udp::endpoint primaryResolver(*net::parseIpv4(kPrimaryUpstream), kUpstreamPort);
  static const udp::endpoint fallbackResolver(*net::parseIpv4(kFallbackUpstream), kUpstreamPort);

  const std::string host = goDNS(buf);

  // Declared in this order so that the fallback socket closes first.
  auto primary = co_await net::openUdp();
  if (!primary) co_return;
  std::optional<udp::socket> fallback;

  auto reply = co_await ask(*primary, buf, primaryResolver, kPrimaryWait);
  if (!reply) {
    fallback = co_await net::openUdp();
    if (!fallback) co_return;
    reply = co_await ask(*fallback, buf, fallbackResolver, kFallbackWait);
    if (!reply) co_return;
  }

  SharedBytes received = std::move(reply);
  spawn(UnpackDNSMessage(host, received));
  SharedBytes answer = co_await replaceDns(host, buf, std::move(received));
  queueReply(DNSADDR{std::move(answer), addr});
}

}  // namespace vr
