// The machine's memory, for allocations sized by a caller.
#pragma once

#include <cstdint>

namespace duvrel::platform {

// The physical memory in bytes (the largest value for a system that does not
// say).
std::uint64_t physical_memory_bytes();

} // namespace duvrel::platform
