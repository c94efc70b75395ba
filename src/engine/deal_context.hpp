// DealContext: the record of a deal that travels beside its position: the
// cards in the order they were played, the auction, the cards each seat has
// played, the dealer and the match score before the deal. Seated bots, the
// Env, the observation encoders and the beliefs read it.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/game.hpp"

namespace duvrel::engine {

struct DealContext {
    std::vector<Card> play_order;
    std::vector<std::pair<Seat, BidAction>> bid_history;
    std::array<CardMask, 4> played_by{}; // by seat
    Seat dealer = 0;
    std::array<std::int32_t, 2> match_scores{}; // [NS, EW], kept across deals

    // A new deal: histories emptied (their storage kept), dealer from the
    // position, match scores kept.
    void start_deal(const GameState& g);

    // One action of the seat to act in `before`, the position before it: a
    // bid is appended to the auction, a card to the play order and to its
    // player's cards; nothing in a finished deal. A card above 31, or a seat
    // above 3 playing one, is fatal.
    void record(const GameState& before, std::uint8_t action);

    // The card of `seat` in the play, as record does.
    void record_card(Seat seat, Card card);
};

} // namespace duvrel::engine
