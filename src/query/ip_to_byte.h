#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vr {

// The 4 RDATA bytes of a dotted address text, in the text's order; 0.0.0.0
// when it has not exactly four parts. A part that is no decimal integer
// gives 0; one beyond the signed 32-bit range counts as that range's end.
std::array<std::uint8_t, 4> ipToByte(std::string_view ip);

}  // namespace vr
