// Seeded play-phase positions and percentiles shared by the search benchmarks.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "engine/bidding.hpp"
#include "platform/rng.hpp"

namespace benchpos {

using namespace duvrel::engine;

// The deal of `seed` (offset by `base`, one stream per benchmark) after
// `tricks` tricks of seeded random play: random dealer, trump and level of a
// one-bid auction.
inline GameState position(std::uint64_t base, std::uint64_t seed, int tricks) {
    using duvrel::platform::below;
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(base + seed);
    const auto dealer = static_cast<Seat>(rng.next_u32() >> 30);
    GameState g = GameState::random_deal(dealer, rng);
    const auto trump = static_cast<Suit>(below(rng, 4));
    g.step(static_cast<BidAction>(1 + 4 * below(rng, 9) + trump));
    for (int i = 0; i < 3; ++i) g.step(PASS);
    for (int i = 0; i < 4 * tricks; ++i) {
        CardMask legal = legal_moves(g);
        int k = static_cast<int>(below(rng, std::popcount(legal)));
        while (k--) legal &= legal - 1;
        g.step(lowest_card(legal));
    }
    return g;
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
