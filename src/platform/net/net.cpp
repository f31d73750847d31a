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
