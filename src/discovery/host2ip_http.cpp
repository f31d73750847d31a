#include "discovery/host2ip_http.h"

#include "discovery/http_dns_text.h"
#include "discovery/stagger.h"
#include "discovery/tcp_dns.h"
#include "platform/connect_host.h"
#include "platform/read_when_ready.h"
#include "platform/runtime.h"
#include "probe/check_ip.h"

namespace vr {
namespace {

asio::awaitable<void> askOver(const std::string& host, const std::string& ip, const std::string& dnshost,
                              net::tcp::socket& connection) {
  const std::string request = httpDnsRequest(host, ip, dnshost);
  if (!co_await net::writeAll(connection, asio::buffer(request))) co_return;
  auto answer = co_await net::readOnceWhenReady(connection, kLookupReadBuffer, net::Clock::now() + kLookupReadWait);
  if (!answer || answer->size() < 3) co_return;
  const std::string_view text(reinterpret_cast<const char*>(answer->data()), answer->size());
  for (auto& piece : httpDnsAnswerPieces(text)) {
    spawn(checkIp(host, std::move(piece)));
  }
}

}  // namespace

asio::awaitable<void> host2ipHttp(std::string host, std::string ip, std::string dnshost, std::string dnsport,
                                  std::int32_t sleep) {
  co_await pauseNs(sleep);
  auto connection = co_await net::connectHost(dnshost, std::move(dnsport), kLookupConnectTimeout);
  if (!connection) co_return;
  co_await askOver(host, ip, dnshost, *connection);
}

asio::awaitable<void> host2ipHttp(std::string host, std::string ip, std::string dnshost, net::StartedConnect attempt,
                                  net::Clock::time_point connectDeadline) {
  auto connection = co_await net::finishConnect(std::move(attempt), connectDeadline);
  if (!connection) co_return;
  co_await askOver(host, ip, dnshost, *connection);
}

}  // namespace vr
