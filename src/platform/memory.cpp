/*
 * Multiplies the page count by the page size once per process and keeps the result; a failed query
 * or an overflowing product yields UINT64_MAX.
 */
#include "platform/memory.hpp"

#include <unistd.h>

namespace duvrel::platform {

std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || size <= 0) return UINT64_MAX;
        const auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(size);
        return p > UINT64_MAX / s ? UINT64_MAX : p * s;
    }();
    return bytes;
}

} // namespace duvrel::platform
