#include "platform/net/connect_attempt.h"

#include "platform/net/deadline.h"
#include "platform/net/handshake_time.h"
#include "platform/os/runtime.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

namespace vr::net {
namespace {

// Whether an ICMP or ICMPv6 report of the attempt waits in the error queue
// (ip(7) IP_RECVERR, ipv6(7) IPV6_RECVERR). An attempt gets a report or two at most; a read that did not
// come from the error queue (MSG_ERRQUEUE not set on return) ends the look.
bool icmpReported(int fd) {
  for (int entry = 0; entry < 8; ++entry) {
    std::array<char, 512> control{};
    msghdr message{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 || !(message.msg_flags & MSG_ERRQUEUE)) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      const auto* report = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      if (report->ee_origin == SO_EE_ORIGIN_ICMP || report->ee_origin == SO_EE_ORIGIN_ICMP6) return true;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<ConnectAttempt> attemptConnect(const tcp::endpoint& to, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  ConnectAttempt attempt;
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(to.protocol(), ec);
  if (ec) co_return attempt;
  const int on = 1;
  const bool v6 = to.address().is_v6();
  if (::setsockopt(socket.native_handle(), v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) != 0)
    co_return attempt;
  attempt.sentNs = wallNs();
  const Completion done = co_await untilDeadline(socket.async_connect(to, deferred), deadline);
  if (!done.error) {
    attempt.result = ConnectResult::connected;
    attempt.handshake = handshakeTime(socket.native_handle());
    attempt.socket.emplace(std::move(socket));
  } else if (done.error == asio::error::timed_out) {
    attempt.result = ConnectResult::timedOut;
  } else if (done.error == asio::error::connection_refused && !icmpReported(socket.native_handle())) {
    attempt.result = ConnectResult::refusedByPeer;
  }
  co_return attempt;
}

}  // namespace vr::net
