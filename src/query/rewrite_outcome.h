#pragma once

#include "platform/bytes.h"

#include <cstdint>
#include <string>

namespace vr {

// What the rewrite did to a reply, as the client gets it.
enum class RewriteOutcome {
  // A or AAAA, as the query asks.
  rewritten,             // each A RRset of the answer is the chosen address once, TTL 10, AD cleared
  signedSetReordered,    // a signed A RRset kept whole, the chosen address first, TTLs at most 10
  signedSetAsSent,       // a signed A RRset without the chosen address: the reply as sent
  firstAnswerShortened,  // no address chosen yet: the A records' TTLs lowered to at most 10
  ipv6Withheld,          // an AAAA answer without its AAAA records: the host's IPv4 serves a client better
  asSent,                // the reply as sent, for `AsSentReason`
};

enum class AsSentReason {
  none,           // the outcome is not asSent
  notAnAQuery,    // no host: the query asks no A question
  truncated,      // the client asks again over TCP
  doesNotDecode,  // the reply is no whole DNS message
  noARecords,     // the answer section holds no A record (no AAAA record, for an AAAA query)
  shortAlready,   // no address chosen, and every A TTL is at most 10 already
  tooLarge,       // the changed reply would not encode
};

// Where the chosen address came from.
enum class ChoiceSource : std::uint8_t {
  upstream,  // a fast address among those a resolver gave for the host
  measured,  // the fastest-address choice among the host's measured ones
};

struct Rewrite {
  SharedBytes reply;              // what the client gets
  RewriteOutcome outcome = RewriteOutcome::asSent;
  AsSentReason reason = AsSentReason::none;
  std::string address;            // the chosen address; empty when none was chosen
  std::int64_t ms = 0;            // the chosen address's measured time when it was chosen
  ChoiceSource source = ChoiceSource::measured;
};

}  // namespace vr
