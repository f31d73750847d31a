#include "query/answer_rewrite.h"

#include "query/ip_to_byte.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace vr {
namespace {

using dns::Record;

bool sameOwner(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

// An RRSIG's RDATA begins with the type it covers (RFC 4034 3.1).
bool signsA(const Record& record) {
  if (record.type() != dns::kTypeRrsig) return false;
  const auto rdata = record.rdata();
  return rdata.size() >= 2 && (rdata[0] << 8 | rdata[1]) == dns::kTypeA;
}

bool hasA(std::span<const Record> answers) {
  return std::any_of(answers.begin(), answers.end(), [](const Record& r) { return r.type() == dns::kTypeA; });
}

bool signedA(std::span<const Record> answers) { return std::any_of(answers.begin(), answers.end(), signsA); }

// The A records and the signatures over them to at most kShortTtl; whether any changed.
bool shortenTtls(std::span<Record> answers) {
  bool changed = false;
  for (Record& record : answers) {
    if ((record.type() == dns::kTypeA || signsA(record)) && record.ttl() > kShortTtl) {
      record.setTtl(kShortTtl);
      changed = true;
    }
  }
  return changed;
}

// Moves the A record of `address` to the place of the first A record of its
// RRset, the others of the set one place on; false when no A record holds it.
bool putFirst(std::span<Record> answers, std::array<std::uint8_t, 4> address) {
  const auto chosen = std::find_if(answers.begin(), answers.end(),
                                   [&](const Record& r) { return r.type() == dns::kTypeA && r.a() == address; });
  if (chosen == answers.end()) return false;
  std::vector<std::size_t> places;  // the set's A records up to the chosen one
  for (std::size_t i = 0; i <= static_cast<std::size_t>(chosen - answers.begin()); ++i) {
    if (answers[i].type() == dns::kTypeA && sameOwner(answers[i].name(), chosen->name())) places.push_back(i);
  }
  const Record moved = *chosen;
  for (std::size_t k = places.size() - 1; k > 0; --k) answers[places[k]] = answers[places[k - 1]];
  answers[places.front()] = moved;
  return true;
}

// Each A RRset to its first record carrying `address`; the rest of the set goes.
void replaceAddresses(dns::Message& reply, std::array<std::uint8_t, 4> address) {
  std::vector<std::string_view> owners;
  for (std::size_t i = 0; i < reply.answers().size();) {
    Record& record = reply.answers()[i];
    if (record.type() != dns::kTypeA) {
      ++i;
      continue;
    }
    const auto owner = record.name();
    if (std::any_of(owners.begin(), owners.end(), [&](std::string_view seen) { return sameOwner(seen, owner); })) {
      reply.eraseAnswer(i);
      continue;
    }
    owners.push_back(owner);
    record.setTtl(kShortTtl);
    record.setClass(dns::kClassIn);
    record.setA(address);
    ++i;
  }
}

}  // namespace

RewriteOutcome rewriteAnswers(dns::Message& reply, const std::string& ipv4x, AsSentReason& reason) {
  reason = AsSentReason::none;
  if (!hasA(reply.answers())) {
    reason = AsSentReason::noARecords;
    return RewriteOutcome::asSent;
  }
  if (ipv4x.empty()) {
    if (shortenTtls(reply.answers())) return RewriteOutcome::firstAnswerShortened;
    reason = AsSentReason::shortAlready;
    return RewriteOutcome::asSent;
  }
  const auto address = ipToByte(ipv4x);
  if (signedA(reply.answers())) {
    if (!putFirst(reply.answers(), address)) return RewriteOutcome::signedSetAsSent;
    shortenTtls(reply.answers());
    return RewriteOutcome::signedSetReordered;
  }
  replaceAddresses(reply, address);
  reply.setFlags(reply.flags() & ~dns::kFlagAuthenticData);
  return RewriteOutcome::rewritten;
}

}  // namespace vr
