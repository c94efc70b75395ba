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

// Winner of a trick of four cards given by seat.
constexpr Seat trick_winner(const std::array<Card, 4>& trick, Seat leader, Suit trump) {
    Seat best = leader;
    Card top = trick[leader];
    const Suit led = suit_of(top);
    for (int i = 1; i < 4; ++i) {
        const Seat s = static_cast<Seat>((leader + i) & 3);
        if (beats(trick[s], top, led, trump)) {
            best = s;
            top = trick[s];
        }
    }
    return best;
}

} // namespace duvrel::engine
