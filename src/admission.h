#pragma once

// Whether a client's query is served: the client must be local, must hold
// fewer than its share of the query budget, and a handler's place must be
// free. A query refused here is dropped silently before anything is started
// for it, as one the kernel drops when the socket's buffer is full.

#include "platform/budget.h"
#include "platform/client_shares.h"

#include <asio/ip/address.hpp>

#include <optional>

namespace vr {

// What a query's handler holds while it runs.
struct AdmittedQuery {
  ClientShares::Share share;
  Budget::Slot slot;
};

// One client may hold half of the query budget: a client that floods the
// service with queries its upstream never answers keeps half of the places
// busy for the relay's 6 s, not all of them.
inline constexpr std::size_t kClientShareDivisor = 2;

std::optional<AdmittedQuery> admitQuery(const asio::ip::address& client);

}  // namespace vr
