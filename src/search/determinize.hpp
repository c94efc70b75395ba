// Determinization: dealing the cards an observer cannot see to the other
// seats, consistently with what it knows (its hand, the hand sizes, the
// played cards, void evidence and belote inference), so that a search can
// treat the result as a known deal.
//
// The order of random draws is fixed: a seeded generator gives the same
// worlds every time. Positions must have passed the door and the observer
// must be a seat (fatal otherwise).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "belief/card_beliefs.hpp"
#include "engine/game.hpp"
#include "platform/rng.hpp"
#include "search/interfaces.hpp"

namespace duvrel::search {

using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;

// A seat-by-card matrix of non-negative weights ([seat][card], not normalised).
using belief::CardWeights;

struct DealConstraints {
    std::array<CardMask, 4> must_hold{};   // belote inference: the seat holds these
    std::array<CardMask, 4> cannot_hold{}; // belote inference: the seat cannot hold these
    std::array<CardMask, 4> placed{};      // pool cards fixed in a hand before sampling
    CardMask pool = 0;                     // cards still to deal, placed ones removed
    std::array<std::uint8_t, 4> need{};    // cards each seat still receives; 0 for the observer
};

DealConstraints determinize_constraints(const GameState& g, Seat observer, CardMask pool);

// The sampled position: `g` with the sampled hands, or the failure marker
// (`g` with phase engine::PHASE_FAILED).
inline bool sample_failed(const GameState& g) {
    return static_cast<std::uint8_t>(g.phase) == engine::PHASE_FAILED;
}

// Constructive uniform dealing: each unplaced card goes to a seat that may
// hold it with probability proportional to the cards that seat still lacks.
GameState determinize_uniform(const GameState& g, Seat observer, platform::RandomSource& rng);

// Dealing by the matrix, most constrained card first; 50 attempts.
GameState determinize_weighted(const GameState& g, Seat observer, const CardWeights& weights,
                               platform::RandomSource& rng);

// Rejection dealing of a shuffled pool, 100 tries; nothing when all fail.
std::optional<World> sample_uniform_world(const GameState& g, Seat observer,
                                          platform::RandomSource& rng);

} // namespace duvrel::search
