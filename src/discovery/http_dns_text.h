#pragma once

#include "platform/net/ip_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The lookup's request text: GET /resolve with `host` and the client
// subnet `ip` as percent-encoded query values, and `dnshost` as the Host;
// it asks for A records, or for AAAA records with `family` v6.
std::string httpDnsRequest(std::string_view host, std::string_view ip, std::string_view dnshost,
                           net::IpFamily family = net::IpFamily::v4);

// The pieces of the body of `answer` (the bytes of the first read), taken
// as a JSON array of address strings without parsing JSON: the text after
// the first blank line, without double quotes, without its first and last
// byte, split at commas. Empty when there is no blank line or too little
// body.
std::vector<std::string> httpDnsAnswerPieces(std::string_view answer);

}  // namespace vr
