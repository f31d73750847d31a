#include "platform/udp_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vr {

UdpListener::~UdpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> UdpListener::bind(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return std::string(std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::string description = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return description;
  }
  return std::nullopt;
}

// SO_RCVTIMEO counts in scheduler ticks: a 1 ms time-out lasts up to 8 ms on
// a 250 Hz kernel, and the replies queued meanwhile wait that long. ppoll
// keeps the deadline to the timer's precision.
void UdpListener::setReadTimeout(std::int64_t nanoseconds) { readTimeoutNs_ = nanoseconds; }

std::optional<std::size_t> UdpListener::receive(std::uint8_t* into, std::size_t capacity,
                                                asio::ip::udp::endpoint& sender) {
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  auto read = [&](int flags) {
    return ::recvfrom(fd_, into, capacity, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromSize);
  };
  ssize_t n = -1;
  if (readTimeoutNs_ < 0) {
    n = read(0);
  } else {
    // A datagram already waiting is taken without the wait's extra call.
    n = read(MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd readable{fd_, POLLIN, 0};
      const timespec timeout{static_cast<time_t>(readTimeoutNs_ / 1'000'000'000),
                             static_cast<long>(readTimeoutNs_ % 1'000'000'000)};
      if (::ppoll(&readable, 1, &timeout, nullptr) <= 0) return std::nullopt;
      n = read(MSG_DONTWAIT);
    }
  }
  // With MSG_TRUNC, n is the datagram's own length.
  if (n < 0 || static_cast<std::size_t>(n) > capacity) return std::nullopt;
  sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> UdpListener::receiveWaiting(std::uint8_t* into, std::size_t capacity,
                                                       asio::ip::udp::endpoint& sender) {
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_, into, capacity, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromSize);
  // With MSG_TRUNC, n is the datagram's own length.
  if (n < 0 || static_cast<std::size_t>(n) > capacity) return std::nullopt;
  sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
  return static_cast<std::size_t>(n);
}

void UdpListener::sendTo(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& to) {
  sockaddr_storage address{};
  std::memcpy(&address, to.data(), to.size());
  ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(to.size()));
}

std::uint16_t UdpListener::localPort() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

}  // namespace vr
