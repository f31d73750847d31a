#pragma once

#include <string_view>

namespace vr {

// Admits dotted-decimal IPv4 texts outside 0/8, 127/8, 10/8, 192.168/16,
// 172.16/12 and the deny list. Needs no lock and touches no state.
bool passesCandidateFilter(std::string_view ip);

}  // namespace vr
