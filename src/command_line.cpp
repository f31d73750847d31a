#include "command_line.h"

namespace vr {

CommandLine parseCommandLine(const std::vector<std::string>& words) {
  CommandLine parsed;
  for (const auto& word : words) {
    if (word == "-E") parsed.serveHere = true;
    if (word == "-P53") parsed.port = kPort53;
    if (word == "-D") parsed.debugLog = true;
  }
  return parsed;
}

std::vector<std::string> servingArguments(const std::string& executable, std::uint16_t port, bool debugLog) {
  std::vector<std::string> arguments{executable, "-E"};
  if (port == kPort53) arguments.emplace_back("-P53");
  if (debugLog) arguments.emplace_back("-D");
  return arguments;
}

}  // namespace vr
