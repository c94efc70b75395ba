// The monotonic clock for time budgets and elapsed times.
#pragma once

#include <chrono>
#include <cstdint>

namespace duvrel::platform {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline Instant now() { return Clock::now(); }

// Floating-point milliseconds since `start`.
inline double elapsed_ms(Instant start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline Instant after_ms(Instant start, std::uint64_t ms) {
    return start + std::chrono::milliseconds(ms);
}

} // namespace duvrel::platform
