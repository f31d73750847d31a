#pragma once

// The relay's two upstream waits, one pair per io_context: each relay loop
// has its own timers, which only its thread touches.

#include "platform/net/fixed_waits.h"

#include <asio/io_context.hpp>

namespace vr {

struct UpstreamWaits {
  net::FixedWaits primary;
  net::FixedWaits fallback;
};

// The pair on `context`, made with the first query there; it lives as long
// as the context.
UpstreamWaits& upstreamWaits(asio::io_context& context);

}  // namespace vr
