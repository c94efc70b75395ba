// The one dispatcher through which callers that hold a rule bidder as a
// setting reach every rule bidder: the kinds, the bid.strategy words that
// name them, and the bid of a kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/game.hpp"

namespace duvrel::bid {

using engine::BidAction;
using engine::GameState;

enum class BidStrategyKind : std::uint8_t {
    Heuristic = 0,   // eval_helpers_bid, "heuristic"
    Smart = 1,       // smart_bid, "smart"
    Improved = 2,    // improved_bid, "improved"
    ImprovedV2 = 3,  // improved_v2_bid with "v2_def_l1", "improved_v2" (the default)
    ImprovedV3 = 4,  // improved_v3_bid, "improved_v3"
    Maxi = 5,        // maxi_bid, "maxi"
    DoubleDummy = 6, // double_dummy_bid; no bot-spec word
};

// The kind a bid.strategy word names; nothing for another word.
std::optional<BidStrategyKind> bid_strategy_kind(std::string_view word);

// The kind's bidder for the seat to act; a kind byte outside 0..6 is fatal.
BidAction bid_with_strategy(BidStrategyKind kind, const GameState& g);

} // namespace duvrel::bid
