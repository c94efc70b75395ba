// What the cards of a trick reveal, and the per-row play state of the
// playgen samplers with the rules that decide which cards a seat may be
// given.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "engine/types.hpp"

namespace duvrel::playgen {

using engine::Card;
using engine::CardMask;
using engine::Seat;
using engine::Suit;

// What one played card reveals about its player.
struct Evidence {
    std::uint8_t voids = 0;      // bit s: holds no card of suit s
    std::uint8_t trump_excl = 0; // bit r: cannot hold the trump of rank r
    bool operator==(const Evidence&) const = default;
};

// What `card`, played by `seat`, reveals, from the trick before it: `trick`
// holds each seat's card on the table (NO_CARD none), `count` (0..3) cards
// were played from `leader` on. A lead reveals nothing; so does a trick
// whose leader's slot is empty. Callers pass seats, cards and the trump in
// range.
Evidence trick_evidence(const std::array<Card, 4>& trick, Seat leader, std::uint8_t count,
                        Suit trump, Seat seat, Card card);

// The play state of one generated row.
struct RowPlayState {
    std::array<CardMask, 4> cannot_hold{};  // fixed during generation
    std::array<std::uint8_t, 4> contract{}; // trump, value, team, coinche level
    std::array<Card, 4> trick{engine::NO_CARD, engine::NO_CARD, engine::NO_CARD, engine::NO_CARD};
    CardMask played = 0; // the cards on the table included
    std::array<std::uint8_t, 4> left{};
    std::array<std::uint8_t, 4> voids{};
    std::array<std::uint8_t, 4> trump_excl{};
    Seat leader = 0;
    std::uint8_t count = 0;
    Seat to_act = 0;
    std::uint8_t played_count = 0;

    Suit trump() const { return contract[0]; }
    // Whether a trump is on the table, and the rank of the strongest.
    std::pair<bool, engine::Rank> highest_trump() const;
    // The seat winning the cards on the table (at least one).
    Seat current_winner() const;
    // Plays `card` for the seat to act: the evidence merged into its voids
    // and exclusions, the card on the table and played, one card fewer
    // left; a fourth card completes the trick (the winner leads), otherwise
    // the next seat is to act.
    void play(Card card);
};

// The cards of `hand` that `seat` may be given in the row: the follow-suit
// rule of the sampler for the observer's own cards. Equal to the engine's
// rule except that a seat that cannot follow, holds only trumps and whose
// partner wins with a trump must overtrump the partner when it can.
CardMask sampler_legal_cards(const RowPlayState& row, CardMask hand, Seat seat);

// The cards a seat other than the observer may be given: unplayed, outside
// the observer's hand as the stream began, not excluded by belote
// inference, outside its void suits and its excluded trumps.
CardMask candidate_cards(const RowPlayState& row, CardMask context_hand, Seat seat);

} // namespace duvrel::playgen
