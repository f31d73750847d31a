#include "service_loop.h"

#include "admission.h"
#include "platform/logger.h"
#include "platform/runtime.h"
#include "platform/udp_listener.h"
#include "platform/wait_readable.h"
#include "query/relay.h"
#include "state/state.h"
#include "state/sweep.h"
#include "tcp_service.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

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

// A query from a client that the budget admits gets a handler holding its
// slot; any other is dropped unanswered.
void startHandler(Bytes query, const asio::ip::udp::endpoint& sender) {
  if (auto admitted = admitQuery(sender.address(), query)) {
    spawn(holding(std::move(*admitted), dnsmsg(std::move(query), sender)));
  }
}

}  // namespace

ServiceLoop::ServiceLoop(UdpListener& listener, ServiceClock clock, Handler handler, Now now)
    : listener_(listener), clock_(clock), handler_(handler), now_(now) {}

bool ServiceLoop::pass() {
  if (clock_.over(now_())) return false;
  asio::ip::udp::endpoint sender;
  // Under load a datagram is usually waiting: take it without a wait.
  auto received = listener_.receiveWaiting(buffer_.data(), buffer_.size(), sender);
  if (!received) {
    alarm_.arm(clock_.nextDuty());
    const auto ready = waitReadable(std::array{listener_.fd(), replyQueued().fd(), alarm_.fd()});
    // The signal is taken back before the flush below empties the queue, so
    // a reply queued after the flush signals again.
    if (ready & 0b010) replyQueued().clear();
    if (ready & 0b100) alarm_.clear();
    if (ready & 0b001) received = listener_.receiveWaiting(buffer_.data(), buffer_.size(), sender);
  }
  if (received && *received >= kShortestQuery) {
    handler_(Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*received)), sender);
  }
  flushReplyQueue(listener_);
  if (clock_.takeSweep(now_())) sweep();
  return true;
}

void serve(std::uint16_t port) {
  UdpListener serverDNS;
  if (auto failure = serverDNS.bind(port)) {
    VR_LOG("端口监听失败", port, *failure);
    std::_Exit(1);
  }
  // Clients whose reply came back truncated ask again over TCP.
  startTcpService(port);
  // The loop's own thread counts as one of the processors: with an io
  // thread beside it on every other one (at least one, at most
  // kParallelism - 1), a query crosses between threads only twice, where
  // more io threads than processors hand each completion to a sleeping
  // thread of their own.
  startIoThreads(std::clamp(usableProcessors() - 1, 1, kParallelism - 1));

  const std::int64_t servingStart = timems();
  ServiceLoop loop(serverDNS, ServiceClock(servingStart, timems()), startHandler, timems);
  // Work in flight is abandoned: the next serving process starts afresh.
  while (loop.pass()) {
  }
  std::_Exit(1);
}

}  // namespace vr
