// The deterministic perfect-information card policy `heuristic_card` with
// its auxiliaries, and the play method built on it. Every function here
// reads all four hands: in a search the position is a complete world.
//
// Nothing here allocates or copies more than the position. A mover without
// a legal card is a broken invariant (fatal): Python callers check their
// position first.
#pragma once

#include "engine/game.hpp"
#include "interfaces/interfaces.hpp"

namespace duvrel::search {

using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;
using engine::Suit;

// The card of the set with the fewest points (ties to the lower index), and
// with the most points (ties to the higher index); 32 for an empty set.
Card lowest_point_card(CardMask cards, Suit trump);
Card highest_point_card(CardMask cards, Suit trump);
// The trump of the set with the lowest / highest trump strength; 32 when the
// set holds no trump.
Card weakest_trump(CardMask cards, Suit trump);
Card strongest_trump(CardMask cards, Suit trump);

// False when an opponent of `seat` could beat `card` on a trick it leads: a
// higher trump against a trump; against a side card, a higher card of its
// suit, or a void in the suit with a trump.
bool card_is_safe(const GameState& g, Seat seat, Card card);

// Whether a seat still to play after the mover in this trick could beat the
// card the mover's partner has put on it (false when the partner has not
// played or nobody plays after the mover).
bool partner_can_be_beaten(const GameState& g);

// The card for the player to move; the position is in the play phase.
Card heuristic_card(const GameState& g);

// The play method of the word "heuristic": heuristic_card of the position.
class HeuristicPlayer final : public PlayMethod {
  public:
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
};

} // namespace duvrel::search
