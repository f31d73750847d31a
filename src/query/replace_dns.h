#pragma once

#include "platform/bytes.h"
#include "platform/dns/dns_message.h"
#include "query/rewrite_outcome.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vr {

inline constexpr std::uint32_t kRewrittenTtl = 10;
// An upstream address this fast is handed out before any other...
inline constexpr std::int64_t kPreferredBelowMs = 53;
// ...once this long has passed since the host's first sight or refresh.
inline constexpr std::int64_t kPreferenceDelayMs = 3000;
inline constexpr std::int64_t kRefreshAfterMs = 30'000;
inline constexpr int kChoicePasses = 30;
inline constexpr std::size_t kRewriteCapacity = 512;

// The host's time tests, against its utime.
inline bool preferenceActive(std::int64_t utime, std::int64_t now) { return utime + kPreferenceDelayMs < now; }
inline bool refreshDue(std::int64_t utime, std::int64_t now) { return utime + kRefreshAfterMs < now; }

// The reply the client gets: `reply` with every A record of its answer
// section carrying the address chosen for `host` and TTL 10, or `reply`
// itself when nothing is chosen or it does not decode. Refreshes the host
// when its last refresh is old. `query` must outlive the call. What it did
// goes into `outcome`, if given.
asio::awaitable<SharedBytes> replaceDns(std::string host, std::span<const std::uint8_t> query, SharedBytes reply,
                                        RewriteOutcome* outcome = nullptr);
// The same with `reply` decoded already (nothing: it does not decode).
asio::awaitable<SharedBytes> replaceDns(std::string host, std::span<const std::uint8_t> query, SharedBytes reply,
                                        std::optional<dns::Message> decoded, RewriteOutcome* outcome = nullptr);

}  // namespace vr
