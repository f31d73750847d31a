#include "discovery/local_dns.h"

#include "platform/net/ip_text.h"
#include "platform/os/resolver.h"
#include "platform/os/runtime.h"
#include "probe/check_ip.h"
#include "state/state.h"

#include <unordered_map>

namespace vr {

asio::awaitable<void> localDns(std::string host, Tally tally) {
  auto texts = co_await net::resolve(host, net::Family::any, net::Clock::now() + kLocalDnsDeadline);
  if (!texts) co_return;
  if (tally) tally->answered(Lookup::system, *texts);
  // Each family's set replaces the host's set of that family whole.
  std::unordered_map<std::string, std::string> ysip, ysip6;
  for (const auto& text : *texts) {
    (net::familyOf(text) == net::IpFamily::v4 ? ysip : ysip6).emplace(text, text);
    spawn(checkIp(host, text));
  }
  goc([&] {
    HostInfo& info = sethost(host);
    info.ysip = std::move(ysip);
    info.ysip6 = std::move(ysip6);
  });
}

}  // namespace vr
