// Hand evaluation shared by the rule-based bidders, and the heuristic bidder
// built on it alone. Every bidder reads only the seat to act's hand and the
// public auction fields of the position, and answers pass in place of a bid
// whose bit is not in the position's legal mask (bids in the auction, cards
// in the play, nothing once the deal is done).
#pragma once

#include <array>
#include <cstdint>

#include "engine/bidding.hpp"
#include "engine/game.hpp"

namespace duvrel::bid {

using engine::BidAction;
using engine::CardMask;
using engine::GameState;
using engine::Seat;
using engine::Suit;

using RankTable = std::array<std::uint8_t, 8>; // by rank 7, 8, 9, J, Q, K, 10, A

inline constexpr RankTable TRUMP_EVAL_POINTS = {0, 0, 6, 8, 1, 1, 3, 4};
inline constexpr RankTable TRUMP_EVAL_POINTS_V3 = {0, 0, 8, 10, 1, 1, 3, 4};

// The value of suit s as trumps: the table over its ranks, 2n - 4 for n >= 3
// cards, and for each other suit 3 for its ace, 3 when void, 1 for a singleton.
std::uint16_t suit_strength(CardMask hand, Suit s, const RankTable& table = TRUMP_EVAL_POINTS);
// The four at once, by suit.
std::array<std::uint16_t, 4> suit_strengths(CardMask hand, const RankTable& table = TRUMP_EVAL_POINTS);

struct TrumpEval {
    std::uint32_t len = 0;
    std::uint16_t strength = 0;
    bool jack = false;
    bool nine = false;
};
TrumpEval trump_eval(CardMask hand, Suit s);

// The 9, the J, the 10 or the A of s, or at least three cards of it.
bool trump_quality(CardMask hand, Suit s);

// The number of the other three suits whose ace the hand holds.
int side_aces(CardMask hand, Suit s);

// Suit s holds rank r.
constexpr bool holds(CardMask hand, Suit s, engine::Rank r) {
    return (engine::suit_byte(hand, s) >> r) & 1;
}
constexpr int suit_len(CardMask hand, Suit s) {
    return engine::popcount(hand & engine::suit_mask(s));
}
constexpr int aces(CardMask hand) { return engine::popcount(hand & (0x01010101u << engine::ACE)); }

struct BestSuit {
    Suit suit = 0;
    std::uint16_t value = 0;
};
// The strictly greatest of the four values (ties to the lower suit),
// skipping suit `skip` (none when skip > 3). With every suit skipped, suit 0
// and value 0.
BestSuit best_of(const std::array<std::uint16_t, 4>& values, Suit skip = 255);
// The best suit by suit_strength with the table, skipping `skip`.
BestSuit best_suit(CardMask hand, const RankTable& table = TRUMP_EVAL_POINTS, Suit skip = 255);

// The bid of level code L (8..16 for 80..160) in suit s.
constexpr BidAction bid_of(int level, Suit s) { return static_cast<BidAction>(4 * (level - 8) + s + 1); }

// The action when its bit is in the legal mask, else pass.
constexpr BidAction if_legal(BidAction a, std::uint64_t legal) {
    return (legal >> a) & 1 ? a : engine::PASS;
}
constexpr bool is_legal(BidAction a, std::uint64_t legal) { return (legal >> a) & 1; }

// me XOR bidder: 2 when my partner holds the highest bid, odd for an opponent.
constexpr int bid_distance(const GameState& g) { return g.current_player ^ g.bidder; }

// The hand of the seat to act; a seat above 3 is a broken position (fatal,
// naming the caller).
CardMask mover_hand(const GameState& g, const char* who);

// The coinche hand against an opponent's bid in suit t: its J and 9, or
// four of it with a side ace, or (min_aces > 0) none of it and at least
// min_aces aces.
bool coinche_hand(CardMask hand, Suit t, std::uint32_t min_aces);

// The heuristic table: below 10 pass (0), then 80 up to 130.
int heuristic_level(int v);

// BidStrategyKind::Heuristic: the strongest suit, +3 for partner's suit, by
// the heuristic table; never coinches.
BidAction eval_helpers_bid(const GameState& g);

} // namespace duvrel::bid
