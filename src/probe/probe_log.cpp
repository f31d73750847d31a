#include "probe/probe_log.h"

namespace vr {

void logConnectProbe(const std::string& host, const std::string& ip, net::ConnectResult result, std::int64_t elapsedMs,
                     std::int64_t recordedMs) {
  using net::ConnectResult;
  debug::Line line("measured");
  line.word(ip).pair("host", host).word("tcp");
  if (result == ConnectResult::connected) {
    line.ms("", elapsedMs).word("connected");
    // A time under 1 ms is no measurement: 0 stands for none.
    if (recordedMs == 0) line.pair("nothing", "under-1ms");
  } else if (recordedMs > 0) {
    // A refusal by the address itself measures it as well as a connection does.
    line.ms("", recordedMs).word("refused-by-address");
  } else {
    // Else a failure that the path reported (an ICMP error from a router), or
    // no route or socket at all.
    const char* why = result == ConnectResult::refusedByPeer ? "refused"  // too soon or too late to be a distance
                      : result == ConnectResult::timedOut    ? "silence"
                                                             : "path-error";
    line.pair("nothing", why).ms("after", elapsedMs).pair("next", "icmp");
  }
  VR_DEBUG_SEND(line);
}

void logEchoProbe(const std::string& host, const std::string& ip, EchoEnd end, std::int64_t pingMs) {
  debug::Line line("measured");
  line.word(ip).pair("host", host).word("icmp");
  switch (end) {
    case EchoEnd::answered:
      line.ms("", pingMs).word("answered");
      if (pingMs == 0) line.pair("nothing", "under-1ms");
      break;
    case EchoEnd::silence: line.pair("nothing", "silence"); break;
    case EchoEnd::noRawSocket: line.pair("nothing", "no-raw-socket"); break;
  }
  VR_DEBUG_SEND(line);
}

}  // namespace vr
