// CFN, the one-line text form of a position: dealer, the hands still held,
// the cards played so far and the contract or the state of the auction,
// "{dealer}:{hands N/E/S/W} {tricks} {contract}", for instance
// "W:.A.Q9.7/.J..A/-/Q.K.8. JsAs9sKs/Th 100hNSx". The reader deals the played cards
// back and replays them, so points, tricks, voids and belote come from the
// replay, never from the text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/game.hpp"

namespace duvrel::engine::cfn {

struct CfnError {
    enum Kind : std::uint8_t {
        InvalidFormat,
        InvalidDealer,
        InvalidHand,
        InvalidCard,
        InvalidContract,
        InvalidTrick,
        OverlappingCards,
    };
    Kind kind;
    std::string detail; // the part of the display text after the variant's prefix

    // "invalid hand: expected 4 hands, got 3", "overlapping cards between hands/tricks"...
    std::string display() const;
};

// Writes a state that unplayable_field accepts.
std::string to_cfn(const GameState& g);

// Reads a CFN text; the first failure of the checks is returned. Every state
// it returns passes unplayable_field, whatever the text.
std::expected<GameState, CfnError> from_cfn(std::string_view text);

// One character each: rank letters "AKQJT987", suit letters "shdc", seats "NESW".
std::optional<Rank> parse_rank(char c);
std::optional<Suit> parse_suit(char c);
std::optional<Seat> parse_seat(char c);

// Reads the contract section into the state (contract or auction bytes,
// phase and, for an auction, the seat to act); the state is unchanged on error.
std::expected<void, CfnError> parse_contract(std::string_view section, GameState& g);

// The card as written in the tricks section: "Js", "Th".
std::string card_text(Card c);

// The cards played so far in order of play with the seat of each: the
// completed tricks from their leaders (the first led by the seat after the
// dealer, each later one by the winner of the one before), then, unless the
// deal is over, the cards of the trick on the table from its leader.
struct PlayedCard {
    Seat seat;
    Card card;
};
struct PlaySequence {
    std::array<PlayedCard, 32> cards;
    int size = 0;
};
PlaySequence play_sequence(const GameState& g);

} // namespace duvrel::engine::cfn
