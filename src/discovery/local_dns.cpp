#include "discovery/local_dns.h"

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
  std::unordered_map<std::string, std::string> ysip;
  for (const auto& text : *texts) {
    ysip.emplace(text, text);
    spawn(checkIp(host, text));
  }
  goc([&] { sethost(host).ysip = std::move(ysip); });
}

}  // namespace vr
