// Seeded floats in [-0.5, 0.5) for weights and inputs of small networks,
// shared by the benchmarks and the fuzz harnesses.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rng.hpp"

namespace seeded {

inline std::vector<float> floats(std::size_t n, std::uint64_t seed) {
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
    std::vector<float> v(n);
    for (float& x : v) x = duvrel::platform::uniform_float(rng) - 0.5f;
    return v;
}

} // namespace seeded
