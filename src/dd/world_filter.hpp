// The test every world from a world source passes before a search uses it:
// the observer's real hand, the public hand sizes, four disjoint hands that
// together hold exactly the unseen cards (no played card, no card on the
// table), no card of a suit a seat has shown void in, and belote inference
// (cards a seat must hold, cards it cannot hold). Worlds dealt locally by the
// samplers meet it by construction.
#pragma once

#include <array>
#include <cstdint>

#include "engine/game.hpp"
#include "interfaces/interfaces.hpp"

namespace duvrel::search {

class WorldFilter {
  public:
    // What the test needs of the position, computed once for many worlds.
    WorldFilter(const GameState& position, Seat observer);

    bool keeps(const World& w) const;

  private:
    std::array<std::uint8_t, 4> sizes_{}; // cards each seat holds
    std::array<CardMask, 4> barred_{};  // void suits and cannot-hold cards
    std::array<CardMask, 4> must_{};    // must-hold cards
    CardMask unseen_ = 0;               // what the four hands hold together
    CardMask observer_hand_ = 0;
    Seat observer_ = 0;
    bool valid_ = false;                // observer is a seat
};

// WorldFilter(position, observer).keeps(w), for a single world.
bool usable_world(const World& w, const GameState& position, Seat observer);

} // namespace duvrel::search
