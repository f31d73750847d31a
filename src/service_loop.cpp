#include "service_loop.h"

#include "admission.h"
#include "platform/logger.h"
#include "platform/runtime.h"
#include "platform/udp_listener.h"
#include "query/relay.h"
#include "state/state.h"
#include "state/sweep.h"
#include "tcp_service.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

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
      listenerReadable_(io(), listener.fd()),
      alarmRang_(io(), alarm_.fd()) {}

ServiceLoop::~ServiceLoop() {
  (void)listenerReadable_.release();
  (void)alarmRang_.release();
}

asio::awaitable<bool> ServiceLoop::pass() {
  if (clock_.over(now_())) co_return false;
  asio::ip::udp::endpoint sender;
  auto received = listener_.receiveWaiting(buffer_.data(), buffer_.size(), sender);
  if (received) {
    if (++passesWithoutWait_ == kPassesBetweenYields) {
      passesWithoutWait_ = 0;
      co_await asio::post(io(), asio::use_awaitable);
    }
  } else {
    passesWithoutWait_ = 0;
    alarm_.arm(clock_.nextDuty());
    // Each wait asks the kernel afresh whether its descriptor is ready, so a
    // datagram that came after the read above, or an alarm that rang while
    // the loop was busy, ends it at once.
    auto [order, listenerError, alarmError] =
        co_await asio::experimental::make_parallel_group(
            listenerReadable_.async_wait(asio::posix::descriptor_base::wait_read, asio::experimental::deferred),
            alarmRang_.async_wait(asio::posix::descriptor_base::wait_read, asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!alarmError) alarm_.clear();
    if (!listenerError) received = listener_.receiveWaiting(buffer_.data(), buffer_.size(), sender);
  }
  if (received && *received >= kShortestQuery) {
    handler_(Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*received)), sender);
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
