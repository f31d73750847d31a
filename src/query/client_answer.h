#pragma once

#include "platform/bytes.h"
#include "query/rewrite_outcome.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace vr {

// The reply's truncation bit (TC): the upstream cut it to fit a datagram.
bool truncatedReply(std::span<const std::uint8_t> reply);

// What the client gets for `reply`, the upstream's answer to `query` asked
// for `host`, whichever way both travelled: the harvest starts on the reply
// as received, and the rewrite gives the answer. A truncated reply goes out
// as received: the client drops it and asks again over TCP. What the
// rewrite did goes into `outcome`, if given.
asio::awaitable<SharedBytes> answerClient(std::string host, std::span<const std::uint8_t> query, SharedBytes reply,
                                          RewriteOutcome* outcome = nullptr);

}  // namespace vr
