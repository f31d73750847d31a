#include "probe/probe_log.h"

namespace vr {
namespace {

std::string msText(std::int64_t ms) { return std::to_string(ms) + "ms"; }

}  // namespace

void logConnectProbe(const std::string& host, const std::string& ip, net::ConnectResult result, std::int64_t elapsedMs,
                     std::int64_t recordedMs) {
  using net::ConnectResult;
  const std::string who = "host=" + host;
  if (result == ConnectResult::connected) {
    // A time under 1 ms is no measurement: 0 stands for none.
    VR_DEBUG("measured", ip, who, "tcp", msText(elapsedMs), recordedMs > 0 ? "connected" : "connected nothing=under-1ms");
    return;
  }
  if (recordedMs > 0) {
    // A refusal by the address itself measures it as well as a connection does.
    VR_DEBUG("measured", ip, who, "tcp", msText(recordedMs), "refused-by-address");
    return;
  }
  const char* why = "nothing=path-error";  // an ICMP error from a router on the path, or no route or socket
  if (result == ConnectResult::refusedByPeer) why = "nothing=refused";  // too soon or too late to be a distance
  if (result == ConnectResult::timedOut) why = "nothing=silence";
  VR_DEBUG("measured", ip, who, "tcp", why, "after=" + msText(elapsedMs), "next=icmp");
}

void logEchoProbe(const std::string& host, const std::string& ip, EchoEnd end, std::int64_t pingMs) {
  const std::string who = "host=" + host;
  switch (end) {
    case EchoEnd::answered:
      VR_DEBUG("measured", ip, who, "icmp", msText(pingMs), pingMs > 0 ? "answered" : "answered nothing=under-1ms");
      break;
    case EchoEnd::silence: VR_DEBUG("measured", ip, who, "icmp", "nothing=silence"); break;
    case EchoEnd::noRawSocket: VR_DEBUG("measured", ip, who, "icmp", "nothing=no-raw-socket"); break;
  }
}

}  // namespace vr
