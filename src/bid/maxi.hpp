// The "maxi" convention: a bidding rule set that reads only the bidder's own
// hand and the auction, and a matching card play that reads the opponents'
// hands (perfect information) and falls back on the heuristic card policy
// when following.
#pragma once

#include <cstdint>

#include "engine/game.hpp"

namespace duvrel::bid {

using engine::BidAction;
using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Suit;

// The suit's trump evaluation with the honours it holds.
struct MaxiSuit {
    std::uint32_t len = 0;
    std::uint16_t strength = 0; // suit_strength with TRUMP_EVAL_POINTS
    bool jack = false, nine = false, ace = false, ten = false, king = false, queen = false;
    bool king_queen = false;
};
MaxiSuit maxi_suit(CardMask hand, Suit s);

// The level code 8..13 the hand supports in suit s (at least two cards), or
// 0 for none; `passes` is GameState::passes.
int maxi_suit_level(CardMask hand, Suit s, const MaxiSuit& rec, std::uint8_t passes);

// The bid for the player to move.
BidAction maxi_bid(const GameState& g);

// The cheapest card of the shortest suit other than `skipped` that the cards
// hold (ties to the first suit); the cheapest card of all when those suits
// are empty; 32 for no card.
Card lowest_in_shortest_suit(Suit skipped, Suit trump, CardMask cards);

// The declarer's side-suit lead: the queen under an ace without the king,
// else the cheapest card of the longest side suit, else the cheapest card.
Card maxi_side_lead(Suit trump, CardMask cards);

// The card for the player to move; the position is in the play phase.
Card maxi_play(const GameState& g);

} // namespace duvrel::bid
