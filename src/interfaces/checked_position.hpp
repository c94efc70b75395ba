// A position checked once where it enters: a GameState copy whose fields
// engine::unplayable_field accepts and whose hands engine::unsearchable_hands
// accepts (no card in two places, no hand above 8 cards). Only
// CheckedPosition::check builds one, so the players, searches and dealers
// that take it skip those checks without ever meeting a state that failed
// them. What it does not say: the phase, the mover holding a card, or
// hands the deal can be played out with; those stay with each decider.
#pragma once

#include <cstdint>
#include <expected>

#include "engine/game.hpp"

namespace duvrel::search {

// The check a position failed, for the door to word its refusal.
struct PositionFault {
    enum class Check : std::uint8_t { Field, Hands };
    Check check; // Field: engine::unplayable_field; Hands: engine::unsearchable_hands
    const char* text; // the field's name, or the hands' fault ("a card is in two hands")
};

class CheckedPosition {
  public:
    // The two checks in that order: the first that fails is the fault.
    static std::expected<CheckedPosition, PositionFault> check(const engine::GameState& g) {
        if (const char* field = engine::unplayable_field(g))
            return std::unexpected(PositionFault{PositionFault::Check::Field, field});
        if (const char* fault = engine::unsearchable_hands(g))
            return std::unexpected(PositionFault{PositionFault::Check::Hands, fault});
        return CheckedPosition(g);
    }

    const engine::GameState& state() const { return g_; }

  private:
    explicit CheckedPosition(const engine::GameState& g) : g_(g) {}

    engine::GameState g_;
};

} // namespace duvrel::search
