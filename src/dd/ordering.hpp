// Internal to the double-dummy solver: the order in which a node's cards are
// searched. The card the table remembers, then the killers of the depth,
// then the rest by history plus a static score (or plus the rank a shallow
// look-ahead gave them), ties in ascending card order.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "dd/node.hpp"

namespace duvrel::search::detail {

using engine::CARD_POINTS;
using engine::NO_CARD;

struct MoveList {
    std::array<Card, 8> cards{};
    std::uint8_t count = 0;
};

struct ScoredMove {
    std::int16_t score;
    Card card;
};

namespace { // internal linkage, as in node.hpp

// Ascending by score, ties to the lower card; insertion sort of up to 8.
inline void sort_scored_moves(ScoredMove* moves, int count) {
    for (int i = 1; i < count; ++i) {
        const ScoredMove m = moves[i];
        int j = i;
        while (j > 0 && (moves[j - 1].score > m.score ||
                         (moves[j - 1].score == m.score && moves[j - 1].card > m.card))) {
            moves[j] = moves[j - 1];
            --j;
        }
        moves[j] = m;
    }
}

// Following (led is a suit): the led suit and trumps first, by points;
// discards last, the cheapest first. Leading: trumps by strength, then
// plain cards by points.
constexpr int static_score(Card c, Suit trump, Suit led) {
    const Suit s = suit_of(c);
    const int pts = card_points(c, trump);
    if (led != NO_SUIT) return (s == trump || s == led) ? pts + 50 : -pts;
    return s == trump ? 100 + TRUMP_STRENGTH[rank_of(c)] : CARD_POINTS[rank_of(c)];
}

// The moves (at most 8 are listed): table card, killers (either may be
// absent: a card not among the moves, or killers null), then the rest by
// descending history + hint score (hints: the look-ahead's list, best
// first) or + static score without hints.
inline MoveList order(CardMask moves, Suit trump, Suit led, Card table_card, const Card* killers,
                      const std::int32_t* history, const MoveList* hints) {
    MoveList out;
    CardMask rest = moves;
    auto take = [&](Card c) {
        if (c < 32 && (rest & bit(c))) {
            out.cards[out.count++] = c;
            rest &= ~bit(c);
        }
    };
    take(table_card);
    if (killers) {
        take(killers[0]);
        take(killers[1]);
    }
    std::array<int, 32> hint_score;
    if (hints) {
        for (Card c : engine::cards(rest)) hint_score[c] = 0;
        for (int i = 0; i < hints->count; ++i) hint_score[hints->cards[i]] = 80000 - 10000 * i;
    }
    const int first = out.count;
    std::array<int, 8> score;
    for (Card c : engine::cards(rest)) {
        if (out.count == 8) break;
        const int s = history[c] + (hints ? hint_score[c] : static_score(c, trump, led));
        // Insertion by descending score; equal scores stay in card order.
        int i = out.count++;
        while (i > first && score[i - 1] < s) {
            score[i] = score[i - 1];
            out.cards[i] = out.cards[i - 1];
            --i;
        }
        score[i] = s;
        out.cards[i] = c;
    }
    return out;
}

// static_score by trump, led suit (4 when leading) and card.
inline constexpr auto STATIC_SCORES = [] {
    std::array<std::array<std::array<std::int16_t, 32>, 5>, 4> t{};
    for (int trump = 0; trump < 4; ++trump)
        for (int led = 0; led < 5; ++led)
            for (int c = 0; c < 32; ++c)
                t[trump][led][c] = static_cast<std::int16_t>(static_score(
                    static_cast<Card>(c), static_cast<Suit>(trump),
                    led == 4 ? NO_SUIT : static_cast<Suit>(led)));
    return t;
}();

// `order` without hints for at most 8 moves (false for more), the table
// card left to table_to_front. Each card gets one sort key, greatest first:
// the killer rank (2 for k0, 1 for k1), then history + static score; cards
// come in ascending order and only a strictly greater key moves one ahead,
// so equal keys keep the lower card first.
[[gnu::always_inline]] inline bool by_key(CardMask moves, const std::int16_t* stat,
                                          const std::int32_t* history, const Card* killers,
                                          MoveList& out) {
    const int count = std::popcount(moves);
    if (count > 8) return false;
    // Killers are distinct cards or both none (255, above every card).
    const unsigned k0 = killers ? killers[0] : NO_CARD, k1 = killers ? killers[1] : NO_CARD;
    auto key_of = [&](Card c) {
        const std::int64_t rank = 2 * (c == k0) + (c == k1);
        return (rank << 40) + (history[c] + stat[c]);
    };
    if (count == 2) { // most nodes: one comparison, no branch
        const Card a = lowest_card(moves), b = lowest_card(moves & (moves - 1));
        const bool swap = key_of(b) > key_of(a);
        out.cards[0] = swap ? b : a;
        out.cards[1] = swap ? a : b;
        out.count = 2;
        return true;
    }
    std::array<std::int64_t, 8> key;
    int n = 0;
    for (Card c : engine::cards(moves)) {
        const std::int64_t kk = key_of(c);
        int i = n++;
        while (i > 0 && key[i - 1] < kk) {
            key[i] = key[i - 1];
            out.cards[i] = out.cards[i - 1];
            --i;
        }
        key[i] = kk;
        out.cards[i] = c;
    }
    out.count = static_cast<std::uint8_t>(n);
    return true;
}

// The table card (when among the moves) moved to the front of a list from
// by_key, the others keeping their order.
[[gnu::always_inline]] inline void table_to_front(MoveList& list, CardMask moves, Card table_card) {
    if (table_card >= 32 || !(moves & bit(table_card)) || list.cards[0] == table_card) return;
    int i = 1;
    while (list.cards[i] != table_card) ++i;
    for (; i > 0; --i) list.cards[i] = list.cards[i - 1];
    list.cards[0] = table_card;
}

} // namespace
} // namespace duvrel::search::detail
