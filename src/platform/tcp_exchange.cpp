#include "platform/tcp_exchange.h"

#include "platform/tcp_framing.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

namespace vr::net {
namespace {

// Fills `into` whole before `deadline`; false on error, end of stream or
// time-out.
asio::awaitable<bool> readExactly(tcp::socket& socket, asio::mutable_buffer into, Clock::time_point deadline) {
  using asio::experimental::deferred;
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto [order, readError, read, timerError] =
      co_await asio::experimental::make_parallel_group(asio::async_read(socket, into, deferred),
                                                       timer.async_wait(deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)read;
  (void)timerError;
  co_return order[0] == 0 && !readError;
}

}  // namespace

asio::awaitable<std::optional<Bytes>> exchangeFramed(const tcp::endpoint& to, std::span<const std::uint8_t> message,
                                                     Clock::time_point deadline) {
  auto framed = dns::frame(message);
  if (!framed) co_return std::nullopt;
  auto connection = co_await connect(to, deadline - Clock::now());
  if (!connection) co_return std::nullopt;
  // A failed write shows itself in the read that follows.
  co_await writeAll(*connection, asio::buffer(*framed));
  std::array<std::uint8_t, dns::kTcpLengthPrefix> prefix{};
  if (!co_await readExactly(*connection, asio::buffer(prefix), deadline)) co_return std::nullopt;
  Bytes reply(std::size_t{prefix[0]} << 8 | prefix[1]);
  if (!co_await readExactly(*connection, asio::buffer(reply), deadline)) co_return std::nullopt;
  co_return reply;
}

}  // namespace vr::net
