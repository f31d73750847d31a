#pragma once

// How the kernel hands datagrams to the sockets that share a port. By
// default it picks by a hash of sender and receiver, so every datagram of one
// flow (a client that keeps its source port, a forwarder in front) lands on
// the same socket and the same relay loop, however many there are.

namespace vr::net {

// Spreads the datagrams of the port that `fd` shares among the first
// `sockets` sockets bound to it, at random, datagram by datagram. Call it
// once the group is whole; false when the kernel refuses (too old: the
// hash stays).
bool spreadDatagramsAtRandom(int fd, unsigned sockets);

}  // namespace vr::net
