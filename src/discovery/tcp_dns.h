#pragma once

#include "discovery/discovery_log.h"
#include "platform/bytes.h"
#include "platform/net/net.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vr {

inline constexpr std::chrono::milliseconds kLookupConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kLookupReadWait{2000};
inline constexpr std::size_t kLookupReadBuffer = 2048;

// A lookup's connection to its source, made when awaited (net::connectHost,
// or net::finishConnect of an attempt begun already): a lookup holds no
// socket before it starts.
using Connecting = asio::awaitable<std::optional<net::tcp::socket>>;

// Asks a resolver over DNS over TCP with `tcpbuf` (the query with its length
// prefix) on the connection that `connection` makes, and harvests the reply
// of one read. `tally`, if any, counts the answer.
asio::awaitable<void> TcpDNS(std::string host, Connecting connection, SharedBytes tcpbuf, Tally tally = nullptr);

}  // namespace vr
