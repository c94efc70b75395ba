// Seeded deals played into the card play, shared by the C++ tests and the
// benchmarks: the same seed gives the same deal, auction and cards.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "platform/rng.hpp"

namespace seeded {

using duvrel::engine::BidAction;
using duvrel::engine::CardMask;
using duvrel::engine::GameState;
using duvrel::engine::Seat;
using duvrel::engine::Suit;

// A deal from its dealt position: every action from the first bid on.
struct PlayedDeal {
    GameState start;
    GameState now;
    std::vector<std::uint8_t> actions;
    Suit trump = 0;
};

// The deal of `seed`: a random dealer; the first speaker bids level index
// `level` (0..8; drawn at random when negative) in a random suit, three
// passes; then `cards` random legal cards (the k-th legal card, k uniform).
inline PlayedDeal deal(std::uint64_t seed, int cards, int level = -1) {
    using duvrel::platform::below;
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
    const auto dealer = static_cast<Seat>(rng.next_u32() >> 30);
    PlayedDeal d;
    d.start = GameState::random_deal(dealer, rng);
    d.now = d.start;
    d.trump = static_cast<Suit>(below(rng, 4));
    const auto lv = level >= 0 ? static_cast<std::uint32_t>(level) : below(rng, 9);
    auto act = [&](std::uint8_t a) {
        d.actions.push_back(a);
        d.now.step(a);
    };
    act(static_cast<BidAction>(1 + 4 * lv + d.trump));
    for (int i = 0; i < 3; ++i) act(duvrel::engine::PASS);
    for (int i = 0; i < cards; ++i) {
        CardMask legal = duvrel::engine::legal_moves(d.now);
        int k = static_cast<int>(below(rng, std::popcount(legal)));
        while (k--) legal &= legal - 1;
        act(duvrel::engine::lowest_card(legal));
    }
    return d;
}

// The position of deal(seed, cards).
inline GameState position(std::uint64_t seed, int cards) { return deal(seed, cards).now; }

} // namespace seeded
