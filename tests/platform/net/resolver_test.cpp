#include "platform/net/resolver.h"

#include "harness/test_namespace.h"
#include "tasks/threads.h"

#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vr::net {
namespace {

// The suite's namespace sends the system resolver to 127.0.0.53, once, with
// a timeout of a second: a socket there that never answers holds each
// lookup that long, as a resolver behind a dead link does. Waiters that give
// up leave their jobs behind them; a burst of them keeps no more queued than
// the bound, and the threads drain the rest once the resolver returns.
asio::awaitable<void> lookUpOnce(int i, int& ended, int& answered) {
  const auto found =
      co_await resolve("n" + std::to_string(i) + ".slow.test", Family::ipv4, Clock::now() + std::chrono::milliseconds(20));
  answered += found.has_value();
  ++ended;
}

TEST(ResolverTest, ASlowResolverQueuesNoMoreThanItsBound) {
  VR_REQUIRE_TEST_NAMESPACE();
  asio::ip::udp::socket silent(io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.53"), 53));
  const int asked = kResolverThreads + 3 * static_cast<int>(kResolverQueue);
  int ended = 0;
  int answered = 0;
  for (int i = 0; i < asked; ++i) startNow(io(), lookUpOnce(i, ended, answered));
  ASSERT_TRUE(runUntil([&] { return ended == asked; }, 10'000));
  EXPECT_EQ(answered, 0);
  EXPECT_LE(queuedLookups(), kResolverQueue);
  silent.close();
  EXPECT_TRUE(runUntil([] { return queuedLookups() == 0; }, 10'000));
}

}  // namespace
}  // namespace vr::net
