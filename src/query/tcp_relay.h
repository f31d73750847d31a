#pragma once

#include "platform/bytes.h"

#include <asio/awaitable.hpp>

#include <memory>

namespace vr {

// The upstream's reply to a query that came over TCP, asked over TCP as
// well, on a fresh connection each time: the primary within its wait,
// else the fallback within its own, each time under a fresh ID. Nothing when
// neither gives a reply of at least the shortest length that carries the ID
// sent and the query's question; the reply taken carries the client's ID.
// `answeredBy`, if given, learns which upstream gave the reply.
asio::awaitable<std::shared_ptr<Bytes>> relayOverTcp(const Bytes& query, const char** answeredBy = nullptr);

}  // namespace vr
