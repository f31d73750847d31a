#include "probe/http_head.h"

#include "platform/flight_budgets.h"
#include "platform/net.h"
#include "platform/runtime.h"
#include "probe/ping.h"
#include "state/state.h"

#include <chrono>

namespace vr {

ConnectOutcome classifyConnect(bool connected, std::int64_t tcpMs, std::int64_t timeout) {
  if (!connected && (tcpMs > timeout - 10 || tcpMs < 2)) return {0, true};
  return {tcpMs, false};
}

void recordConnect(const std::string& host, const std::string& ip, std::int64_t tcpMs) {
  goc([&] {
    IpInfo& v = setips(ip);
    if (tcpMs > 0) {
      sethost(host).ips[ip] = timems();
      v.utime = timems();
    }
    v.tcpMs = tcpMs;
    setMs(v);
  });
}

asio::awaitable<void> httpHead(std::string host, std::string ip, std::int64_t timeout,
                               std::optional<Budget::Slot> place) {
  const std::int64_t ts = timems();
  std::optional<net::tcp::socket> connection;
  if (auto address = net::parseIpv4(ip.c_str())) {
    connection = co_await net::connect(net::tcp::endpoint(*address, 80), std::chrono::nanoseconds(timeout * 1'000'000));
  }
  const ConnectOutcome outcome = classifyConnect(connection.has_value(), timems() - ts, timeout);
  // The echo probe holds a socket of its own, in this probe's place or a
  // new one: without a place it records nothing, as when its socket cannot
  // be opened.
  if (outcome.startPing) {
    if (place) {
      spawn(holding(std::move(*place), ping(host, ip)));
    } else {
      spawnWithin(probeBudget(), [&] { return ping(host, ip); });
    }
  }
  recordConnect(host, ip, outcome.tcpMs);
  if (connection) {
    asio::error_code ignored;
    connection->close(ignored);
  }
}

}  // namespace vr
