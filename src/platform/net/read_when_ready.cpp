#include "platform/net/read_when_ready.h"

#include "platform/net/deadline.h"

namespace vr::net {

asio::awaitable<std::optional<Bytes>> readOnceWhenReady(tcp::socket& socket, std::size_t size,
                                                        Clock::time_point deadline) {
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  for (;;) {
    const Completion ready = co_await untilDeadline(socket.async_wait(tcp::socket::wait_read, deferred), deadline);
    if (ready.error) co_return std::nullopt;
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
