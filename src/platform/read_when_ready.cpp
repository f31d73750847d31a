#include "platform/read_when_ready.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vr::net {

asio::awaitable<std::optional<Bytes>> readOnceWhenReady(tcp::socket& socket, std::size_t size,
                                                        Clock::time_point deadline) {
  using asio::experimental::deferred;
  asio::steady_timer timer(socket.get_executor(), deadline);
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  for (;;) {
    auto [order, waitError, timerError] =
        co_await asio::experimental::make_parallel_group(socket.async_wait(tcp::socket::wait_read, deferred),
                                                         timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerError;
    if (order[0] != 0 || waitError) co_return std::nullopt;
    Bytes buffer(size);
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    // Readiness without data to take: wait again for the same deadline.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return std::nullopt;
    buffer.resize(n);
    co_return buffer;
  }
}

}  // namespace vr::net
