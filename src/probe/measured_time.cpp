#include "probe/measured_time.h"

#include "state/state.h"

namespace vr {

std::int64_t measuredMs(std::int64_t ts, std::optional<std::int64_t> arrivalNs, std::int64_t wallMs) {
  if (!arrivalNs) return wallMs;
  const std::int64_t kernelMs = timemsFromNs(*arrivalNs) - ts;
  return kernelMs >= 0 && kernelMs <= wallMs ? kernelMs : wallMs;
}

std::optional<std::int64_t> connectedNs(const net::ConnectAttempt& attempt) {
  if (attempt.result != net::ConnectResult::connected || !attempt.handshake) return std::nullopt;
  return attempt.sentNs + attempt.handshake->count() * 1'000;
}

}  // namespace vr
