#include "platform/net.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>

namespace vr::net {
namespace {

using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

}  // namespace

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

asio::awaitable<std::optional<std::size_t>> receiveFrom(udp::socket& socket, asio::mutable_buffer into,
                                                        const udp::endpoint& peer, Clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  udp::endpoint sender;
  for (;;) {
    auto [order, receiveError, received, timerError] =
        co_await make_parallel_group(socket.async_receive_from(into, sender, deferred), timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timerError;
    if (order[0] != 0 || receiveError) co_return std::nullopt;
    if (sender == peer) co_return received;
  }
}

asio::awaitable<std::optional<tcp::socket>> connect(const tcp::endpoint& to, Clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  auto [order, connectError, timerError] =
      co_await make_parallel_group(socket.async_connect(to, deferred), timer.async_wait(deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (order[0] != 0 || connectError) co_return std::nullopt;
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
