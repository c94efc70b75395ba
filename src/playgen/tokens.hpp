// The token stream of the playgen model: one 32-bit token per event, whose
// four bytes are a vocabulary id, a suit slot, a seat slot relative to the
// observer, and a phase.
#pragma once

#include <array>
#include <cstdint>

#include "engine/types.hpp"

namespace duvrel::playgen {

// id | suit slot << 8 | seat slot << 16 | phase << 24.
using Token = std::uint32_t;

enum class TokenPhase : std::uint8_t { Prefix = 0, Auction = 1, Play = 2 };

// Vocabulary ids. Id 0 is never produced; version-3 models have rows 31..40,
// which nothing produces either.
inline constexpr std::uint8_t TOK_START = 1;
inline constexpr std::uint8_t TOK_DEALER = 2; // 2..5: 2 + ((observer - dealer) & 3)
inline constexpr std::uint8_t TOK_CARD = 6;   // 6..13: 6 + rank
inline constexpr std::uint8_t TOK_PASS = 14;
inline constexpr std::uint8_t TOK_BID = 15; // 15..23: 15 + level (80 + 10 level)
inline constexpr std::uint8_t TOK_CAPOT = 24;
inline constexpr std::uint8_t TOK_COINCHE = 25;
inline constexpr std::uint8_t TOK_SURCOINCHE = 26;
inline constexpr std::uint8_t TOK_TO_ACT = 27; // 27..30: 27 + relative seat
inline constexpr std::uint32_t VOCAB_USED = 31;

inline constexpr std::uint8_t NO_SLOT = 4; // suit or seat slot "none"

constexpr Token make_token(std::uint8_t id, std::uint8_t suit_slot, std::uint8_t seat_slot,
                           TokenPhase phase) {
    return Token{id} | Token{suit_slot} << 8 | Token{seat_slot} << 16 |
           Token{static_cast<std::uint8_t>(phase)} << 24;
}
constexpr std::uint8_t token_id(Token t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t token_suit_slot(Token t) { return static_cast<std::uint8_t>(t >> 8); }
constexpr std::uint8_t token_seat_slot(Token t) { return static_cast<std::uint8_t>(t >> 16); }
constexpr std::uint8_t token_phase(Token t) { return static_cast<std::uint8_t>(t >> 24); }

// The seat as the observer sees it: 0 itself, 1 the next seat, 2 the partner.
constexpr std::uint8_t relative_seat(engine::Seat seat, engine::Seat observer) {
    return static_cast<std::uint8_t>((seat - observer) & 3);
}

// The slot of each suit in a stream: slot = slots[suit].
using SuitSlots = std::array<std::uint8_t, 4>;

inline constexpr SuitSlots IDENTITY_SLOTS = {0, 1, 2, 3};

// Slots of a version-1 stream: the trump suit exchanged with suit 0.
constexpr SuitSlots trump_first_slots(engine::Suit trump) {
    SuitSlots s = IDENTITY_SLOTS;
    s[trump] = 0;
    s[0] = trump;
    return s;
}

constexpr Token start_token() {
    return make_token(TOK_START, NO_SLOT, NO_SLOT, TokenPhase::Prefix);
}
constexpr Token dealer_token(engine::Seat observer, engine::Seat dealer) {
    return make_token(static_cast<std::uint8_t>(TOK_DEALER + relative_seat(observer, dealer)),
                      NO_SLOT, NO_SLOT, TokenPhase::Prefix);
}
// A card: a hand card of the prefix (seat slot 0) or a played card.
constexpr Token card_token(engine::Card card, const SuitSlots& slots, std::uint8_t seat_slot,
                           TokenPhase phase) {
    return make_token(static_cast<std::uint8_t>(TOK_CARD + engine::rank_of(card)),
                      slots[engine::suit_of(card)], seat_slot, phase);
}
// The marker before a seat's action: phase Auction before a bid, Play before a card.
constexpr Token to_act_token(std::uint8_t seat_slot, TokenPhase phase) {
    return make_token(static_cast<std::uint8_t>(TOK_TO_ACT + seat_slot), NO_SLOT, seat_slot, phase);
}
// An auction action of any code; codes above 42 are written as surcoinche.
constexpr Token bid_token(engine::BidAction action, const SuitSlots& slots,
                          std::uint8_t seat_slot) {
    if (action == engine::PASS)
        return make_token(TOK_PASS, NO_SLOT, seat_slot, TokenPhase::Auction);
    if (action < engine::CAPOT_FIRST)
        return make_token(static_cast<std::uint8_t>(TOK_BID + (action - 1) / 4),
                          slots[(action - 1) % 4], seat_slot, TokenPhase::Auction);
    if (action < engine::COINCHE)
        return make_token(TOK_CAPOT, slots[action - engine::CAPOT_FIRST], seat_slot,
                          TokenPhase::Auction);
    return make_token(action == engine::COINCHE ? TOK_COINCHE : TOK_SURCOINCHE, NO_SLOT, seat_slot,
                      TokenPhase::Auction);
}

} // namespace duvrel::playgen
