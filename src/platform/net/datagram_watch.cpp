#include "platform/net/datagram_watch.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vr::net {
namespace {

// As a service of the context, the watch is found from any task there and
// goes with the context, before the reactor it registered with.
class WatchService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WatchService(asio::io_context& context) : asio::execution_context::service(context), watch(context) {}
  DatagramWatch watch;

 private:
  void shutdown() override {}
};

asio::execution_context::id WatchService::id;

bool sameSender(const sockaddr_storage& from, socklen_t size, const asio::ip::udp::endpoint& peer) {
  if (from.ss_family != AF_INET || size < sizeof(sockaddr_in) || !peer.address().is_v4()) return false;
  const auto& sender = reinterpret_cast<const sockaddr_in&>(from);
  const auto& expected = *reinterpret_cast<const sockaddr_in*>(peer.data());
  return sender.sin_port == expected.sin_port && sender.sin_addr.s_addr == expected.sin_addr.s_addr;
}

}  // namespace

DatagramWatch& datagramWatch(asio::io_context& context) { return asio::use_service<WatchService>(context).watch; }

DatagramWatch::DatagramWatch(asio::io_context& context)
    : context_(context), set_(::epoll_create1(EPOLL_CLOEXEC)), view_(context) {
  asio::error_code ec;
  if (set_ >= 0) view_.assign(set_, ec);
  if (ec) {
    ::close(set_);
    set_ = -1;
  }
}

DatagramWatch::~DatagramWatch() {
  asio::error_code ignored;
  if (view_.is_open()) view_.close(ignored);  // closes the set as well
}

bool DatagramWatch::arm(WatchedSocket& socket) {
  if (set_ < 0) return false;
  // One readiness per arming: the set never reports a socket whose task is
  // not waiting, and a socket read in full drops out of it by itself.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &socket;
  if (::epoll_ctl(set_, socket.inSet_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket.fd_, &event) != 0) return false;
  socket.inSet_ = true;
  socket.armed_ = true;
  ++armed_;
  if (!watching_) watch();
  return true;
}

void DatagramWatch::disarm(WatchedSocket& socket) {
  if (!socket.armed_) return;
  socket.armed_ = false;
  --armed_;
}

void DatagramWatch::watch() {
  watching_ = true;
  view_.async_wait(asio::posix::descriptor_base::wait_read, [this](asio::error_code error) {
    watching_ = false;
    if (error) return;
    takeReadiness();
    // An idle loop's reactor leaves the set alone.
    if (armed_ > 0) watch();
  });
}

void DatagramWatch::takeReadiness() {
  std::array<epoll_event, 64> events;
  for (;;) {
    const int n = ::epoll_wait(set_, events.data(), static_cast<int>(events.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    // Each readiness ends its task's wait through a timer's cancel, which
    // runs nothing here: no socket goes away while the batch is read.
    for (int i = 0; i < n; ++i) {
      auto& socket = *static_cast<WatchedSocket*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (!socket.armed_) continue;
      disarm(socket);
      socket.ready_ = true;
      socket.signal_.cancel();
    }
    if (n < static_cast<int>(events.size())) return;
  }
}

WatchedSocket::WatchedSocket(DatagramWatch& watch)
    : watch_(watch),
      fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
      signal_(watch.context(), asio::steady_timer::time_point::max()) {}

WatchedSocket::~WatchedSocket() {
  watch_.disarm(*this);
  // The close takes the socket out of the set, since no other descriptor
  // shares its file: it is opened close-on-exec, and the serving process
  // never forks.
  if (fd_ >= 0) ::close(fd_);
}

void WatchedSocket::cancel() {
  watch_.disarm(*this);
  ready_ = false;
  signal_.cancel();
}

asio::awaitable<bool> readable(WatchedSocket& socket) {
  if (!socket.isOpen()) co_return false;
  socket.ready_ = false;
  if (!socket.watch_.arm(socket)) co_return false;
  socket.signal_.expires_at(asio::steady_timer::time_point::max());
  co_await socket.signal_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return socket.ready_;
}

void sendTo(WatchedSocket& socket, const asio::ip::udp::endpoint& peer, asio::const_buffer datagram) {
  (void)::sendto(socket.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, peer.data(),
                 static_cast<socklen_t>(peer.size()));
}

asio::awaitable<std::optional<Bytes>> receiveFrom(WatchedSocket& socket, const asio::ip::udp::endpoint& peer,
                                                  const FixedWaits::Wait& until) {
  constexpr std::size_t kLargestDatagram = 65'535;
  thread_local std::unique_ptr<std::uint8_t[]> scratch;
  // The time can be up while this task is between waits, when cancelling
  // finds nothing to cancel: look before every wait.
  while (!until.timedOut()) {
    if (!co_await readable(socket)) co_return std::nullopt;
    if (!scratch) scratch.reset(new std::uint8_t[kLargestDatagram]);
    // Everything waiting is read: the set reports a socket again only once
    // more arrives.
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromSize = sizeof from;
      const ssize_t size = ::recvfrom(socket.fd(), scratch.get(), kLargestDatagram, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        co_return std::nullopt;
      }
      if (sameSender(from, fromSize, peer)) co_return Bytes(scratch.get(), scratch.get() + size);
    }
  }
  co_return std::nullopt;
}

}  // namespace vr::net
