#include "platform/net/net.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vr::net {

std::optional<udp::socket> openUdpTo(const asio::any_io_executor& executor, const udp::endpoint& peer) {
  udp::socket socket(executor);
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.connect(peer, ec);
  return std::optional<udp::socket>(std::move(socket));
}

void send(udp::socket& socket, asio::const_buffer datagram) {
  (void)::send(socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

asio::awaitable<std::optional<Bytes>> receive(udp::socket& socket, const FixedWaits::Wait& until) {
  constexpr std::size_t kLargestDatagram = 65'535;
  thread_local std::unique_ptr<std::uint8_t[]> scratch;
  // The time can be up while this task is between waits, when cancelling
  // the socket finds nothing to cancel: look before every wait.
  while (!until.timedOut()) {
    const auto [error] = co_await socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    if (!scratch) scratch.reset(new std::uint8_t[kLargestDatagram]);
    const ssize_t size = ::recv(socket.native_handle(), scratch.get(), kLargestDatagram, MSG_DONTWAIT);
    if (size < 0) {
      // A port unreachable from the peer's host is no answer: wait on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
      co_return std::nullopt;
    }
    co_return Bytes(scratch.get(), scratch.get() + size);
  }
  co_return std::nullopt;
}

asio::awaitable<bool> writeAll(tcp::socket& socket, asio::const_buffer data) {
  asio::error_code ec;
  co_await asio::async_write(socket, data, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::optional<asio::ip::address_v4> parseIpv4(const char* text) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text, &parsed) != 1) return std::nullopt;
  return asio::ip::address_v4(ntohl(parsed.s_addr));
}

}  // namespace vr::net
