#pragma once

// The debug log's lines of the query handlers: one per query answered and
// one per query that got no answer. Each note costs one relaxed load while
// the log is off.

#include "platform/os/debug_log.h"
#include "query/rewrite_outcome.h"

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace vr {

using QueryClock = std::chrono::steady_clock;

// When the handler began, for the time taken; nothing read while the log is off.
inline QueryClock::time_point queryBegan() { return debug::on() ? QueryClock::now() : QueryClock::time_point{}; }

// Who asked, and how: "udp" or "tcp"; `port` 0 when not worth telling.
struct QueryClient {
  const char* transport;
  asio::ip::address address;
  unsigned short port;
};

void logAnswered(const QueryClient& client, const std::string& host, std::span<const std::uint8_t> query,
                 const Rewrite& rewrite, const char* upstream, QueryClock::time_point began);
void logUnanswered(const QueryClient& client, const std::string& host, std::span<const std::uint8_t> query,
                   const char* tried, QueryClock::time_point began);

// What went out for a query, and which upstream answered it.
inline void noteAnswered(const QueryClient& client, const std::string& host, std::span<const std::uint8_t> query,
                         const Rewrite& rewrite, const char* upstream, QueryClock::time_point began) {
  if (debug::on()) logAnswered(client, host, query, rewrite, upstream, began);
}
// A query that got no answer; `tried` lists the upstreams asked, comma-separated.
inline void noteUnanswered(const QueryClient& client, const std::string& host, std::span<const std::uint8_t> query,
                           const char* tried, QueryClock::time_point began) {
  if (debug::on()) logUnanswered(client, host, query, tried, began);
}

// The query's first question's type as its mnemonic (a number when it has
// none), "none" without a question, "undecodable" when it cannot be read.
std::string questionType(std::span<const std::uint8_t> query);

}  // namespace vr
