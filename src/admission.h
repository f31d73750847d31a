#pragma once

// Whether a client's query is served: the client must be local and a query
// handler's place must be free. A query refused here is dropped silently
// before anything is started for it, as one the kernel drops when the
// socket's buffer is full.

#include "platform/budget.h"

#include <asio/ip/address.hpp>

#include <optional>

namespace vr {

// The place that the client's handler holds while it runs, or nothing.
std::optional<Budget::Slot> admitQuery(const asio::ip::address& client);

}  // namespace vr
