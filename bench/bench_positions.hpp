// Seeded play-phase positions and percentiles shared by the search benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "seeded_play.hpp"

namespace benchpos {

using namespace duvrel::engine;

// The deal of `seed` (offset by `base`, one stream per benchmark) after
// `tricks` tricks of seeded random play: random dealer, trump and level of a
// one-bid auction.
inline GameState position(std::uint64_t base, std::uint64_t seed, int tricks) {
    return seeded::position(base + seed, 4 * tricks);
}

inline std::vector<GameState> positions(std::uint64_t base, int count, int tricks) {
    std::vector<GameState> out;
    for (int s = 0; s < count; ++s) out.push_back(position(base, s, tricks));
    return out;
}

// Linear interpolation between the order statistics around q.
inline double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

} // namespace benchpos
