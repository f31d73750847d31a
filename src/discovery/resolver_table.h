#pragma once

#include <string>
#include <unordered_map>

namespace vr {

// The public resolvers asked over DNS over TCP: address -> port. Built
// before main runs and only read afterwards, so it needs no lock.
extern const std::unordered_map<std::string, std::string> TCPDNS;

// The HTTP DNS service asked once per discovery without a client subnet.
extern const char* const httpDnsHost;
inline constexpr const char* kHttpDnsPort = "80";
// The HTTP DNS service asked on behalf of each resolver's network.
inline constexpr const char* kSubnetHttpDns = "223.6.6.6";

}  // namespace vr
