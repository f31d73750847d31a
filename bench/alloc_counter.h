#pragma once

// Every bench binary replaces the global operator new with a counting one, so
// a benchmark can report the allocations that one iteration makes.

#include <cstdint>

namespace vr::bench {

// Allocations through operator new since the process started.
std::uint64_t allocations();
// Bytes that operator new has handed out and that are not deleted yet, as
// the allocator counts them (malloc_usable_size).
std::int64_t liveBytes();

}  // namespace vr::bench
