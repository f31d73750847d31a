#include "platform/reply_match.h"

#include "platform/dns_message.h"

namespace vr::dns {

bool replyMatchesQuery(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  if (query.size() < 2 || reply.size() < 2 || query[0] != reply[0] || query[1] != reply[1]) return false;
  if (!Message::decode(query)) return true;
  return sameQuestions(query, reply);
}

}  // namespace vr::dns
