#include "platform/net/handshake_time.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

namespace vr::net {

std::optional<std::chrono::microseconds> handshakeTime(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // qemu-user hands back only the first 4 bytes.
  if (size < offsetof(tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans) return std::nullopt;
  if (info.tcpi_rtt == 0 || info.tcpi_total_retrans != 0 || info.tcpi_retransmits != 0) return std::nullopt;
  return std::chrono::microseconds(info.tcpi_rtt);
}

}  // namespace vr::net
