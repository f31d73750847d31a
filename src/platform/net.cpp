#include "platform/net.h"

#include "platform/deadline.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vr::net {

asio::awaitable<std::optional<udp::socket>> openUdp() {
  udp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return std::nullopt;
  co_return std::optional<udp::socket>(std::move(socket));
}

asio::awaitable<void> sendTo(udp::socket& socket, asio::const_buffer datagram, const udp::endpoint& to) {
  asio::error_code ignored;
  co_await socket.async_send_to(datagram, to, asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<std::optional<Bytes>> receiveFrom(udp::socket& socket, const udp::endpoint& peer,
                                                  Clock::time_point deadline) {
  for (;;) {
    const Completion ready = co_await untilDeadline(socket.async_wait(udp::socket::wait_read, deferred), deadline);
    if (ready.error) co_return std::nullopt;
    // A peek with MSG_TRUNC gives the sender and the datagram's whole length.
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    const ssize_t size = ::recvfrom(socket.native_handle(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (size < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return std::nullopt;
    }
    udp::endpoint sender;
    if (fromSize <= sender.capacity()) {
      std::memcpy(sender.data(), &from, fromSize);
      sender.resize(fromSize);
    }
    if (sender != peer) {
      ::recv(socket.native_handle(), nullptr, 0, MSG_DONTWAIT);  // drops it
      continue;
    }
    Bytes datagram(static_cast<std::size_t>(size));
    const ssize_t got = ::recv(socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (got != size) co_return std::nullopt;
    co_return datagram;
  }
}

asio::awaitable<std::optional<tcp::socket>> connect(const tcp::endpoint& to, Clock::duration timeout) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const Completion done = co_await untilDeadline(socket.async_connect(to, deferred), Clock::now() + timeout);
  if (done.error) co_return std::nullopt;
  co_return std::optional<tcp::socket>(std::move(socket));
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
