#include "service_loop.h"

#include "admission.h"
#include "platform/logger.h"
#include "platform/runtime.h"
#include "platform/udp_listener.h"
#include "query/relay.h"
#include "state/state.h"
#include "state/sweep.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vr {
void flushReplyQueue(UdpListener& listener) {
  goc([&] {
    for (const auto& reply : DNSREQ) listener.sendTo(reply.buf->data(), reply.buf->size(), reply.addr);
    DNSREQ.clear();
  });
}

namespace {

void sweep() {
  goc([] {
    reclaimMemory();
    sweepStale(timems());
  });
}

}  // namespace

void serve(std::uint16_t port) {
  UdpListener serverDNS;
  if (auto failure = serverDNS.bind(port)) {
    VR_LOG("端口监听失败", port, *failure);
    std::_Exit(1);
  }
  serverDNS.setReadTimeout(kReadDeadlineNs);
  // One io thread per processor, at most kParallelism - 1 of them, so that
  // with the loop's own thread (mostly waiting on its socket) no more than
  // kParallelism run at once.
  startIoThreads(std::clamp(usableProcessors(), 1, kParallelism - 1));

  const std::int64_t servingStart = timems();
  ServiceClock clock(servingStart, timems());
  // One buffer for every read; each handler gets a copy of its datagram's size.
  std::vector<std::uint8_t> buffer(kQueryBuffer);
  for (;;) {
    // Work in flight is abandoned: the next serving process starts afresh.
    if (clock.over(timems())) std::_Exit(1);
    asio::ip::udp::endpoint sender;
    auto received = serverDNS.receive(buffer.data(), buffer.size(), sender);
    if (received && *received >= kShortestQuery) {
      if (auto admitted = admitQuery(sender.address())) {
        spawn(holding(std::move(*admitted),
                      dnsmsg(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*received)), sender)));
      }
    }
    flushReplyQueue(serverDNS);
    if (clock.takeSweep(timems())) sweep();
  }
}

}  // namespace vr
