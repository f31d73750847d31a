#include "platform/net/icmp.h"

#include "platform/net/deadline.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vr::net {

namespace {

asio::awaitable<std::optional<icmp::socket>> openConnected(const icmp::endpoint& any, const icmp::endpoint& to) {
  icmp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(any.protocol(), ec);
  if (!ec) socket.bind(any, ec);
  if (!ec) socket.connect(to, ec);
  if (ec) co_return std::nullopt;
  // Until the connect, the socket received every ICMP message that reached
  // this host; what it holds now did not necessarily come from `to`.
  socket.non_blocking(true, ec);
  std::array<unsigned char, 1500> stray;
  while (!ec) socket.receive(asio::buffer(stray), 0, ec);
  co_return std::optional<icmp::socket>(std::move(socket));
}

}  // namespace

asio::awaitable<std::optional<icmp::socket>> openIcmp(const asio::ip::address_v4& to) {
  co_return co_await openConnected(icmp::endpoint(asio::ip::address_v4::any(), 0), icmp::endpoint(to, 0));
}

asio::awaitable<std::optional<icmp::socket>> openIcmp(const asio::ip::address_v6& to) {
  co_return co_await openConnected(icmp::endpoint(asio::ip::address_v6::any(), 0), icmp::endpoint(to, 0));
}

asio::awaitable<void> sendIcmp(icmp::socket& socket, asio::const_buffer message) {
  asio::error_code ignored;
  co_await socket.async_send(message, asio::redirect_error(asio::use_awaitable, ignored));
}

namespace {

// What a connected raw socket reports when an ICMP error about what it sent
// arrives, from whichever router sent it (icmp_err_convert and
// icmpv6_err_convert in the kernel; ICMPv6 says EACCES for a prohibition).
bool raisedByIcmpReport(const asio::error_code& ec) {
  switch (ec.value()) {
    case EACCES:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case ECONNREFUSED:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

bool fromAddress(const std::uint8_t* packet, std::size_t size, const asio::ip::address_v4& from) {
  if (size < 20 || packet[0] >> 4 != 4) return false;
  const auto source = from.to_bytes();
  return std::memcmp(packet + 12, source.data(), 4) == 0;
}

}  // namespace

asio::awaitable<std::optional<std::size_t>> receiveFromAddress(icmp::socket& socket, asio::mutable_buffer into,
                                                               const asio::ip::address_v4& from,
                                                               Clock::time_point deadline) {
  for (;;) {
    const Completion done = co_await untilDeadline(socket.async_receive(into, deferred), deadline);
    if (raisedByIcmpReport(done.error)) continue;
    if (done.error) co_return std::nullopt;
    if (fromAddress(static_cast<const std::uint8_t*>(into.data()), done.bytes, from)) co_return done.bytes;
  }
}

asio::awaitable<std::optional<std::size_t>> receiveFromAddress(icmp::socket& socket, asio::mutable_buffer into,
                                                               const asio::ip::address_v6& from,
                                                               Clock::time_point deadline) {
  for (;;) {
    icmp::endpoint sender;
    const Completion done = co_await untilDeadline(socket.async_receive_from(into, sender, deferred), deadline);
    if (raisedByIcmpReport(done.error)) continue;
    if (done.error) co_return std::nullopt;
    if (sender.address() == asio::ip::address(from)) co_return done.bytes;
  }
}

}  // namespace vr::net
