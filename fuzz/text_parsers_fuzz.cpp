// The parsers of outside text: HTTP DNS answers, candidate address texts and
// the address bytes of the rewrite. Besides crashes and undefined behaviour,
// it checks what the rest of the system relies on: an admitted address is
// canonical dotted decimal, so its bytes spell it again, and the pieces of an
// answer never hold a double quote or a comma.
#include "discovery/http_dns_text.h"
#include "probe/candidate_filter.h"
#include "query/ip_to_byte.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string& piece : vr::httpDnsAnswerPieces(text)) {
    if (piece.find('"') != std::string::npos || piece.find(',') != std::string::npos) std::abort();
    if (vr::passesCandidateFilter(piece)) {
      const auto bytes = vr::ipToByte(piece);
      const std::string spelled = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                                  std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
      if (spelled != piece) std::abort();
    }
  }
  if (vr::passesCandidateFilter(text)) {
    const auto bytes = vr::ipToByte(text);
    const std::string spelled = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                                std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    if (spelled != text) std::abort();
  }
  // The request keeps one request line and its five header lines whatever the name holds.
  const std::string request = vr::httpDnsRequest(text, text, "dns.alidns.com");
  std::size_t pairs = 0, returns = 0, newlines = 0;
  for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at + 2)) ++pairs;
  for (const char c : request) {
    returns += c == '\r';
    newlines += c == '\n';
  }
  if (pairs != 7 || returns != 7 || newlines != 7 || request.find(' ', 4) != request.find(" HTTP/1.1\r\n")) std::abort();
  return 0;
}
