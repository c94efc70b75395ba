// The double-dummy bidder, which deals the unseen cards at random, solves
// each candidate trump suit double-dummy from the first lead and bids the
// level its expected card points support.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dd/solver.hpp"
#include "engine/game.hpp"
#include "platform/rng.hpp"

namespace duvrel::bid {

using engine::BidAction;
using engine::GameState;
using engine::Seat;
using engine::Suit;

struct DdBidTrials {
    std::array<float, 4> means{}; // by suit: the seat's side's card points; NaN where not solved
    std::uint32_t solves = 0;
};

// n uniform deals of the unseen cards for `seat`; each kept deal is solved
// from the first lead under each suit of `suits` (contract 80 by the seat's
// side). A deal whose hand sizes differ from the position's, or are not four
// equal non-zero sizes, still uses up its attempt.
DdBidTrials dd_bid_trials(search::TranspositionTable& table, const GameState& g, Seat seat,
                          std::span<const Suit> suits, std::uint32_t n,
                          platform::RandomSource& rng);

// The highest level from 80 up to `max_level` whose value x clears by the
// margin, above the current level `cur`, that is legal; pass for x < 0 or NaN.
BidAction dd_bid_level(std::int16_t margin, float x, Suit suit, std::uint8_t cur,
                       std::uint8_t max_level, std::uint64_t legal);

// Draws from the calling thread's own generator, seeded from the operating
// system: not reproducible.
BidAction double_dummy_bid(const GameState& g);

} // namespace duvrel::bid
