#pragma once

// A probe's time from the moment the kernel saw the answer arrive, not from
// when the probe's task got to run: probes run at the lowest priority, and
// on a busy device they wake long after the answer came.

#include "platform/net/connect_attempt.h"

#include <cstdint>
#include <optional>

namespace vr {

// The ms from `ts` (a timems() reading) to `arrivalNs` (wall clock, ns since
// the epoch) as timems() would have counted them then: an arrival within the
// millisecond of `ts` gives 0. `wallMs`, the probe's own reading, when there
// is no arrival, or one outside 0..wallMs, which only a clock set in between
// (or an emulator's garbled answer) gives.
std::int64_t measuredMs(std::int64_t ts, std::optional<std::int64_t> arrivalNs, std::int64_t wallMs);

// When the attempt's connection was made, by the kernel's timing of its
// handshake; nothing when it was not made or not timed.
std::optional<std::int64_t> connectedNs(const net::ConnectAttempt& attempt);

}  // namespace vr
