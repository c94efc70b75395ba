// Whole deals from the auction: a playgen model with a bid head finishes the
// auction from the observer's point, each seat's bids sampled from the bid
// head under the legal-bid rule, then plays the whole deal out with the card
// head; the cards each seat plays are its hand as dealt.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "engine/game.hpp"
#include "platform/rng.hpp"
#include "playgen/context.hpp"

namespace duvrel::playgen {

// Four 8-card hands, seats N, E, S, W.
using Deal = std::array<CardMask, 4>;

// Rounds of rows run while deals are missing.
inline constexpr int AUCTION_DEAL_ATTEMPTS = 4;

// At most n deals for the context's observer at `position`, which must be in
// the auction (the context having observed every action up to it). Each
// attempt runs one batch of as many rows as deals are still missing, after
// the context's pending tokens are flushed. Rows are dropped when the deal
// is passed out, when their auction would pass 24 actions, when their
// stream would run out of positions, or when a seat to play has no allowed
// card; a deal is kept when the observer holds the context's hand and the
// four hands are disjoint with 8 cards each. Nothing (no list) without a
// bid head, for an inactive or overflowed context, for n = 0 and outside
// the auction. Batch sizes too large to hold are an allocation failure.
std::optional<std::vector<Deal>> sample_auction_deals(PlaygenContext& context,
                                                      const engine::GameState& position,
                                                      std::size_t n, float temperature,
                                                      platform::RandomSource& rng);

} // namespace duvrel::playgen
