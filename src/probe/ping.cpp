#include "probe/ping.h"

#include "platform/net/icmp.h"
#include "probe/probe_log.h"
#include "state/state.h"

#include <asio/buffer.hpp>

#include <chrono>

namespace vr {

void recordPing(const std::string& host, const std::string& ip, std::int64_t pingMs) {
  goc([&] {
    IpInfo& v = setips(ip);
    HostInfo& h = sethost(host);
    v.pingMs = pingMs;
    if (pingMs > 0) {
      h.ips[ip] = timems();
      v.utime = timems();
    }
    setMs(v);
  });
}

asio::awaitable<void> ping(std::string host, std::string ip) {
  // The clock starts before any socket work, which the measurement includes.
  const std::int64_t ts = timems();
  const auto address = net::parseIpv4(ip.c_str());
  if (!address) co_return;
  auto socket = co_await net::openIcmp(*address);
  if (!socket) co_return noteEchoProbe(host, ip, EchoEnd::noRawSocket);
  std::array<std::uint8_t, 1024> recv{};
  co_await net::sendIcmp(*socket, asio::buffer(kEchoRequest));
  const auto deadline = net::Clock::now() + std::chrono::milliseconds(kEchoWaitMs);
  const auto received = co_await net::receiveFromAddress(*socket, asio::buffer(recv), *address, deadline);
  const std::int64_t pingMs = received ? timems() - ts : 0;
  noteEchoProbe(host, ip, received ? EchoEnd::answered : EchoEnd::silence, pingMs);
  recordPing(host, ip, pingMs);
  asio::error_code ignored;
  socket->close(ignored);
}

}  // namespace vr
