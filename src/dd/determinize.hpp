// Determinization: dealing the cards an observer cannot see to the other
// seats, consistently with what it knows (its hand, the hand sizes, the
// played cards, void evidence and belote inference), so that a search can
// treat the result as a known deal.
//
// The order of random draws is fixed: a seeded generator gives the same
// worlds every time. A GameState's fields are checked on entry (fatal when
// engine::unplayable_field names one); a CheckedPosition's are not checked
// again. The observer must be a seat (fatal otherwise).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/game.hpp"
#include "interfaces/card_weights.hpp"
#include "interfaces/checked_position.hpp"
#include "interfaces/interfaces.hpp"
#include "platform/rng.hpp"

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

// determinize_uniform prepared once for a position and an observer (both
// checked here, a CheckedPosition's fields excepted): the constraints and the
// suit lists are worked out once, and every deal() draws and answers exactly
// what determinize_uniform would.
class UniformDealer {
  public:
    UniformDealer(const GameState& g, Seat observer);
    UniformDealer(const CheckedPosition& p, Seat observer);
    GameState deal(platform::RandomSource& rng) const;

  private:
    struct InputsChecked {};
    UniformDealer(const GameState& g, Seat observer, InputsChecked);

    GameState g_;
    Seat observer_;
    bool known_ = false; // the observer sees every card: the position itself
    bool any_cannot_ = false;
    DealConstraints c_;
    std::array<std::array<Card, 8>, 4> lists_{}; // the pool by suit, ascending
    std::array<int, 4> lens_{};
    std::array<std::array<Seat, 3>, 4> open_{}; // by suit: the seats not void in it
    std::array<std::uint8_t, 4> open_count_{};
};

// Dealing by the matrix, most constrained card first; 50 attempts.
GameState determinize_weighted(const GameState& g, Seat observer, const CardWeights& weights,
                               platform::RandomSource& rng);

// determinize_weighted prepared once: the cleaned matrix and the card order
// are worked out once, and every deal() draws and answers exactly what
// determinize_weighted would.
class WeightedDealer {
  public:
    WeightedDealer(const GameState& g, Seat observer, const CardWeights& weights);
    WeightedDealer(const CheckedPosition& p, Seat observer, const CardWeights& weights);
    GameState deal(platform::RandomSource& rng) const;

  private:
    struct InputsChecked {};
    WeightedDealer(const GameState& g, Seat observer, const CardWeights& weights, InputsChecked);
    bool may_hold(Seat s, Card x) const;

    GameState g_;
    Seat observer_;
    bool known_ = false;
    CardWeights m_;                // 0 where belote inference forbids the card
    std::array<Card, 32> order_{}; // unseen cards, most constrained first
    int n_ = 0;
};

// Rejection dealing of a shuffled pool, 100 tries; nothing when all fail.
std::optional<World> sample_uniform_world(const GameState& g, Seat observer,
                                          platform::RandomSource& rng);
std::optional<World> sample_uniform_world(const CheckedPosition& p, Seat observer,
                                          platform::RandomSource& rng);

} // namespace duvrel::search
