// The double-dummy bidder, which deals the unseen cards at random, solves
// each candidate trump suit double-dummy from the first lead and bids the
// level its expected card points support; and the one dispatcher through
// which callers that hold a rule bidder as a setting reach every rule bidder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/game.hpp"
#include "platform/rng.hpp"
#include "search/solver.hpp"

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

enum class BidStrategyKind : std::uint8_t {
    Heuristic = 0,   // eval_helpers_bid, "heuristic"
    Smart = 1,       // smart_bid, "smart"
    Improved = 2,    // improved_bid, "improved"
    ImprovedV2 = 3,  // improved_v2_bid with "v2_def_l1", "improved_v2" (the default)
    ImprovedV3 = 4,  // improved_v3_bid, "improved_v3"
    Maxi = 5,        // maxi_bid, "maxi"
    DoubleDummy = 6, // double_dummy_bid; no spec word
};

// The kind a bid.strategy word names; nothing for another word.
std::optional<BidStrategyKind> bid_strategy_kind(std::string_view word);

// The kind's bidder for the seat to act; a kind byte outside 0..6 is fatal.
BidAction bid_with_strategy(BidStrategyKind kind, const GameState& g);

} // namespace duvrel::bid
