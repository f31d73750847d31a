#pragma once

#include "platform/bytes.h"
#include "platform/start_connect.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vr {

inline constexpr std::chrono::milliseconds kLookupConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kLookupReadWait{2000};
inline constexpr std::size_t kLookupReadBuffer = 2048;

// Asks the resolver at `ip`:`port` over DNS over TCP with `tcpbuf` (the
// query with its length prefix) and harvests the reply of one read.
asio::awaitable<void> TcpDNS(std::string host, std::string ip, std::string port, SharedBytes tcpbuf,
                             std::int32_t sleep);

// The same lookup from a connection attempt begun already, which must be
// made before `connectDeadline`.
asio::awaitable<void> TcpDNS(std::string host, net::StartedConnect attempt, net::Clock::time_point connectDeadline,
                             SharedBytes tcpbuf);

}  // namespace vr
