#include "probe/ping.h"

#include "platform/net/icmp.h"
#include "platform/net/ip_text.h"
#include "probe/measured_time.h"
#include "probe/probe_log.h"
#include "state/state.h"

#include <asio/buffer.hpp>

#include <chrono>
#include <optional>

namespace vr {

void recordPing(const std::string& host, const std::string& ip, std::int64_t pingMs) {
  goc([&] {
    IpInfo& v = setips(ip);
    HostInfo& h = sethost(host);
    v.pingMs = pingMs;
    v.probedUtime = timems();
    if (pingMs > 0) {
      h.ips[ip] = timems();
      v.utime = timems();
    }
    setMs(v);
  });
}

namespace {

// The time from `ts` until `to` answers the echo request, 0 for nothing
// within the wait; nothing when no socket could be opened.
template <class Address>
asio::awaitable<std::optional<std::int64_t>> echo(std::int64_t ts, const Address& to, asio::const_buffer request) {
  auto socket = co_await net::openIcmp(to);
  if (!socket) co_return std::nullopt;
  std::array<std::uint8_t, 1024> recv{};
  co_await net::sendIcmp(*socket, request);
  const auto deadline = net::Clock::now() + std::chrono::milliseconds(kEchoWaitMs);
  const auto received = co_await net::receiveFromAddress(*socket, asio::buffer(recv), to, deadline);
  // The kernel's arrival stamp, when it gave one: this task may wake long
  // after the answer came.
  co_return received ? measuredMs(ts, received->arrivalNs, timems() - ts) : 0;
}

}  // namespace

asio::awaitable<void> ping(std::string host, std::string ip) {
  // The clock starts before any socket work, which the measurement includes.
  const std::int64_t ts = timems();
  const auto address = net::parseIpText(ip);
  if (!address) co_return;
  const auto pingMs = address->is_v4() ? co_await echo(ts, address->to_v4(), asio::buffer(kEchoRequest))
                                       : co_await echo(ts, address->to_v6(), asio::buffer(kEchoRequestV6));
  // The socket is closed by now; the recording does no input or output.
  if (pingMs) {
    noteEchoProbe(host, ip, *pingMs > 0 ? EchoEnd::answered : EchoEnd::silence, *pingMs);
    recordPing(host, ip, *pingMs);
  } else {
    noteEchoProbe(host, ip, EchoEnd::noRawSocket);
    // Without the privilege for raw sockets the probe measures nothing, but
    // it has ended: the address answered neither probe it could be given.
    goc([&] { setips(ip).probedUtime = timems(); });
  }
}

}  // namespace vr
