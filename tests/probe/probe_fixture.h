#pragma once

#include "harness/empty_state.h"
#include "platform/os/runtime.h"
#include "state/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vr::testing {

// A time measured against a simulated delay: never shorter than the delay
// (less the truncation to whole ms), a few ms longer at most; the suite
// runs tests side by side, which costs a probe up to about 10 ms more.
inline void expectMeasured(std::int64_t measured, std::int64_t delayMs, const std::string& what) {
  // Under an emulator (the router build's tests) every step takes longer.
  const std::int64_t kSlackMs = std::getenv("VR_EMULATED") ? 100 : 15;
  EXPECT_GE(measured, delayMs - 1) << what;
  EXPECT_LE(measured, delayMs + kSlackMs) << what;
}

class ProbeStateFixture : public EmptyStateTest {
 protected:
  static std::optional<IpInfo> ipRecord(const std::string& ip) {
    std::optional<IpInfo> found;
    goc([&] {
      if (auto it = IPS.find(ip); it != IPS.end()) found = it->second;
    });
    return found;
  }
  static bool hasHost(const std::string& host) {
    bool found = false;
    goc([&] { found = HOST.count(host) == 1; });
    return found;
  }
  // HOST[host].ips[ip], if both exist.
  static std::optional<std::int64_t> measuredAt(const std::string& host, const std::string& ip) {
    std::optional<std::int64_t> found;
    goc([&] {
      auto h = HOST.find(host);
      if (h == HOST.end()) return;
      if (auto it = h->second.ips.find(ip); it != h->second.ips.end()) found = it->second;
    });
    return found;
  }
};

}  // namespace vr::testing
