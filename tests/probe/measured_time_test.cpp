#include "probe/measured_time.h"

#include <gtest/gtest.h>

#include <optional>

namespace vr {
namespace {

constexpr std::int64_t kTs = 1'797'000'000'000;  // the probe's start, a timems() reading
constexpr std::int64_t kTsNs = kTs * 1'000'000;

// A connection's time: from the probe's start to the clock read before the
// SYN plus the kernel's round trip, counted in whole ms of the wall clock as
// timems() would have read them; the probe's own reading without the kernel.
TEST(MeasuredTimeTest, ConnectTimeFromTheKernelsHandshake) {
  using net::ConnectResult;
  struct Case {
    const char* what;
    ConnectResult result;
    std::int64_t sentAfterNs;               // from kTs to the SYN
    std::optional<std::int64_t> handshakeUs;
    std::int64_t wallMs;                    // what the probe's task read
    std::int64_t expected;
  } cases[] = {
      {"a stalled task", ConnectResult::connected, 200'000, 40'000, 27'000, 40},
      {"a slow socket before the SYN", ConnectResult::connected, 3'500'000, 10'000, 600, 13},
      {"the kernel agrees", ConnectResult::connected, 200'000, 40'000, 40, 40},
      {"within the start's ms", ConnectResult::connected, 200'000, 799, 3, 0},
      {"just into the next ms", ConnectResult::connected, 200'000, 800, 3, 1},
      {"long, no bound", ConnectResult::connected, 500'000, 995'000, 1'200, 995},
      {"no sample", ConnectResult::connected, 200'000, std::nullopt, 27'000, 27'000},
      {"no sample, same ms", ConnectResult::connected, 200'000, std::nullopt, 0, 0},
      {"a refusal has no kernel time", ConnectResult::refusedByPeer, 200'000, 40'000, 52, 52},
      {"a time-out", ConnectResult::timedOut, 200'000, std::nullopt, 1'000, 1'000},
      // Only a clock set between the readings puts the kernel's moment
      // after the probe's own or before its start.
      {"later than the task saw it", ConnectResult::connected, 200'000, 60'000, 30, 30},
      {"before the start", ConnectResult::connected, -5'000'000, 1'000, 12, 12},
  };
  for (const auto& c : cases) {
    net::ConnectAttempt attempt;
    attempt.result = c.result;
    attempt.sentNs = kTsNs + c.sentAfterNs;
    if (c.handshakeUs) attempt.handshake = std::chrono::microseconds(*c.handshakeUs);
    EXPECT_EQ(measuredMs(kTs, connectedNs(attempt), c.wallMs), c.expected) << c.what;
  }
}

// An echo answer's time: from the probe's start to the kernel's arrival stamp.
TEST(MeasuredTimeTest, EchoTimeFromTheArrivalStamp) {
  struct Case {
    std::optional<std::int64_t> arrivalAfterNs;
    std::int64_t wallMs;
    std::int64_t expected;
  } cases[] = {
      {30'400'000, 900, 30}, {30'400'000, 30, 30}, {999'999, 1, 0}, {1'000'000, 1, 1},
      {std::nullopt, 900, 900}, {std::nullopt, 0, 0}, {-1, 7, 7}, {31'000'000, 30, 30},
  };
  for (const auto& c : cases) {
    const auto arrival = c.arrivalAfterNs ? std::optional(kTsNs + *c.arrivalAfterNs) : std::nullopt;
    EXPECT_EQ(measuredMs(kTs, arrival, c.wallMs), c.expected)
        << (c.arrivalAfterNs ? *c.arrivalAfterNs : -999) << " " << c.wallMs;
  }
}

}  // namespace
}  // namespace vr
