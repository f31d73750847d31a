#include "platform/net/start_connect.h"

#include "platform/net/deadline.h"

#include <asio/this_coro.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vr::net {
namespace {

int pendingError(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace

StartedConnect::StartedConnect(StartedConnect&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

StartedConnect& StartedConnect::operator=(StartedConnect&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    connected_ = other.connected_;
  }
  return *this;
}

StartedConnect::~StartedConnect() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<StartedConnect> startConnect(const tcp::endpoint& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  StartedConnect started(fd, false);
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
    started.connected_ = true;
    return started;
  }
  if (errno != EINPROGRESS) return std::nullopt;
  // A reset that the loopback or a local peer sends back is taken in before
  // connect returns; the pending error shows it without a trip through the
  // reactor. Elsewhere the attempt is still under way and the error is 0.
  if (pendingError(fd) != 0) return std::nullopt;
  return started;
}

asio::awaitable<std::optional<tcp::socket>> finishConnect(StartedConnect started, Clock::time_point deadline) {
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.assign(tcp::v4(), started.fd_, ec);
  if (ec) co_return std::nullopt;
  started.fd_ = -1;  // the socket owns it now
  if (!started.connected_) {
    const Completion writable = co_await untilDeadline(socket.async_wait(tcp::socket::wait_write, deferred), deadline);
    if (writable.error || pendingError(socket.native_handle()) != 0) co_return std::nullopt;
  }
  co_return std::optional<tcp::socket>(std::move(socket));
}

asio::awaitable<std::optional<tcp::socket>> connectBefore(const tcp::endpoint& to, Clock::time_point deadline) {
  auto started = startConnect(to);
  if (!started) co_return std::nullopt;
  co_return co_await finishConnect(std::move(*started), deadline);
}

}  // namespace vr::net
