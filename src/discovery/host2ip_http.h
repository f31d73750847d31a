#pragma once

#include "discovery/tcp_dns.h"
#include "platform/net/ip_text.h"

#include <asio/awaitable.hpp>

#include <string>

namespace vr {

// Asks an HTTP DNS service, on the connection that `connection` makes, for
// the addresses of `family` of `host` as seen from the network of `ip` (none
// when empty), and hands every piece of the answer to the candidate filter.
// `dnshost` is the service's name or address, for the Host line. `tally`,
// if any, counts the answer.
asio::awaitable<void> host2ipHttp(std::string host, std::string ip, std::string dnshost, Connecting connection,
                                  Tally tally = nullptr, net::IpFamily family = net::IpFamily::v4);

}  // namespace vr
