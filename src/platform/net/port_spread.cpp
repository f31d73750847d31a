#include "platform/net/port_spread.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <array>

#ifndef SO_ATTACH_REUSEPORT_CBPF
#define SO_ATTACH_REUSEPORT_CBPF 51
#endif

namespace vr::net {

bool spreadDatagramsAtRandom(int fd, unsigned sockets) {
  if (sockets < 2) return true;
  // The filter's result is the index of the socket, in the order they were
  // bound; an index past the group's end falls back to the hash.
  std::array<sock_filter, 3> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, sockets),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &filter, sizeof filter) == 0;
}

}  // namespace vr::net
