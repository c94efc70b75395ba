// Heuristic card-location tracker of one observer seat.
//
// For every seat and card it keeps a non-negative, unnormalised weight that
// the seat holds the card. Hard rules (what the rules of play prove) set a
// weight to 0, or raise it to 1 for a card a seat must hold; soft rules, when
// `soft` is set, multiply weights up or down on evidence such as a bid, a lead
// or a discard. With `soft` off every weight is 0 or 1: the hard facts alone.
// Consumers normalise each card over the four seats themselves.
//
// A plain value: owners copy it whole; nothing here allocates. Actions and
// state fields out of range carry no evidence and are never used as indices.
#pragma once

#include <array>
#include <type_traits>

#include "engine/game.hpp"
#include "interfaces/card_weights.hpp"

namespace duvrel::belief {

struct CardBeliefs {
    CardWeights weights;
    engine::Seat observer;
    bool soft;

    // The observer's view of the position: 1 for each of its own unplayed
    // cards, 1 for every other unplayed card at each other seat not known to
    // be void in its suit, then the belote facts. `soft` starts true; the
    // owner sets it. An observer outside 0..3 is fatal.
    static CardBeliefs create(const engine::GameState& state, engine::Seat observer);

    // One action of `seat`: a bid during the auction, a card during the play.
    // `state` is the position before the action. Applies the belote facts
    // first, whatever the phase.
    void observe(const engine::GameState& state, engine::Seat seat, std::uint8_t action);

    // The belote facts of the position: 0 for cards a seat cannot hold, then
    // 1 for a card a seat must hold whose weight is not above 0.
    void apply_belote_constraints(const engine::GameState& state);

    // 0 for the seat's trumps that beat a trump of the given rank.
    void exclude_higher_trumps(engine::Seat seat, engine::Suit trump, engine::Rank rank);

    // The seat's eight weights of the suit times 1.4.
    void boost_suit(engine::Seat seat, engine::Suit suit);
};

static_assert(std::is_trivially_copyable_v<CardBeliefs>);

struct HighestTrump {
    bool found;
    engine::Rank rank; // meaningful when found
};

// The strongest trump among the trick_count cards on the table, scanned from
// the leader (the first one wins ties); empty slots are skipped.
HighestTrump highest_trump_in_trick(const engine::GameState& state, engine::Suit trump);

} // namespace duvrel::belief
