#pragma once

// How a lookup to an address text begins: with its connection attempt, on an
// io thread, before it is a task. A discovery's lookups nearly all go to
// address texts, and where their sources refuse at once (a resolver that is
// down behind a router that resets, a test namespace) each would otherwise
// pay for a task, a strand, a timer and the reactor only to learn that.

#include "discovery/tcp_dns.h"
#include "platform/budget.h"
#include "platform/runtime.h"
#include "platform/start_connect.h"

#include <asio/post.hpp>

#include <utility>

namespace vr {

// Once `budget` gives a place, the attempt to `to` is begun from the io
// context's queue (the yield that the lookups' nanosecond pause amounts to);
// an attempt that did not fail at once goes on as the task
// make(attempt, deadline), which holds the place. An attempt that failed at
// once ends there with its place, as a lookup whose connect fails. Never
// waits: callers may hold the state lock.
template <class Make>
void startLookupTo(Budget& budget, const net::tcp::endpoint& to, Make&& make) {
  auto slot = budget.tryTake();
  if (!slot) return;
  asio::post(io(), [slot = std::move(*slot), to, make = std::forward<Make>(make)]() mutable {
    const auto deadline = net::Clock::now() + kLookupConnectTimeout;
    auto attempt = net::startConnect(to);
    if (!attempt) return;
    spawn(holding(std::move(slot), make(std::move(*attempt), deadline)));
  });
}

}  // namespace vr
