#pragma once

#include "platform/net/ip_text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vr {

// One measured address of a host.
struct ipMs {
  std::string ip;
  std::int64_t ms;
};

// Addresses less than this much slower than the fastest may be chosen instead.
inline constexpr std::int64_t kChoiceWindowMs = 50;

// A draw from 1 to 19; an element of the window takes over on 10 or less.
using Draw = std::function<int()>;

// The fastest candidate or, by the draws, a later one inside the window.
// Sorts `candidates`; they must not be empty.
std::string chooseAddress(std::vector<ipMs>& candidates, const Draw& draw);

// A draw from a generator seeded with `seed`: equal seeds, equal draws.
int randomNum(std::int64_t seed);

// The IPv4 address to hand out for `host`, or "" when none is measured.
// Takes the lock itself; creates nothing.
std::string getHost2Ipv4(std::string host);
// The same under goc, for a host name already trimmed, among the host's
// measured addresses of `family`.
std::string fastestAddressOf(const std::string& trimmedHost, net::IpFamily family = net::IpFamily::v4);

}  // namespace vr
