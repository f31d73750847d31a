#include "probe/candidate_filter.h"

#include "platform/net/ip_text.h"

#include <array>

namespace vr {
namespace {

constexpr std::array<std::string_view, 3> kDenied = {"20.205.243.166", "175.178.31.156", "157.255.77.80"};

constexpr std::array<std::string_view, 17> kPrivatePrefixes = {
    "192.168", "172.16.", "172.17.", "172.18.", "172.19.", "172.20.", "172.21.", "172.22.", "172.23.",
    "172.24.", "172.25.", "172.26.", "172.27.", "172.28.", "172.29.", "172.30.", "172.31.",
};

}  // namespace

bool passesCandidateFilter(std::string_view ip) {
  const auto address = net::parseIpText(ip);
  if (!address) return false;
  if (!net::isIpv4(*address)) return false;
  // Reads anything but 1-9 as 0: ends IPv4-mapped IPv6 texts and 0.x.x.x.
  const int first = ip[0] >= '0' && ip[0] <= '9' ? ip[0] - '0' : 0;
  if (first < 1) return false;
  if (ip.size() - 7 > 8) return false;  // unsigned: guards the prefix reads below
  for (std::string_view denied : kDenied) {
    if (ip == denied) return false;
  }
  const std::string_view three = ip.substr(0, 3);
  if (three == "127" || three == "10.") return false;
  const std::string_view seven = ip.substr(0, 7);
  for (std::string_view prefix : kPrivatePrefixes) {
    if (seven == prefix) return false;
  }
  return true;
}

}  // namespace vr
