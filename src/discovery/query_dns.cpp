#include "discovery/query_dns.h"

#include "discovery/host2ip_http.h"
#include "discovery/local_dns.h"
#include "discovery/resolver_table.h"
#include "discovery/tcp_dns.h"
#include "platform/budget/budget.h"
#include "platform/bytes.h"
#include "platform/net/connect_host.h"
#include "platform/budget/flight_budgets.h"
#include "platform/os/runtime.h"
#include "platform/net/start_connect.h"

#include <asio/post.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace vr {
namespace {

std::optional<net::tcp::endpoint> endpointOf(const std::string& address, const std::string& port) {
  const auto ip = net::parseIpv4(address.c_str());
  const auto number = net::parsePort(port);
  if (!ip || !number) return std::nullopt;
  return net::tcp::endpoint(*ip, *number);
}

struct Row {
  const std::string* address;
  std::optional<net::tcp::endpoint> resolver;  // nothing if the row's texts do not parse
};

// The resolver table with its texts parsed, once: the table never changes.
const std::vector<Row>& rows() {
  static const std::vector<Row> parsed = [] {
    std::vector<Row> all;
    for (const auto& [address, port] : TCPDNS) all.push_back({&address, endpointOf(address, port)});
    return all;
  }();
  return parsed;
}

const std::optional<net::tcp::endpoint>& subnetService() {
  static const std::optional<net::tcp::endpoint> parsed = endpointOf(kSubnetHttpDns, kHttpDnsPort);
  return parsed;
}

// One of a row's two lookups, from the io context's queue on. Its first step
// is the connection attempt, begun before the lookup is a task: where a
// source refuses at once (a resolver that is down behind a router that
// resets, a test namespace), the lookup ends there without a task, timer
// or reactor registration. An attempt under way goes on as the
// lookup's task, which holds the place; it starts at once, since this runs
// on the io thread and outside the lock.
struct RowLookup {
  Budget::Slot place;
  const Row* row;
  std::shared_ptr<const std::string> host;
  SharedBytes tcpbuf;  // the TCP lookup's query; none for the HTTP DNS lookup
  Tally tally;
  net::IpFamily family;

  void operator()() {
    countLookup(tally, tcpbuf ? Lookup::tcp : Lookup::http);
    const auto deadline = net::Clock::now() + kLookupConnectTimeout;
    auto attempt = net::startConnect(tcpbuf ? *row->resolver : *subnetService());
    if (!attempt) return;
    auto connection = net::finishConnect(std::move(*attempt), deadline);
    if (tcpbuf) {
      startNow(holding(std::move(place), TcpDNS(*host, std::move(connection), std::move(tcpbuf), std::move(tally))));
    } else {
      startNow(holding(std::move(place), host2ipHttp(*host, *row->address, kSubnetHttpDns, std::move(connection),
                                                     std::move(tally), family)));
    }
  }
};

}  // namespace

SharedBytes frameTcpQuery(std::span<const std::uint8_t> buf) {
  auto framed = std::make_shared<Bytes>();
  framed->reserve(buf.size() + 2);
  framed->push_back(static_cast<std::uint8_t>(buf.size() >> 8));
  framed->push_back(static_cast<std::uint8_t>(buf.size() & 0xFF));
  framed->insert(framed->end(), buf.begin(), buf.end());
  return framed;
}

void queryDns(const std::string& host, std::span<const std::uint8_t> buf, net::IpFamily family) {
  if (buf.size() < 3) return;
  // A client's query is one datagram of at most 65 535 bytes, so its length always fits.
  const SharedBytes tcpbuf = frameTcpQuery(buf);
  // One copy of the name for the row lookups; each copies it only when its
  // connection attempt did not fail at once.
  const auto name = std::make_shared<const std::string>(host);
  const Tally tally = startTally(host, family);

  // A lookup that finds the budget spent ends before it begins, as one whose
  // socket cannot be opened: the relay's sockets are never used up by a
  // storm of new names.
  Budget& lookups = lookupBudget();
  spawnWithin(lookups, [&] {
    countLookup(tally, Lookup::http);
    return host2ipHttp(host, "", httpDnsHost, net::connectHost(httpDnsHost, kHttpDnsPort, kLookupConnectTimeout),
                       tally, family);
  });
  // Each row's pair of lookups pauses 1 to 30 ns before connecting: the one
  // trip through the io context's queue that begins each attempt. A row whose
  // texts do not parse (none of the built-in ones) is left out, as lookups
  // whose connection fails.
  for (const Row& row : rows()) {
    if (row.resolver) {
      if (auto place = lookups.tryTake()) {
        asio::post(io(), RowLookup{std::move(*place), &row, name, tcpbuf, tally, family});
      }
    }
    if (subnetService()) {
      if (auto place = lookups.tryTake()) {
        asio::post(io(), RowLookup{std::move(*place), &row, name, nullptr, tally, family});
      }
    }
  }
  spawnWithin(lookups, [&] {
    countLookup(tally, Lookup::system);
    return localDns(host, tally);
  });
}

}  // namespace vr
