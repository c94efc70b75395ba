// GameState: one whole deal in 84 bytes, copied by value by every search.
// Its bytes, unchanged, are the external state-bytes format.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/types.hpp"
#include "platform/rng.hpp"

namespace duvrel::engine {

enum class Phase : std::uint8_t { Bidding = 0, Playing = 1, Done = 2 };

// Written into the phase of a scratch state by the samplers to mark a world
// that could not be built; no engine operation accepts it.
inline constexpr std::uint8_t PHASE_FAILED = 255;

struct Contract {
    Suit trump;
    std::uint8_t value; // value / 10: 8..16, 25 for capot, 0 = none
    Team team;
    std::uint8_t coinche; // 0 none, 1 coinche, 2 surcoinche
};

struct GameState {
    std::array<CardMask, 4> hands;
    std::array<Card, 4> current_trick; // by seat; NO_CARD = not played yet
    Seat trick_leader;
    std::uint8_t trick_count;
    Contract contract;
    std::array<std::uint8_t, 2> points;
    std::array<std::uint8_t, 2> tricks_won;
    std::uint8_t bid_value;
    Suit bid_suit;
    Seat bidder;
    std::uint8_t passes;
    std::uint8_t auction_coinche;
    Seat current_player;
    Phase phase;
    Seat dealer;
    std::uint8_t reserved;
    std::uint8_t padding;
    CardMask played;
    std::array<std::uint8_t, 4> voids; // per seat, bit s = void in suit s
    std::array<std::uint8_t, 2> belote;      // per team: 0, 1 belote, 2 rebelote
    std::array<Seat, 2> belote_seat;         // per team
    std::array<std::array<Card, 4>, 8> history; // completed tricks, cards by seat

    // A fresh deal for the dealer, shuffled with the generator.
    template <class G> static GameState random_deal(Seat dealer, G& rng);
    // The same fresh state with the given hands in place of dealt ones.
    static GameState from_hands(Seat dealer, const std::array<CardMask, 4>& hands);

    // Applies one action: a bid in the auction, a card in the play; fatal
    // "Cannot step a terminal state" otherwise (defined in bidding.hpp).
    inline void step(std::uint8_t action);

    int completed_tricks() const { return tricks_won[0] + tricks_won[1]; }
};

static_assert(sizeof(GameState) == 84);
static_assert(std::endian::native == std::endian::little, "state bytes are little-endian");
static_assert(offsetof(GameState, current_trick) == 16);
static_assert(offsetof(GameState, trick_leader) == 20);
static_assert(offsetof(GameState, trick_count) == 21);
static_assert(offsetof(GameState, contract) == 22);
static_assert(offsetof(GameState, points) == 26);
static_assert(offsetof(GameState, tricks_won) == 28);
static_assert(offsetof(GameState, bid_value) == 30);
static_assert(offsetof(GameState, bid_suit) == 31);
static_assert(offsetof(GameState, bidder) == 32);
static_assert(offsetof(GameState, passes) == 33);
static_assert(offsetof(GameState, auction_coinche) == 34);
static_assert(offsetof(GameState, current_player) == 35);
static_assert(offsetof(GameState, phase) == 36);
static_assert(offsetof(GameState, dealer) == 37);
static_assert(offsetof(GameState, reserved) == 38);
static_assert(offsetof(GameState, played) == 40);
static_assert(offsetof(GameState, voids) == 44);
static_assert(offsetof(GameState, belote) == 48);
static_assert(offsetof(GameState, belote_seat) == 50);
static_assert(offsetof(GameState, history) == 52);
static_assert(std::is_trivially_copyable_v<GameState>);

using StateBytes = std::array<std::uint8_t, sizeof(GameState)>;
StateBytes to_bytes(const GameState& g);
GameState from_bytes(const StateBytes& b);

template <class G> GameState GameState::random_deal(Seat dealer, G& rng) {
    std::array<Card, 32> deck{};
    for (int i = 0; i < 32; ++i) deck[i] = static_cast<Card>(i);
    platform::shuffle(rng, deck.data(), deck.size());
    std::array<CardMask, 4> hands{};
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < 8; ++k) hands[s] |= bit(deck[8 * s + k]);
    return from_hands(dealer, hands);
}

// The play begins: phase Playing, the seat after the dealer to lead and to
// move. The contract and the trick are left as they are.
inline void start_play(GameState& g) {
    g.phase = Phase::Playing;
    g.trick_leader = g.current_player = next_seat(g.dealer);
}

// The cards on the current trick (a slot of 255, or any byte above 31,
// holds none).
inline CardMask table_cards(const GameState& g) {
    CardMask m = 0;
    for (const Card c : g.current_trick)
        if (c < 32) m |= bit(c);
    return m;
}

// The first field of a state that would make an engine operation index,
// shift or divide out of range, or nullptr when every such byte is in range.
// Hands need not be full or disjoint.
const char* unplayable_field(const GameState& g);

// State bytes from outside, read as Env.set_state_bytes reads them: exactly
// 84 bytes ("Invalid state bytes length") whose state unplayable_field
// accepts ("Invalid state bytes: bad {field}").
std::expected<GameState, std::string> read_state_bytes(std::span<const std::uint8_t> bytes);

// The first way a state holds a card in two places, as text: "a card is in
// two hands", "a card is both in a hand and on the table", "a card is both
// in a hand and played" (in `played` or a completed trick); nullptr when
// every held card is held once and nowhere else. Such a state breaks no
// index, so unplayable_field accepts it, but a search over it has no
// bounded depth.
const char* card_in_two_places(const GameState& g);

// The first way a state's hands cannot be searched, as text: a card held in
// two places (card_in_two_places), or "a hand holds more than 8 cards",
// more than any deal deals and than a search's move list holds; nullptr
// when neither. Every solver and search entry refuses such a state.
const char* unsearchable_hands(const GameState& g);

// The first seat whose hand holds fewer cards than it still has to play to
// the end of the deal (the trick on the table and the tricks after it), or 4
// when every seat can play the deal out; always 4 once the deal is done. An
// auction whose play would begin after eight completed tricks has no trick
// left to play: seat current_player. For states that pass unplayable_field.
Seat short_hand_seat(const GameState& g);

// Text forms.
const char* phase_name(std::uint8_t phase); // "Bidding", "Playing", "Done", else "Unknown"
std::string display_cards(CardMask m);       // "7S 10H AD"
std::string display_state(const GameState& g);

} // namespace duvrel::engine
