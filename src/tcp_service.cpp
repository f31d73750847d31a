#include "tcp_service.h"

#include "platform/dual_stack.h"
#include "platform/net.h"
#include "platform/runtime.h"
#include "platform/tcp_framing.h"
#include "query/client_answer.h"
#include "query/question_name.h"
#include "query/tcp_relay.h"
#include "service_loop.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <variant>

namespace vr {
namespace {

using asio::ip::tcp;
using net::Clock;

// Everything of one connection lives on the connection's strand: its reader,
// the tasks answering its queries and the writes of their replies.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::deque<Bytes> outbox;  // framed replies waiting for the one writer
  bool writing = false;
  int inFlight = 0;  // queries not answered yet
  Clock::time_point lastActivity = Clock::now();
};

void startOn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

// Replies leave one at a time, so two never interleave on the stream.
asio::awaitable<void> sendReply(std::shared_ptr<Connection> c, Bytes framed) {
  c->outbox.push_back(std::move(framed));
  if (c->writing) co_return;
  c->writing = true;
  while (!c->outbox.empty()) {
    Bytes next = std::move(c->outbox.front());
    c->outbox.pop_front();
    if (!co_await net::writeAll(c->socket, asio::buffer(next))) {
      c->outbox.clear();
      break;
    }
    c->lastActivity = Clock::now();
  }
  c->writing = false;
}

// The same steps as for a datagram; only the upstream exchange and the way
// back to the client differ.
asio::awaitable<void> answerOverTcp(std::shared_ptr<Connection> c, Bytes query) {
  const std::string host = goDNS(query);
  SharedBytes answer;
  if (auto reply = co_await relayOverTcp(query)) answer = co_await answerClient(host, query, std::move(reply));
  --c->inFlight;
  if (!answer) co_return;
  if (auto framed = dns::frame(*answer)) co_await sendReply(std::move(c), std::move(*framed));
}

bool idle(const Connection& c) { return c.inFlight == 0 && Clock::now() >= c.lastActivity + kTcpIdleClose; }

asio::awaitable<void> serveConnection(tcp::socket socket) {
  using asio::experimental::deferred;
  const auto executor = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(std::move(socket));
  asio::steady_timer timer(executor);
  dns::TcpFrames frames;
  std::array<std::uint8_t, kQueryBuffer> chunk;
  bool reading = true;
  for (;;) {
    timer.expires_at(c->lastActivity + kTcpIdleClose);
    if (!reading) {
      // The client has sent its last query; the connection stays for the
      // replies still owed, which hold it too.
      if (c->inFlight == 0 && !c->writing) co_return;
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (idle(*c)) break;
      continue;
    }
    auto [order, readError, n, timerError] =
        co_await asio::experimental::make_parallel_group(c->socket.async_read_some(asio::buffer(chunk), deferred),
                                                         timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerError;
    if (order[0] != 0) {
      if (idle(*c)) break;
      continue;
    }
    if (readError) {
      reading = false;
      continue;
    }
    c->lastActivity = Clock::now();
    frames.append({chunk.data(), n});
    while (auto query = frames.next()) {
      // As with datagrams, messages too short for a query get no reply.
      if (query->size() < kShortestQuery) continue;
      ++c->inFlight;
      startOn(executor, answerOverTcp(c, std::move(*query)));
    }
  }
  // Idle: this also ends a write that the client does not take.
  asio::error_code ignored;
  c->socket.close(ignored);
}

bool outOfResources(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> acceptConnections(tcp::acceptor acceptor) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto strand = asio::make_strand(io());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors the pending connection stays queued and accept
      // fails again at once: wait for some to be closed.
      if (outOfResources(ec)) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    startOn(strand, serveConnection(std::move(socket)));
  }
}

}  // namespace

bool startTcpService(std::uint16_t port) {
  auto bound = bindServiceSocket(SOCK_STREAM, port);
  if (!std::holds_alternative<int>(bound)) return false;
  const int fd = std::get<int>(bound);
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  tcp::acceptor acceptor(io());
  asio::error_code ec;
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  spawn(acceptConnections(std::move(acceptor)));
  return true;
}

}  // namespace vr
