#pragma once

// Every bench binary replaces the global operator new with a counting one, so
// a benchmark can report the allocations that one iteration makes.

#include <cstdint>

namespace vr::bench {

// Allocations through operator new since the process started.
std::uint64_t allocations();

}  // namespace vr::bench
