#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The lookup's request text: GET /resolve with `host` and the client
// subnet `ip` as percent-encoded query values, and `dnshost` as the Host.
std::string httpDnsRequest(std::string_view host, std::string_view ip, std::string_view dnshost);

// The pieces of the body of `answer` (the bytes of the first read), taken
// as a JSON array of address strings without parsing JSON: the text after
// the first blank line, without double quotes, without its first and last
// byte, split at commas. Empty when there is no blank line or too little
// body.
std::vector<std::string> httpDnsAnswerPieces(std::string_view answer);

}  // namespace vr
