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

// One client may hold three quarters of the query budget: a client that
// floods the service with queries its upstream never answers keeps those
// busy for the relay's 6 s, and the other quarter still serves everyone
// else, while a busy client alone is hardly ever held back.
std::size_t clientShare(std::size_t queryBudget);

std::optional<AdmittedQuery> admitQuery(const asio::ip::address& client);

}  // namespace vr
