#pragma once

#include "platform/bytes.h"
#include "platform/net/ip_text.h"

#include <cstdint>
#include <span>
#include <string>

namespace vr {

// `buf` framed for DNS over TCP: its length as two big-endian bytes, then
// the bytes; `buf` holds at most 65 535 bytes.
SharedBytes frameTcpQuery(std::span<const std::uint8_t> buf);

// Starts the discovery of candidate addresses for `host` from every source
// at once; `buf` is the client's query, which the TCP lookups send as their
// own, and `family` what the HTTP DNS lookups ask for (A or AAAA records,
// as `buf` does). Callers hold the state lock, so this only frames the query
// and starts tasks: it never waits and never takes the lock.
void queryDns(const std::string& host, std::span<const std::uint8_t> buf, net::IpFamily family = net::IpFamily::v4);

}  // namespace vr
