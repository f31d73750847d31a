#include "state/sweep.h"

#include "state/state.h"

#include <malloc.h>

#include <iterator>

namespace vr {

void reclaimMemory() { malloc_trim(0); }

void sweepStale(std::int64_t now) {
  const std::int64_t tt = now + kSweepLookaheadMs;
  auto stale = [tt](std::int64_t utime) { return utime + kSweepAgeLimitMs < tt; };
  std::erase_if(IPS, [&](const auto& entry) { return stale(entry.second.utime); });
  for (auto it = HOST.begin(); it != HOST.end();) {
    if (stale(it->second.utime)) {
      it = HOST.erase(it);
      continue;
    }
    std::erase_if(it->second.ips, [&](const auto& entry) { return stale(entry.second); });
    ++it;
  }
}

}  // namespace vr
