#include "query/ip_to_byte.h"

#include <cstdint>
#include <limits>

namespace vr {
namespace {

std::uint8_t lowByte(std::string_view part) {
  bool negative = false;
  std::string_view digits = part;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t value = 0;
  constexpr std::int64_t kBeyond = std::int64_t{1} << 32;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kBeyond) break;  // saturated either way
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) value = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) & 0xFF);
}

}  // namespace

std::array<std::uint8_t, 4> ipToByte(std::string_view ip) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = ip.find('.', start);
    if (count == parts.size()) return {0, 0, 0, 0};
    parts[count++] = ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return {0, 0, 0, 0};
  return {lowByte(parts[0]), lowByte(parts[1]), lowByte(parts[2]), lowByte(parts[3])};
}

}  // namespace vr
