#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vr {

using Bytes = std::vector<std::uint8_t>;
// A buffer handed to several readers; nobody writes to it once shared.
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace vr
