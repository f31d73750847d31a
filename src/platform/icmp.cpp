#include "platform/icmp.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

namespace vr::net {

asio::awaitable<std::optional<icmp::socket>> openIcmp(const asio::ip::address_v4& to) {
  icmp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(icmp::v4(), ec);
  if (!ec) socket.bind(icmp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.connect(icmp::endpoint(to, 0), ec);
  if (ec) co_return std::nullopt;
  // Until the connect, the socket received every ICMP message that reached
  // this host; what it holds now did not necessarily come from `to`.
  socket.non_blocking(true, ec);
  std::array<unsigned char, 1500> stray;
  while (!ec) socket.receive(asio::buffer(stray), 0, ec);
  co_return std::optional<icmp::socket>(std::move(socket));
}

asio::awaitable<void> sendIcmp(icmp::socket& socket, asio::const_buffer message) {
  asio::error_code ignored;
  co_await socket.async_send(message, asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<std::optional<std::size_t>> receiveOnce(icmp::socket& socket, asio::mutable_buffer into,
                                                        Clock::time_point deadline) {
  using asio::experimental::deferred;
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto [order, readError, received, timerError] =
      co_await asio::experimental::make_parallel_group(socket.async_receive(into, deferred),
                                                       timer.async_wait(deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (order[0] != 0 || readError) co_return std::nullopt;
  co_return received;
}

}  // namespace vr::net
