// Who wins a complete trick.
#pragma once

#include <array>

#include "engine/types.hpp"

namespace duvrel::engine {

// Whether card c beats the card b currently winning a trick led in suit led.
constexpr bool beats(Card c, Card b, Suit led, Suit trump) {
    const Suit sc = suit_of(c), sb = suit_of(b);
    if (sc == trump) return sb != trump || TRUMP_STRENGTH[rank_of(c)] > TRUMP_STRENGTH[rank_of(b)];
    if (sb == trump) return false;
    return sc == led && sb == led && rank_of(c) > rank_of(b);
}

// Strength of a card in a trick led in suit led: trumps above the led suit,
// other suits never win. The order of `beats`, as one comparable number.
constexpr int trick_strength(Card c, Suit led, Suit trump) {
    const Suit s = suit_of(c);
    if (s == trump) return 16 + TRUMP_STRENGTH[rank_of(c)];
    return s == led ? 8 + rank_of(c) : 0;
}

// Winner of a trick of four cards given by seat.
constexpr Seat trick_winner(const std::array<Card, 4>& trick, Seat leader, Suit trump) {
    const Suit led = suit_of(trick[leader]);
    Seat best = leader;
    int top = trick_strength(trick[leader], led, trump);
    for (int i = 1; i < 4; ++i) {
        const Seat s = static_cast<Seat>((leader + i) & 3);
        const int k = trick_strength(trick[s], led, trump);
        best = k > top ? s : best;
        top = k > top ? k : top;
    }
    return best;
}

} // namespace duvrel::engine
