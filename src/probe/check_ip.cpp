#include "probe/check_ip.h"

#include "platform/runtime.h"
#include "probe/http_head.h"

namespace vr {

asio::awaitable<void> checkIp(std::string host, std::string ip) {
  if (!passesCandidateFilter(ip)) co_return;
  goc([&] {
    if (takeProbeSlot(setips(ip), timems)) spawn(httpHead(host, ip, kConnectTimeoutMs));
  });
}

}  // namespace vr
