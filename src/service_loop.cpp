#include "service_loop.h"

#include "admission.h"
#include "platform/os/logger.h"
#include "platform/os/runtime.h"
#include "platform/net/udp_listener.h"
#include "query/relay.h"
#include "state/state.h"
#include "state/sweep.h"
#include "tcp_service.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>

#include <cstdlib>
#include <optional>

namespace vr {
namespace {

// Only under the lock.
void sendQueuedReplies(UdpListener& listener) {
  for (const auto& reply : DNSREQ) listener.sendTo(reply.buf->data(), reply.buf->size(), reply.addr);
  DNSREQ.clear();
}

UdpListener* repliesLeaveFrom = nullptr;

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
    startNow(holding(std::move(*admitted), dnsmsg(std::move(query), sender)));
  }
}

}  // namespace

void flushReplyQueue(UdpListener& listener) {
  goc([&] { sendQueuedReplies(listener); });
}

void sendRepliesAsQueued(UdpListener& listener) {
  repliesLeaveFrom = &listener;
  sendQueuedAtOnce([] { sendQueuedReplies(*repliesLeaveFrom); });
}

ServiceLoop::ServiceLoop(UdpListener& listener, ServiceClock clock, Handler handler, Now now)
    : listener_(listener),
      clock_(clock),
      handler_(handler),
      now_(now),
      listenerSocket_(io(), listener.family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), listener.fd()),
      alarmRang_(io(), alarm_.fd()) {}

ServiceLoop::~ServiceLoop() {
  *alive_ = false;
  asio::error_code ignored;
  (void)listenerSocket_.release(ignored);
  (void)alarmRang_.release();
}

void ServiceLoop::watchAlarm() {
  alarmWatched_ = true;
  alarmRang_.async_wait(asio::posix::descriptor_base::wait_read, [this, alive = alive_](asio::error_code error) {
    if (!*alive) return;
    alarmWatched_ = false;
    if (error) return;
    rang_ = true;
    listenerSocket_.cancel();
  });
}

asio::awaitable<bool> ServiceLoop::pass() {
  if (clock_.over(now_())) co_return false;
  alarm_.arm(clock_.nextDuty());
  if (!alarmWatched_) watchAlarm();
  // A datagram already waiting is read at once and the pass goes on after
  // the io thread's other ready work, so handlers' replies keep flowing
  // under load. The alarm's ring ends the wait without one.
  asio::ip::udp::endpoint sender;
  std::size_t received = 0;
  if (!rang_) {
    auto [error, size] = co_await listenerSocket_.async_receive_from(
        asio::buffer(buffer_), sender, asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) received = size;
  }
  if (rang_) {
    rang_ = false;
    alarm_.clear();
  }
  if (received >= kShortestQuery) {
    handler_(Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(received)), sender);
  }
  flushReplyQueue(listener_);
  if (clock_.takeSweep(now_())) sweep();
  co_return true;
}

void serve(std::uint16_t port) {
  static UdpListener serverDNS;
  if (auto failure = serverDNS.bind(port)) {
    VR_LOG("端口监听失败", port, *failure);
    std::_Exit(1);
  }
  // Clients whose reply came back truncated ask again over TCP.
  startTcpService(port);
  sendRepliesAsQueued(serverDNS);

  // One io thread, this one, runs the loop and every task: a query is
  // received, relayed and answered without crossing to another thread, and
  // the slow work (the system resolver) runs on threads of its own.
  const std::int64_t servingStart = timems();
  static ServiceLoop loop(serverDNS, ServiceClock(servingStart, timems()), startHandler, timems);
  startNow([]() -> asio::awaitable<void> {
    // Work in flight is abandoned: the next serving process starts afresh.
    while (co_await loop.pass()) {
    }
    std::_Exit(1);
  }());
  runIo();
}

}  // namespace vr
