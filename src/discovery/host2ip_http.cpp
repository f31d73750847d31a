#include "discovery/host2ip_http.h"

#include "discovery/http_dns_text.h"
#include "platform/net/read_when_ready.h"
#include "platform/os/runtime.h"
#include "probe/check_ip.h"

namespace vr {

asio::awaitable<void> host2ipHttp(std::string host, std::string ip, std::string dnshost, Connecting connecting,
                                  Tally tally, net::IpFamily family) {
  auto connection = co_await std::move(connecting);
  if (!connection) co_return;
  const std::string request = httpDnsRequest(host, ip, dnshost, family);
  if (!co_await net::writeAll(*connection, asio::buffer(request))) co_return;
  auto answer = co_await net::readOnceWhenReady(*connection, kLookupReadBuffer, net::Clock::now() + kLookupReadWait);
  if (!answer || answer->size() < 3) co_return;
  const std::string_view text(reinterpret_cast<const char*>(answer->data()), answer->size());
  auto pieces = httpDnsAnswerPieces(text);
  if (tally) tally->answered(Lookup::http, pieces);
  for (auto& piece : pieces) {
    spawn(checkIp(host, std::move(piece)));
  }
}

}  // namespace vr
