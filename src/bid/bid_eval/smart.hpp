// The smart bidder: a short rule set that bids only with the J or the 9 of
// the trump suit (or, opening, with two aces), raises partner's 80 once and
// overcalls low contracts with J and 9.
#pragma once

#include "bid/bid_eval/eval_helpers.hpp"

namespace duvrel::bid {

BidAction smart_bid(const GameState& g);

} // namespace duvrel::bid
