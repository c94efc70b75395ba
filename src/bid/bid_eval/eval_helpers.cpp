#include "bid/bid_eval/eval_helpers.hpp"

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::bid {
namespace {

void check_suit(Suit s, const char* who) {
    if (s > 3) fatal(fmt::format("{}: suit {} out of range", who, s));
}

} // namespace

std::uint16_t suit_strength(CardMask hand, Suit s, const RankTable& table) {
    check_suit(s, "suit_strength");
    const unsigned own = engine::suit_byte(hand, s);
    unsigned v = 0;
    for (unsigned b = own; b; b &= b - 1) v += table[std::countr_zero(b)];
    const int n = std::popcount(own);
    if (n >= 3) v += 2 * n - 4;
    for (Suit t = 0; t < 4; ++t) {
        if (t == s) continue;
        const unsigned byte = engine::suit_byte(hand, t);
        if (byte & 0x80) v += 3;
        const int len = std::popcount(byte);
        if (len == 0) v += 3;
        else if (len == 1) v += 1;
    }
    return static_cast<std::uint16_t>(v);
}

TrumpEval trump_eval(CardMask hand, Suit s) {
    return {static_cast<std::uint32_t>(suit_len(hand, s)), suit_strength(hand, s),
            holds(hand, s, RANK_J), holds(hand, s, RANK_9)};
}

bool trump_quality(CardMask hand, Suit s) {
    check_suit(s, "trump_quality");
    const unsigned byte = engine::suit_byte(hand, s);
    constexpr unsigned honours = (1u << RANK_9) | (1u << RANK_J) | (1u << RANK_10) | (1u << RANK_A);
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
        if (!found || values[t] > best.value) best = {t, values[t]};
        found = true;
    }
    return best;
}

BestSuit best_suit(CardMask hand, const RankTable& table, Suit skip) {
    std::array<std::uint16_t, 4> v{};
    for (Suit t = 0; t < 4; ++t) v[t] = t == skip ? 0 : suit_strength(hand, t, table);
    return best_of(v, skip);
}

CardMask mover_hand(const GameState& g, const char* who) {
    if (g.current_player > 3)
        fatal(fmt::format("{}: seat to act {} out of range", who, g.current_player));
    return g.hands[g.current_player];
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
    std::array<std::uint16_t, 4> v{};
    for (Suit t = 0; t < 4; ++t) v[t] = suit_strength(hand, t);
    if (g.bid_value != 0 && bid_distance(g) == 2 && g.bid_suit < 4) v[g.bid_suit] += 3;
    const BestSuit best = best_of(v);
    const int level = heuristic_level(best.value);
    if (level == 0 || level <= g.bid_value) return engine::PASS;
    return if_legal(bid_of(level, best.suit), engine::legal_actions(g));
}

} // namespace duvrel::bid
