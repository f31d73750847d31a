#pragma once

// The upstream sockets of one relay loop, watched for replies in one epoll
// set of their own that the loop's reactor watches in turn. A socket is
// opened non-blocking, sends with the resolver's address on each datagram
// and joins the set for one readiness at a time, so that a query's socket
// costs none of the calls that the reactor makes for a socket of its own
// (its registration, its switch to non-blocking, its re-arming, and a
// connect). Only the thread that runs the watch's io_context uses the watch
// and its sockets.

#include "platform/bytes.h"
#include "platform/net/fixed_waits.h"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <optional>

namespace vr::net {

class WatchedSocket;

class DatagramWatch {
 public:
  explicit DatagramWatch(asio::io_context& context);
  DatagramWatch(const DatagramWatch&) = delete;
  DatagramWatch& operator=(const DatagramWatch&) = delete;
  ~DatagramWatch();

  asio::io_context& context() const { return context_; }

 private:
  friend class WatchedSocket;
  friend asio::awaitable<bool> readable(WatchedSocket& socket);
  // Adds `socket` to the set for its next readiness; false when the set
  // refuses it.
  bool arm(WatchedSocket& socket);
  void disarm(WatchedSocket& socket);
  void watch();
  void takeReadiness();

  asio::io_context& context_;
  int set_ = -1;
  asio::posix::stream_descriptor view_;
  std::size_t armed_ = 0;
  bool watching_ = false;
};

// The watch of `context`'s upstream sockets, made on first use and gone
// with the context.
DatagramWatch& datagramWatch(asio::io_context& context);

// An unconnected IPv4 datagram socket of a watch, from a port the system
// chooses on its first send; closed when destroyed, which also takes it out
// of the watch's set.
class WatchedSocket {
 public:
  explicit WatchedSocket(DatagramWatch& watch);
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;
  ~WatchedSocket();

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Ends a pending readable() with false.
  void cancel();

 private:
  friend class DatagramWatch;
  friend asio::awaitable<bool> readable(WatchedSocket& socket);
  DatagramWatch& watch_;
  int fd_ = -1;
  bool inSet_ = false;
  bool armed_ = false;
  bool ready_ = false;
  // Never expires: the watch or cancel() ends its wait.
  asio::steady_timer signal_;
};

// A wait of `list` that ends the socket's pending readable() when its time
// is up.
inline FixedWaits::Wait fixedWait(FixedWaits& list, WatchedSocket& socket) {
  return FixedWaits::Wait(list, [](void* target) { static_cast<WatchedSocket*>(target)->cancel(); }, &socket);
}

// Waits until a datagram (or an error) waits on the socket; false when the
// wait was cancelled or the socket cannot be watched.
asio::awaitable<bool> readable(WatchedSocket& socket);

// Sends one datagram to `peer` without waiting (a datagram socket queues it
// or drops it at once); the outcome is not reported.
void sendTo(WatchedSocket& socket, const asio::ip::udp::endpoint& peer, asio::const_buffer datagram);

// Receives one whole datagram (up to 65 535 bytes) that came from `peer`
// before the wait `until` (of a FixedWaits list, for this socket) is up.
// The socket is not connected, so a datagram from any other sender is read
// and dropped and the wait goes on. Each is read in one call into the
// thread's scratch buffer and copied out at its size, so a waiting receive
// holds no buffer. Nothing on error or time-out.
asio::awaitable<std::optional<Bytes>> receiveFrom(WatchedSocket& socket, const asio::ip::udp::endpoint& peer,
                                                  const FixedWaits::Wait& until);

}  // namespace vr::net
