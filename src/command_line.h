#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vr {

inline constexpr std::uint16_t kDefaultPort = 8287;
inline constexpr std::uint16_t kPort53 = 53;

struct CommandLine {
  bool serveHere = false;  // "-E"
  std::uint16_t port = kDefaultPort;
  bool debugLog = false;  // "-D"
};

// Every word counts, the program name included; unknown words are ignored.
CommandLine parseCommandLine(const std::vector<std::string>& words);

// The arguments of a serving process started by the supervisor.
std::vector<std::string> servingArguments(const std::string& executable, std::uint16_t port, bool debugLog = false);

}  // namespace vr
