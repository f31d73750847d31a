#include "discovery/query_dns.h"

#include "discovery/host2ip_http.h"
#include "discovery/local_dns.h"
#include "discovery/resolver_table.h"
#include "discovery/start_lookup.h"
#include "discovery/tcp_dns.h"
#include "platform/bytes.h"
#include "platform/flight_budgets.h"
#include "platform/runtime.h"

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

namespace vr {
namespace {

std::optional<net::tcp::endpoint> endpointOf(const std::string& address, const std::string& port) {
  const auto ip = net::parseIpv4(address.c_str());
  unsigned number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, failure] = std::from_chars(port.data(), end, number);
  if (!ip || port.empty() || failure != std::errc() || stop != end || number > 65535) return std::nullopt;
  return net::tcp::endpoint(*ip, static_cast<unsigned short>(number));
}

struct Row {
  const std::string* address;
  const std::string* port;
  std::optional<net::tcp::endpoint> resolver;  // nothing if the row's texts do not parse
};

// The resolver table with its texts parsed, once: the table never changes.
const std::vector<Row>& rows() {
  static const std::vector<Row> parsed = [] {
    std::vector<Row> all;
    for (const auto& [address, port] : TCPDNS) all.push_back({&address, &port, endpointOf(address, port)});
    return all;
  }();
  return parsed;
}

const std::optional<net::tcp::endpoint>& subnetService() {
  static const std::optional<net::tcp::endpoint> parsed = endpointOf(kSubnetHttpDns, kHttpDnsPort);
  return parsed;
}

}  // namespace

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
  // One copy of the name for the whole fan-out; a lookup copies it only
  // when its connection attempt did not fail at once.
  const auto name = std::make_shared<const std::string>(host);

  // A lookup that finds the budget spent ends before it begins, as one whose
  // socket cannot be opened: the relay's sockets are never used up by a
  // storm of new names.
  Budget& lookups = lookupBudget();
  spawnWithin(lookups, [&] { return host2ipHttp(host, "", httpDnsHost, kHttpDnsPort, 0); });
  // The stagger of 1 to 30 ns that each row's pair of lookups takes before
  // connecting is the one trip through the io context's queue that begins
  // each attempt (startLookupTo).
  std::int32_t sleep = 0;
  for (const Row& row : rows()) {
    ++sleep;
    if (row.resolver) {
      startLookupTo(lookups, *row.resolver, [name, tcpbuf](net::StartedConnect attempt, net::Clock::time_point deadline) {
        return TcpDNS(*name, std::move(attempt), deadline, tcpbuf);
      });
    } else {
      spawnWithin(lookups, [&] { return TcpDNS(host, *row.address, *row.port, tcpbuf, sleep); });
    }
    if (subnetService()) {
      startLookupTo(lookups, *subnetService(),
                    [name, &row](net::StartedConnect attempt, net::Clock::time_point deadline) {
                      return host2ipHttp(*name, *row.address, kSubnetHttpDns, std::move(attempt), deadline);
                    });
    } else {
      spawnWithin(lookups, [&] { return host2ipHttp(host, *row.address, kSubnetHttpDns, kHttpDnsPort, sleep); });
    }
  }
  spawnWithin(lookups, [&] { return localDns(host); });
}

}  // namespace vr
