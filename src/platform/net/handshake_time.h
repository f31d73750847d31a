#pragma once

// The kernel's own figure for a TCP handshake: the round trip from the SYN
// to the SYN-ACK, timed when the segments left and arrived, however late the
// task that connected got to run.

#include <chrono>
#include <optional>

namespace vr::net {

// The round trip of the handshake of the connected TCP socket `fd`
// (TCP_INFO's tcpi_rtt, tcp(7)). Nothing when the kernel took no sample:
// no round trip recorded, or a SYN sent again (a round trip then belongs to
// the last SYN only, or to none, by Karn's rule), or a kernel or emulator
// that answers TCP_INFO only in part.
std::optional<std::chrono::microseconds> handshakeTime(int fd);

}  // namespace vr::net
