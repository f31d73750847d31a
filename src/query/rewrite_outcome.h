#pragma once

// What the rewrite did with one reply, for the debug log: the address that
// went out and where it came from, or why the reply went out as sent.

#include "platform/bytes.h"

#include <cstdint>
#include <string>

namespace vr {

enum class ChoiceSource : std::uint8_t {
  upstream,  // a fast address among those a resolver gave for the host
  measured,  // the fastest-address choice among the host's measured ones
};

struct RewriteOutcome {
  std::string address;      // empty: the reply went out as sent
  std::int64_t ms = 0;      // the address's measured time
  ChoiceSource source = ChoiceSource::measured;
  const char* asSent = "";  // why it went out as sent, one word

  // Under goc: `address` was chosen from `source`; "" when none was.
  void chose(const std::string& chosen, ChoiceSource from);
};

// `reply`, noting in `outcome` (if any) that it goes out as sent because of `why`.
inline SharedBytes sentAs(RewriteOutcome* outcome, const char* why, SharedBytes reply) {
  if (outcome != nullptr) {
    outcome->address.clear();
    outcome->asSent = why;
  }
  return reply;
}

}  // namespace vr
