#include "platform/os/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace vr {

asio::io_context& io() {
  // Never destroyed: a detached io thread and the resolver pool's threads may
  // still post to it while the process exits.
  static asio::io_context& context = *new asio::io_context(1);
  return context;
}

namespace {
// Lives as long as the process: the io thread never runs dry.
void keepIoBusy() { static auto guard = asio::make_work_guard(io()); }
}  // namespace

void startIoThread() {
  keepIoBusy();
  std::thread([] { io().run(); }).detach();
}

void runIo() {
  keepIoBusy();
  io().run();
  std::abort();  // run() returns only once io() is stopped, which nothing does
}

std::int64_t nsSinceEpoch(std::int64_t seconds, long nanoseconds) { return seconds * 1'000'000'000 + nanoseconds; }

std::int64_t wallNs() {
  // The router build has a 64-bit time_t, so tv_sec holds dates after 2038.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return nsSinceEpoch(now.tv_sec, now.tv_nsec);
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace vr
