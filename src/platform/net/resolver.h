#pragma once

// The operating system's host name resolver, which blocks, run on a few
// threads of its own so that the io thread never waits for it.

#include "platform/net/net.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vr::net {

enum class Family { any, ipv4 };

// Threads that run lookups; a burst queues behind them instead of growing
// threads.
inline constexpr int kResolverThreads = 4;
// Lookups queued for those threads at most. A waiter gives up at its
// deadline, but its job stays queued until a thread reaches it, and a slow
// resolver (one that times out, behind a dead link) holds every thread for
// seconds: without a bound, a burst of first sights would queue jobs faster
// than they drain. Past it a new lookup fails at once: a queue that a thread
// skipping expired jobs has not emptied means a resolver far slower than
// its callers' deadlines. As many as the discovery's lookups in flight.
inline constexpr std::size_t kResolverQueue = 512;

// Starts the threads now, at the calling thread's scheduling priority,
// which they keep; else the first lookup starts them. The service calls it
// before any thread lowers its own.
void startResolverThreads();

// All addresses of `name` as the resolver gives them, in its order, as
// texts. Nothing when the resolver fails, its queue is full or `deadline`
// passes first; a lookup still waiting in the queue at its deadline is never
// started, and a result that comes too late is dropped.
asio::awaitable<std::optional<std::vector<std::string>>> resolve(std::string name, Family family,
                                                                 Clock::time_point deadline);

// Lookups queued now, not yet taken by a thread; for tests.
std::size_t queuedLookups();

}  // namespace vr::net
