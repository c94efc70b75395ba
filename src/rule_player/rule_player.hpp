// The rule player: a deterministic card player that uses only what its seat
// may know (its hand, the trick, the cards played, the contract and the
// public void record), never another seat's hand.
#pragma once

#include "engine/game.hpp"
#include "interfaces/interfaces.hpp"

namespace duvrel::rule_player {

using engine::Card;
using engine::GameState;

// The card for the player to move; the position is in the play phase. A
// mover without a legal card is a broken invariant (fatal).
Card rule_play(const GameState& g);

// The play method of the word "rule".
class RulePlayer final : public search::PlayMethod {
  public:
    search::AgentResult<search::Decision> act(const GameState& position,
                                              const search::DealContext& ctx) override;
};

} // namespace duvrel::rule_player
