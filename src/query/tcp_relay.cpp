#include "query/tcp_relay.h"

#include "platform/tcp_exchange.h"
#include "query/relay.h"

namespace vr {
namespace {

using asio::ip::tcp;

asio::awaitable<std::shared_ptr<Bytes>> ask(const Bytes& query, const tcp::endpoint& resolver,
                                            std::chrono::milliseconds wait) {
  auto reply = co_await net::exchangeFramed(resolver, query, net::Clock::now() + wait);
  if (!reply || reply->size() < kShortestReply) co_return nullptr;
  co_return std::make_shared<Bytes>(std::move(*reply));
}

}  // namespace

asio::awaitable<std::shared_ptr<Bytes>> relayOverTcp(const Bytes& query) {
  static const tcp::endpoint primaryResolver(*net::parseIpv4(kPrimaryUpstream), kUpstreamPort);
  static const tcp::endpoint fallbackResolver(*net::parseIpv4(kFallbackUpstream), kUpstreamPort);
  if (auto reply = co_await ask(query, primaryResolver, kPrimaryWait)) co_return reply;
  co_return co_await ask(query, fallbackResolver, kFallbackWait);
}

}  // namespace vr
