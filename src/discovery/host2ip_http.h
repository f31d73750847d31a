#pragma once

#include "platform/net.h"
#include "platform/start_connect.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// Asks the HTTP DNS service at `dnshost`:`dnsport` for the IPv4 addresses
// of `host` as seen from the network of `ip` (none when empty), and hands
// every piece of the answer to the candidate filter.
asio::awaitable<void> host2ipHttp(std::string host, std::string ip, std::string dnshost, std::string dnsport,
                                  std::int32_t sleep);

// The same lookup from a connection attempt to the service begun already,
// which must be made before `connectDeadline`.
asio::awaitable<void> host2ipHttp(std::string host, std::string ip, std::string dnshost, net::StartedConnect attempt,
                                  net::Clock::time_point connectDeadline);

}  // namespace vr
