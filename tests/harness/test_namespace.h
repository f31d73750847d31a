#pragma once

// Tests that open sockets to non-loopback addresses run only inside the
// suite's private network namespace (scripts/netns-run.sh): one whose only
// interfaces are lo and the suite's own TUN devices ("vrtun*").

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>

namespace vr::testing {

inline bool inTestNamespace() {
  const char* marker = std::getenv("VR_IN_TEST_NETNS");
  if (marker == nullptr || std::string(marker) != "1") return false;
  DIR* interfaces = opendir("/sys/class/net");
  if (interfaces == nullptr) return false;
  bool onlyTestInterfaces = true;
  while (dirent* entry = readdir(interfaces)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "lo" || name.rfind("vrtun", 0) == 0) continue;
    onlyTestInterfaces = false;
  }
  closedir(interfaces);
  return onlyTestInterfaces;
}

}  // namespace vr::testing

// Skips the test outside the suite's namespace.
#define VR_REQUIRE_TEST_NAMESPACE()                                                       \
  do {                                                                                    \
    if (!::vr::testing::inTestNamespace()) GTEST_SKIP() << "run via scripts/netns-run.sh"; \
  } while (0)
