// The monotonic clock for time budgets and elapsed times.
#pragma once

#include <chrono>
#include <cstdint>

namespace duvrel::platform {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline Instant now() { return Clock::now(); }

// Floating-point milliseconds from `start` to `end`: (whole seconds +
// nanoseconds / 1e9) x 1000, and 0 when `end` is the earlier reading.
inline double elapsed_ms(Instant start, Instant end) {
    if (end < start) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    return (static_cast<double>(ns / 1'000'000'000) +
            static_cast<double>(ns % 1'000'000'000) / 1e9) *
           1000.0;
}

// Floating-point milliseconds since `start`.
inline double elapsed_ms(Instant start) { return elapsed_ms(start, now()); }

inline Instant after_ms(Instant start, std::uint64_t ms) {
    return start + std::chrono::milliseconds(ms);
}

} // namespace duvrel::platform
