#include "discovery/query_dns.h"

#include "discovery/host2ip_http.h"
#include "discovery/local_dns.h"
#include "discovery/resolver_table.h"
#include "discovery/tcp_dns.h"
#include "platform/bytes.h"
#include "platform/flight_budgets.h"
#include "platform/runtime.h"

#include <memory>

namespace vr {

SharedBytes frameTcpQuery(std::span<const std::uint8_t> buf) {
  auto framed = std::make_shared<Bytes>();
  framed->reserve(buf.size() + 2);
  framed->push_back(static_cast<std::uint8_t>(buf.size() >> 8));
  framed->push_back(static_cast<std::uint8_t>(buf.size() & 0xFF));
  framed->insert(framed->end(), buf.begin(), buf.end());
  return framed;
}

void queryDns(const std::string& host, std::span<const std::uint8_t> buf) {
  if (buf.size() < 3) return;
  // A client's query is one datagram of at most 65 535 bytes, so its length always fits.
  const SharedBytes tcpbuf = frameTcpQuery(buf);

  // A lookup that finds the budget spent ends before it begins, as one whose
  // socket cannot be opened: the relay's sockets are never used up by a
  // storm of new names.
  Budget& lookups = lookupBudget();
  spawnWithin(lookups, [&] { return host2ipHttp(host, "", httpDnsHost, kHttpDnsPort, 0); });
  std::int32_t sleep = 0;
  for (const auto& resolver : TCPDNS) {
    // Named, not bound: clang 14 (the sanitizer builds) cannot capture a
    // structured binding in a lambda.
    const std::string& address = resolver.first;
    const std::string& port = resolver.second;
    ++sleep;
    spawnWithin(lookups, [&] { return TcpDNS(host, address, port, tcpbuf, sleep); });
    spawnWithin(lookups, [&] { return host2ipHttp(host, address, kSubnetHttpDns, kHttpDnsPort, sleep); });
  }
  spawnWithin(lookups, [&] { return localDns(host); });
}

}  // namespace vr
