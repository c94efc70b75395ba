/*
 * Turns a settings word into a bidder kind and a kind into a bid. bid_with_strategy hands the
 * position unchanged to the bidder of the kind and returns its answer as it is, so the choice of a
 * legal bid rests with that bidder.
 */
#include "bid/bid_strategy.hpp"

#include <fmt/format.h>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/bid_eval/improved.hpp"
#include "bid/bid_eval/smart.hpp"
#include "bid/dd_bid.hpp"
#include "bid/maxi.hpp"
#include "platform/fatal.hpp"

namespace duvrel::bid {

std::optional<BidStrategyKind> bid_strategy_kind(std::string_view word) {
    if (word == "heuristic") return BidStrategyKind::Heuristic;
    if (word == "smart") return BidStrategyKind::Smart;
    if (word == "improved") return BidStrategyKind::Improved;
    if (word == "improved_v2") return BidStrategyKind::ImprovedV2;
    if (word == "improved_v3") return BidStrategyKind::ImprovedV3;
    if (word == "maxi") return BidStrategyKind::Maxi;
    return std::nullopt;
}

BidAction bid_with_strategy(BidStrategyKind kind, const GameState& g) {
    switch (kind) {
    case BidStrategyKind::Heuristic: return eval_helpers_bid(g);
    case BidStrategyKind::Smart: return smart_bid(g);
    case BidStrategyKind::Improved: return improved_bid(g);
    case BidStrategyKind::ImprovedV2: return improved_v2_bid(g, V2_DEF_L1);
    case BidStrategyKind::ImprovedV3: return improved_v3_bid(g);
    case BidStrategyKind::Maxi: return maxi_bid(g);
    case BidStrategyKind::DoubleDummy: return double_dummy_bid(g);
    }
    // Reached just for a byte that names no enumerator, since each case returns; with no default
    // label a compiler can warn when a new kind lacks its case.
    fatal(fmt::format("bid_with_strategy: unknown bid strategy kind {}", static_cast<int>(kind)));
}

} // namespace duvrel::bid
