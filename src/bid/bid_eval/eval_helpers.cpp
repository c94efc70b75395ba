/*
 * Turns a hand into trump strengths and the strongest suit into a bid. suit_strengths does the
 * counting, and the single-suit helpers are built on it, so their numbers agree for the same
 * table. Suits out of range end the program in check_suit rather than index past an array.
 * eval_helpers_bid chains the steps: strengths, a bonus for partner's suit, the best suit, its
 * level and the legality test.
 */
#include "bid/bid_eval/eval_helpers.hpp"

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::bid {
namespace {

void check_suit(Suit s, const char* who) {
    if (s > 3) fatal(fmt::format("{}: suit {} out of range", who, s));
}

} // namespace

std::array<std::uint16_t, 4> suit_strengths(CardMask hand, const RankTable& table) {
    // What each suit adds to the value of every other suit as trumps: 3 for
    // its ace, 3 when void, 1 for a singleton.
    std::array<unsigned, 4> side{};
    std::array<std::uint16_t, 4> out{};
    unsigned all_side = 0;
    for (Suit t = 0; t < 4; ++t) {
        const unsigned byte = engine::suit_byte(hand, t);
        const int n = std::popcount(byte);
        side[t] = ((byte >> engine::ACE) & 1 ? 3 : 0) + (n == 0 ? 3 : n == 1 ? 1 : 0);
        all_side += side[t];
        // Length counts from three cards on: 3 cards add 2, 4 add 4 and 5 add 6.
        unsigned v = n >= 3 ? 2 * n - 4 : 0;
        for (unsigned b = byte; b; b &= b - 1) v += table[std::countr_zero(b)];
        out[t] = static_cast<std::uint16_t>(v);
    }
    // Needs the finished total, hence the second loop. A suit of J, 9, A scores 8 + 6 + 4 + 2 =
    // 20; beside a void (3), a lone ace (4) and a plain four-card suit (0), all_side is 10
    // including its own ace, so the result is 20 + 10 - 3 = 27.
    for (Suit t = 0; t < 4; ++t) out[t] = static_cast<std::uint16_t>(out[t] + all_side - side[t]);
    return out;
}

std::uint16_t suit_strength(CardMask hand, Suit s, const RankTable& table) {
    check_suit(s, "suit_strength");
    return suit_strengths(hand, table)[s];
}

TrumpEval trump_eval(CardMask hand, Suit s) {
    return {static_cast<std::uint32_t>(suit_len(hand, s)), suit_strength(hand, s),
            holds(hand, s, engine::JACK), holds(hand, s, engine::NINE)};
}

bool trump_quality(CardMask hand, Suit s) {
    check_suit(s, "trump_quality");
    const unsigned byte = engine::suit_byte(hand, s);
    // One of these four cards is enough even alone. K and Q without a third card fail, while K, Q,
    // 8 pass on length.
    constexpr unsigned honours = (1u << engine::NINE) | (1u << engine::JACK) | (1u << engine::TEN) | (1u << engine::ACE);
    return (byte & honours) != 0 || std::popcount(byte) >= 3;
}

int side_aces(CardMask hand, Suit s) {
    check_suit(s, "side_aces");
    return aces(hand & ~engine::suit_mask(s));
}

BestSuit best_of(const std::array<std::uint16_t, 4>& values, Suit skip) {
    BestSuit best;
    bool found = false;
    for (Suit t = 0; t < 4; ++t) {
        if (t == skip) continue;
        // The found flag makes the first suit that isn't skipped a candidate even at value 0.
        // Otherwise a row of zeros with suit 0 skipped would still return suit 0.
        if (!found || values[t] > best.value) best = {t, values[t]};
        found = true;
    }
    return best;
}

BestSuit best_suit(CardMask hand, const RankTable& table, Suit skip) {
    return best_of(suit_strengths(hand, table), skip);
}

CardMask mover_hand(const GameState& g, const char* who) {
    if (g.current_player > 3)
        fatal(fmt::format("{}: seat to act {} out of range", who, g.current_player));
    return g.hands[g.current_player];
}

bool coinche_hand(CardMask hand, Suit t, std::uint32_t min_aces) {
    const TrumpEval e = trump_eval(hand, t);
    if (e.jack && e.nine) return true;
    if (e.len >= 4 && side_aces(hand, t) >= 1) return true;
    // min_aces must be tested for 0, since every hand has at least 0 aces. With no card of t, all
    // the aces counted are side aces.
    return e.len == 0 && min_aces != 0 && static_cast<std::uint32_t>(aces(hand)) >= min_aces;
}

int heuristic_level(int v) {
    if (v < 10) return 0;
    if (v <= 13) return 8;
    if (v <= 16) return 9;
    if (v <= 19) return 10;
    if (v <= 22) return 11;
    if (v <= 25) return 12;
    return 13;
}

BidAction eval_helpers_bid(const GameState& g) {
    const CardMask hand = mover_hand(g, "eval_helpers_bid");
    std::array<std::uint16_t, 4> v = suit_strengths(hand);
    // Added before the choice, so it can change the suit as well as the level. Over partner's 80,
    // a 12 in that suit becomes 15 and bids 90.
    if (g.bid_value != 0 && bid_distance(g) == 2 && g.bid_suit < 4) v[g.bid_suit] += 3;
    const BestSuit best = best_of(v);
    const int level = heuristic_level(best.value);
    if (level == 0 || level <= g.bid_value) return engine::PASS;
    return if_legal(bid_of(level, best.suit), engine::legal_actions(g));
}

} // namespace duvrel::bid
