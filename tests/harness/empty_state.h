#pragma once

#include "state/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vr::testing {

// Starts and ends every case with empty tables and the built-in ceilings.
class EmptyStateTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    goc([] {
      HOST.setCeilings(kHostCeiling, kAddressReferenceCeiling);
      HOST.clear();
      IPS.clear();
      DNSREQ.clear();
    });
  }
  // `ip` measured at `ms` for `host`.
  static void measured(const std::string& host, const std::string& ip, std::int64_t ms) {
    goc([&] {
      sethost(host).ips[ip] = timems();
      setips(ip).ms = ms;
    });
  }
};

}  // namespace vr::testing
