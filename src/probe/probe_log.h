#pragma once

// The debug log's lines of the measurements: one per probe, with the time
// it recorded or why it recorded nothing.

#include "platform/net/connect_attempt.h"
#include "platform/os/debug_log.h"

#include <cstdint>
#include <string>

namespace vr {

// Why an echo probe recorded nothing.
enum class EchoEnd : std::uint8_t { answered, silence, noRawSocket };

void logConnectProbe(const std::string& host, const std::string& ip, net::ConnectResult result, std::int64_t elapsedMs,
                     std::int64_t recordedMs);
void logEchoProbe(const std::string& host, const std::string& ip, EchoEnd end, std::int64_t pingMs);

// A connect probe's attempt ended with `result` after `elapsedMs` (for a
// connection, the kernel's time when it had one), and `recordedMs`
// (0: nothing) was recorded.
inline void noteConnectProbe(const std::string& host, const std::string& ip, net::ConnectResult result,
                             std::int64_t elapsedMs, std::int64_t recordedMs) {
  if (debug::on()) logConnectProbe(host, ip, result, elapsedMs, recordedMs);
}
inline void noteEchoProbe(const std::string& host, const std::string& ip, EchoEnd end, std::int64_t pingMs = 0) {
  if (debug::on()) logEchoProbe(host, ip, end, pingMs);
}

}  // namespace vr
