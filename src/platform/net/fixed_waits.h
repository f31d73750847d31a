#pragma once

// Waits that all last the same time, for many sockets at once, on one timer.
// A wait joins at the end and lasts as long as every other, so the list is
// always in deadline order: the timer is set for the first wait alone, and
// a wait that ends early leaves the list without touching it. When a wait's
// time is up, its socket's pending operations are cancelled (or what it
// was given to cancel). Only the
// thread that runs the list's io_context uses the list and its waits.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

namespace vr::net {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

class FixedWaits {
 public:
  // One socket's wait, from construction until it is destroyed or its time
  // is up.
  class Wait {
   public:
    Wait(FixedWaits& list, udp::socket& socket);
    // Ends with cancel(target) when its time is up.
    using Cancel = void (*)(void* target);
    Wait(FixedWaits& list, Cancel cancel, void* target);
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();
    bool timedOut() const { return timedOut_; }

   private:
    friend class FixedWaits;
    FixedWaits& list_;
    Cancel cancel_;
    void* target_;
    Clock::time_point due_;
    Wait* previous_ = nullptr;
    Wait* next_ = nullptr;
    bool listed_ = true;
    bool timedOut_ = false;
  };

  // Its timer and its sockets belong to `context`.
  FixedWaits(Clock::duration length, asio::io_context& context);
  FixedWaits(const FixedWaits&) = delete;
  FixedWaits& operator=(const FixedWaits&) = delete;

 private:
  void join(Wait& wait);
  void leave(Wait& wait);
  void armFor(Clock::time_point due);
  void expire();

  const Clock::duration length_;
  asio::steady_timer timer_;
  bool timerSet_ = false;
  Wait* first_ = nullptr;
  Wait* last_ = nullptr;
};

}  // namespace vr::net
