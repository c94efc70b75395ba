// Cards, seats, bid actions and the constant game tables. Plain integers
// shared by value across the whole system; nothing here allocates or fails,
// and callers pass values in range.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace duvrel::engine {

using Card = std::uint8_t;      // suit * 8 + rank; 255 = no card
using CardMask = std::uint32_t; // bit c = card c
using Suit = std::uint8_t;      // 0 spades, 1 hearts, 2 diamonds, 3 clubs
using Rank = std::uint8_t;      // 0..7 = 7, 8, 9, J, Q, K, 10, A
using Seat = std::uint8_t;      // 0..3 = N, E, S, W
using Team = std::uint8_t;      // 0 NS, 1 EW
using BidAction = std::uint8_t; // 0..42

inline constexpr Rank SEVEN = 0, EIGHT = 1, NINE = 2, JACK = 3, QUEEN = 4, KING = 5, TEN = 6,
                      ACE = 7;

inline constexpr Card NO_CARD = 255;
inline constexpr CardMask ALL_CARDS = 0xFFFFFFFFu;

inline constexpr BidAction PASS = 0;
inline constexpr BidAction CAPOT_FIRST = 37;
inline constexpr BidAction COINCHE = 41;
inline constexpr BidAction SURCOINCHE = 42;
inline constexpr int NUM_BID_ACTIONS = 43;

inline constexpr std::uint8_t CAPOT_VALUE = 25; // contract value / 10 of a capot

// The card points of a deal, the last trick's 10 included, and those of a
// team that takes every trick (the last trick then counts 100).
inline constexpr int DEAL_POINTS = 162;
inline constexpr int CAPOT_POINTS = 252;

inline constexpr std::array<std::uint8_t, 8> CARD_POINTS = {0, 0, 0, 2, 3, 4, 10, 11};
inline constexpr std::array<std::uint8_t, 8> TRUMP_POINTS = {0, 0, 14, 20, 3, 4, 10, 11};
inline constexpr std::array<std::uint8_t, 8> TRUMP_STRENGTH = {0, 1, 6, 7, 2, 3, 4, 5};
// Suit byte of the trump ranks that beat a trump rank.
inline constexpr std::array<std::uint8_t, 8> TRUMP_BEATS = {0xFE, 0xFC, 0x08, 0x00,
                                                            0xEC, 0xCC, 0x8C, 0x0C};
inline constexpr std::array<std::uint8_t, 10> BID_VALUES = {8, 9, 10, 11, 12, 13, 14, 15, 16, 25};

constexpr Suit suit_of(Card c) { return static_cast<Suit>(c >> 3); }
constexpr Rank rank_of(Card c) { return static_cast<Rank>(c & 7); }
constexpr Card make_card(Suit s, Rank r) { return static_cast<Card>(s * 8 + r); }
constexpr CardMask bit(Card c) { return CardMask{1} << c; }
constexpr CardMask suit_mask(Suit s) { return CardMask{0xFF} << (8 * s); }
constexpr std::uint8_t suit_byte(CardMask m, Suit s) {
    return static_cast<std::uint8_t>(m >> (8 * s));
}

constexpr std::uint8_t card_points(Card c, Suit trump) {
    return suit_of(c) == trump ? TRUMP_POINTS[rank_of(c)] : CARD_POINTS[rank_of(c)];
}

constexpr Team team_of(Seat s) { return static_cast<Team>(s & 1); }
constexpr Seat partner(Seat s) { return static_cast<Seat>(s ^ 2); }
constexpr Seat next_seat(Seat s) { return static_cast<Seat>((s + 1) & 3); }
constexpr Seat prev_seat(Seat s) { return static_cast<Seat>((s + 3) & 3); }

constexpr int popcount(CardMask m) { return std::popcount(m); }
constexpr Card lowest_card(CardMask m) { return static_cast<Card>(std::countr_zero(m)); }

// A bid action decoded into (value / 10, suit); only meaningful for 1..40.
struct BidValueSuit {
    std::uint8_t value;
    Suit suit;
};

constexpr bool is_contract_bid(BidAction a) { return a >= 1 && a <= 40; }
constexpr BidValueSuit decode_bid(BidAction a) {
    if (a >= CAPOT_FIRST) return {CAPOT_VALUE, static_cast<Suit>(a - CAPOT_FIRST)};
    return {BID_VALUES[(a - 1) >> 2], static_cast<Suit>((a - 1) & 3)};
}
// value / 10 in 8..16, or 25 for capot.
constexpr BidAction encode_bid(std::uint8_t value, Suit s) {
    if (value == CAPOT_VALUE) return static_cast<BidAction>(CAPOT_FIRST + s);
    return static_cast<BidAction>(4 * value + s - 31);
}

// Iterate the cards of a mask in ascending order: for (Card c : cards(m)).
struct CardIter {
    CardMask m;
    constexpr Card operator*() const { return lowest_card(m); }
    constexpr CardIter& operator++() {
        m &= m - 1;
        return *this;
    }
    constexpr bool operator!=(const CardIter& o) const { return m != o.m; }
};
struct CardRange {
    CardMask m;
    constexpr CardIter begin() const { return {m}; }
    constexpr CardIter end() const { return {0}; }
};
constexpr CardRange cards(CardMask m) { return {m}; }

} // namespace duvrel::engine
