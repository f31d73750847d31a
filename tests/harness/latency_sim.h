#pragma once

// Runs tests/harness/latency_sim.py in a child process for the lifetime of
// one object: simulated addresses with chosen TCP and ICMP latencies, routed
// through a TUN device of their own. Only inside the test namespace.
//
//   vr::testing::LatencySim sim(R"({"198.51.100.10": {"tcp": "synack", "tcp_delay_ms": 40}})");
//   ASSERT_TRUE(sim.ready());
//   ... sim.count("syn", "198.51.100.10") ...

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vr::testing {

#ifndef VR_SOURCE_DIR
#error "VR_SOURCE_DIR must name the source tree"
#endif

class LatencySim {
 public:
  // `config`: the simulator's JSON configuration; `routes`: extra prefixes.
  explicit LatencySim(const std::string& config, const std::vector<std::string>& routes = {}) {
    char dir[] = "/tmp/latency_sim.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string configPath = dir_ + "/config.json";
    eventsPath_ = dir_ + "/events";
    std::ofstream(configPath) << config;

    std::vector<std::string> words = {"python3", std::string(VR_SOURCE_DIR) + "/tests/harness/latency_sim.py",
                                      "--config", configPath, "--events", eventsPath_, "--watch-stdin"};
    for (const auto& route : routes) {
      words.push_back("--route");
      words.push_back(route);
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    stdin_ = toChild[1];
    if (spawned != 0) {
      pid_ = -1;
      close(fromChild[0]);
      return;
    }
    ready_ = waitForReady(fromChild[0]);
    close(fromChild[0]);
  }

  ~LatencySim() {
    if (stdin_ >= 0) close(stdin_);  // the simulator stops at the end of its input
    if (pid_ > 0) {
      for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10'000);
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (!dir_.empty()) {
      std::remove((dir_ + "/config.json").c_str());
      std::remove(eventsPath_.c_str());
      rmdir(dir_.c_str());
    }
  }

  LatencySim(const LatencySim&) = delete;
  LatencySim& operator=(const LatencySim&) = delete;

  // The device and its routes are up.
  bool ready() const { return ready_; }

  // How many "KIND ADDRESS" events the simulator logged so far; KIND is
  // "syn" (a TCP SYN received) or "echo" (an ICMP echo request received).
  int count(const std::string& kind, const std::string& address) const {
    std::ifstream events(eventsPath_);
    const std::string wanted = kind + " " + address;
    int found = 0;
    for (std::string line; std::getline(events, line);) found += line == wanted;
    return found;
  }

 private:
  static bool waitForReady(int fd) {
    std::string seen;
    for (;;) {
      pollfd watch{fd, POLLIN, 0};
      if (poll(&watch, 1, 10'000) != 1) return false;
      char chunk[64];
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return false;
      seen.append(chunk, static_cast<std::size_t>(got));
      if (seen.find("ready\n") != std::string::npos) return true;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
  std::string dir_;
  std::string eventsPath_;
};

}  // namespace vr::testing
