#pragma once

// A wake-up that one thread signals and another waits for beside its
// sockets: a readable descriptor while signalled. Signals that come before
// the waiter clears it are merged into one.

namespace vr {

class Wakeup {
 public:
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // Safe from any thread; never blocks.
  void signal();
  // Takes back every signal so far.
  void clear();
  // Readable while signalled.
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace vr
