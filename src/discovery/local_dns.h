#pragma once

#include "discovery/discovery_log.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace vr {

inline constexpr std::chrono::milliseconds kLocalDnsDeadline{100};

// Asks the system resolver for every address of `host`; the answer becomes
// the host's upstream addresses, whatever they were, and each address a
// candidate. A lookup that fails or misses its deadline changes nothing.
// `tally`, if any, counts the answer.
asio::awaitable<void> localDns(std::string host, Tally tally = nullptr);

}  // namespace vr
