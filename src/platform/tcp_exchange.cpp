#include "platform/tcp_exchange.h"

#include "platform/read_when_ready.h"
#include "platform/tcp_framing.h"

namespace vr::net {

asio::awaitable<std::optional<Bytes>> exchangeFramed(const tcp::endpoint& to, std::span<const std::uint8_t> message,
                                                     Clock::time_point deadline) {
  auto framed = dns::frame(message);
  if (!framed) co_return std::nullopt;
  auto connection = co_await connect(to, deadline - Clock::now());
  if (!connection) co_return std::nullopt;
  // A failed write shows itself in the read that follows.
  co_await writeAll(*connection, asio::buffer(*framed));
  // The prefix first, then as many bytes as it announces.
  Bytes reply;
  std::size_t wanted = dns::kTcpLengthPrefix;
  while (reply.size() < wanted) {
    auto read = co_await readOnceWhenReady(*connection, wanted - reply.size(), deadline);
    if (!read) co_return std::nullopt;
    reply.insert(reply.end(), read->begin(), read->end());
    if (wanted == dns::kTcpLengthPrefix && reply.size() == wanted) wanted += std::size_t{reply[0]} << 8 | reply[1];
  }
  reply.erase(reply.begin(), reply.begin() + dns::kTcpLengthPrefix);
  co_return reply;
}

}  // namespace vr::net
