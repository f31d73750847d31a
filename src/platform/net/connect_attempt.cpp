#include "platform/net/connect_attempt.h"

#include "platform/net/deadline.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

namespace vr::net {
namespace {

// Whether an ICMP report of the attempt waits in the error queue (ip(7),
// IP_RECVERR). An attempt gets a report or two at most; a read that did not
// come from the error queue (MSG_ERRQUEUE not set on return) ends the look.
bool icmpReported(int fd) {
  for (int entry = 0; entry < 8; ++entry) {
    std::array<char, 512> control{};
    msghdr message{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 || !(message.msg_flags & MSG_ERRQUEUE)) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
      const auto* report = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      if (report->ee_origin == SO_EE_ORIGIN_ICMP) return true;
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
  if (::setsockopt(socket.native_handle(), SOL_IP, IP_RECVERR, &on, sizeof on) != 0) co_return attempt;
  const Completion done = co_await untilDeadline(socket.async_connect(to, deferred), deadline);
  if (!done.error) {
    attempt.result = ConnectResult::connected;
    attempt.socket.emplace(std::move(socket));
  } else if (done.error == asio::error::timed_out) {
    attempt.result = ConnectResult::timedOut;
  } else if (done.error == asio::error::connection_refused && !icmpReported(socket.native_handle())) {
    attempt.result = ConnectResult::refusedByPeer;
  }
  co_return attempt;
}

}  // namespace vr::net
