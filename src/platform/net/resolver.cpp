#include "platform/net/resolver.h"

#include "platform/os/runtime.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vr::net {
namespace {

// Shared by the waiting task and the resolver thread, so that either may
// finish first. `abandoned` and the timer are touched only on the waiter's
// executor; the thread hands its answer over under `handoff` and wakes the
// waiter through a post to it. A waiter that runs late (discovery runs at
// the lowest priority) still takes an answer that came in before it looked.
struct Lookup {
  Lookup(asio::any_io_executor executor, std::string name, Family family, Clock::time_point deadline)
      : name(std::move(name)), family(family), deadline(deadline), executor(executor), wake(executor, deadline) {}

  const std::string name;
  const Family family;
  const Clock::time_point deadline;
  asio::any_io_executor executor;
  asio::steady_timer wake;
  std::mutex handoff;
  std::optional<std::vector<std::string>> result;  // under handoff
  bool abandoned = false;
};

std::optional<std::vector<std::string>> lookUp(const std::string& name, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::ipv4 ? AF_INET : AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<std::string> texts;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(entry->ai_family, raw, text, sizeof text) != nullptr) texts.emplace_back(text);
  }
  freeaddrinfo(found);
  return texts;
}

class Pool {
 public:
  void start() {
    std::call_once(started_, [this] {
      for (int i = 0; i < kResolverThreads; ++i) std::thread([this] { work(); }).detach();
    });
  }

  void add(std::shared_ptr<Lookup> job) {
    start();
    bool queued = false;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (jobs_.size() < kResolverQueue) {
        jobs_.push_back(std::move(job));
        queued = true;
      }
    }
    if (!queued) {
      giveBack(std::move(job));  // it fails at once
      return;
    }
    ready_.notify_one();
  }

  std::size_t queued() {
    std::lock_guard<std::mutex> held(mutex_);
    return jobs_.size();
  }

 private:
  void work() {
    // A resolver thread must run at the normal priority, or under any load
    // its lookup outlasts its short deadline; it blocks on the network
    // nearly all of its time. It takes its creator's: the service starts
    // the pool before discovery's thread lowers its own, which without
    // privileges no thread can raise again. Started from there after all
    // (tools, tests), it rises where the system lets it.
    runAtNormalPriority();
    pthread_setname_np(pthread_self(), "vr-resolver");
    for (;;) {
      std::shared_ptr<Lookup> job;
      {
        std::unique_lock<std::mutex> held(mutex_);
        ready_.wait(held, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Its waiter has given up already: a burst drains without lookups.
      if (Clock::now() < job->deadline) {
        auto result = lookUp(job->name, job->family);
        std::lock_guard<std::mutex> held(job->handoff);
        job->result = std::move(result);
      }
      giveBack(std::move(job));
    }
  }

  // The job goes back to its waiter's executor even when skipped, so that
  // its timer is only ever touched, and destroyed, there.
  static void giveBack(std::shared_ptr<Lookup> job) {
    auto executor = job->executor;
    asio::post(executor, [job = std::move(job)] {
      if (!job->abandoned) job->wake.cancel();
    });
  }

  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Lookup>> jobs_;
};

// Never destroyed: detached threads may still use it while the process exits.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

void startResolverThreads() { pool().start(); }

std::size_t queuedLookups() { return pool().queued(); }

asio::awaitable<std::optional<std::vector<std::string>>> resolve(std::string name, Family family,
                                                                 Clock::time_point deadline) {
  auto job = std::make_shared<Lookup>(co_await asio::this_coro::executor, std::move(name), family, deadline);
  pool().add(job);
  asio::error_code ignored;
  co_await job->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  job->abandoned = true;
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard<std::mutex> held(job->handoff);
    answer = std::move(job->result);
  }
  co_return answer;
}

}  // namespace vr::net
