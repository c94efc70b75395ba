// Pieces the observation encoders (bid, play and belief layouts) share: the
// buffer and observer checks, card one-hots, the seats seen from the
// observer, voids, the score so far and the order of play. Small enough to
// be inlined into every encoder.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "engine/game.hpp"
#include "platform/fatal.hpp"

namespace duvrel::bid::obs_parts {

using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;

// `kind` names the layout family in the message: "bid", "play", "belief".
inline void check_buffer(std::span<float> buffer, std::size_t needed, const char* kind) {
    if (buffer.size() < needed)
        fatal(fmt::format("{} observation buffer holds {} floats, {} needed", kind, buffer.size(),
                          needed));
}

// The seat to act, the observer of the bid and play encoders; it indexes the
// hands.
inline Seat current_observer(const GameState& g, const char* kind) {
    if (g.current_player > 3)
        fatal(fmt::format("{} observation of a state with current_player {}", kind,
                          g.current_player));
    return g.current_player;
}

inline void write_cards(float* out, CardMask m, float value = 1.0f) {
    for (; m; m &= m - 1) out[std::countr_zero(m)] = value;
}

// me, left, partner, right.
inline std::array<Seat, 4> seats_from(Seat me) {
    return {me, engine::next_seat(me), engine::partner(me), engine::prev_seat(me)};
}

// Known voids of left, partner and right (`seats` from seats_from): 4 suits each.
inline void write_voids(float* out, const GameState& g, const std::array<Seat, 4>& seats) {
    for (int j = 1; j < 4; ++j) {
        const std::uint8_t v = g.voids[seats[j]];
        for (int s = 0; s < 4; ++s)
            if (v >> s & 1) out[4 * (j - 1) + s] = 1.0f;
    }
}

// Points (mine, theirs), then tricks (mine, theirs).
inline void write_score(float* out, const GameState& g, Seat me) {
    const int mine = me & 1, theirs = mine ^ 1;
    constexpr float scale = engine::CAPOT_POINTS;
    out[0] = static_cast<float>(g.points[mine]) / scale;
    out[1] = static_cast<float>(g.points[theirs]) / scale;
    out[2] = static_cast<float>(g.tricks_won[mine]) * 0.125f;
    out[3] = static_cast<float>(g.tricks_won[theirs]) * 0.125f;
}

[[noreturn, gnu::cold]] inline void bad_play_order(Card c) {
    fatal(fmt::format("play_order holds {}, not a card", c));
}

// Trick number and place in the trick of every card played, by card index
// taken through `map` (the identity or a canonical mapping). An entry above
// 31 is a fatal error.
template <class Map>
void write_play_order(float* number, float* place, std::span<const Card> order, Map map) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Card c = order[i];
        if (c > 31) bad_play_order(c);
        const Card k = map(c);
        number[k] = static_cast<float>((i >> 2) + 1) * 0.125f;
        place[k] = static_cast<float>((i & 3) + 1) * 0.25f;
    }
}
inline void write_play_order(float* number, float* place, std::span<const Card> order) {
    write_play_order(number, place, order, [](Card c) { return c; });
}

} // namespace duvrel::bid::obs_parts
