#include "discovery/tcp_dns.h"

#include "discovery/stagger.h"
#include "discovery/unpack_dns_message.h"
#include "platform/connect_host.h"
#include "platform/read_when_ready.h"
#include "platform/reply_match.h"

namespace vr {
namespace {

asio::awaitable<void> askOver(const std::string& host, net::tcp::socket& connection, const SharedBytes& tcpbuf) {
  // A failed write shows itself in the read that follows.
  co_await net::writeAll(connection, asio::buffer(*tcpbuf));
  auto reply = co_await net::readOnceWhenReady(connection, kLookupReadBuffer, net::Clock::now() + kLookupReadWait);
  if (!reply || reply->size() < 3) co_return;
  // The length prefix is skipped, not checked: what one read gave is decoded.
  reply->erase(reply->begin(), reply->begin() + 2);
  // An answer to another question, or with another ID, says nothing of this host.
  if (!dns::replyMatchesQuery(std::span<const std::uint8_t>(*tcpbuf).subspan(2), *reply)) co_return;
  UnpackDNSMessage(host, *reply);
}

}  // namespace

asio::awaitable<void> TcpDNS(std::string host, std::string ip, std::string port, SharedBytes tcpbuf,
                             std::int32_t sleep) {
  co_await pauseNs(sleep);
  auto connection = co_await net::connectHost(std::move(ip), std::move(port), kLookupConnectTimeout);
  if (!connection) co_return;
  co_await askOver(host, *connection, tcpbuf);
}

asio::awaitable<void> TcpDNS(std::string host, net::StartedConnect attempt, net::Clock::time_point connectDeadline,
                             SharedBytes tcpbuf) {
  auto connection = co_await net::finishConnect(std::move(attempt), connectDeadline);
  if (!connection) co_return;
  co_await askOver(host, *connection, tcpbuf);
}

}  // namespace vr
