// Helpers the engine, observation, belief and solver tests share: cards by
// name, masks from card lists, a random legal action and a deal stepped
// with the history a seated bot keeps.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "engine/game.hpp"
#include "engine/types.hpp"
#include "platform/rng.hpp"
#include "engine/deal_context.hpp"

namespace testutil {

// Random cases per test: a fifth under the sanitizers; DUVREL_TEST_SCALE
// (default 20) sets another count for a longer sweep.
inline int scale() {
#if defined(__SANITIZE_ADDRESS__)
    const int divisor = 5;
#else
    const int divisor = 1;
#endif
    const char* e = std::getenv("DUVREL_TEST_SCALE");
    const int v = e ? std::atoi(e) : 0;
    return std::max(1, (v > 0 ? v : 20) / divisor);
}

using duvrel::engine::Card;
using duvrel::engine::CardMask;

// C(H, RQ) is the queen of hearts.
namespace card_names {
using duvrel::engine::Rank;
using duvrel::engine::Suit;
constexpr Card C(Suit s, Rank r) { return duvrel::engine::make_card(s, r); }
namespace e = duvrel::engine;
constexpr Rank R7 = e::SEVEN, R8 = e::EIGHT, R9 = e::NINE, RJ = e::JACK, RQ = e::QUEEN,
               RK = e::KING, R10 = e::TEN, RA = e::ACE;
constexpr Suit S = 0, H = 1, D = 2, CL = 3;
} // namespace card_names

inline CardMask mask(std::initializer_list<Card> cs) {
    CardMask m = 0;
    for (Card c : cs) m |= duvrel::engine::bit(c);
    return m;
}

// The k-th set bit of a mask, k drawn from the generator.
inline std::uint8_t random_action(std::uint64_t legal, duvrel::platform::Rng& rng) {
    int k = static_cast<int>(duvrel::platform::below(rng, std::popcount(legal)));
    while (k--) legal &= legal - 1;
    return static_cast<std::uint8_t>(std::countr_zero(legal));
}

// A deal stepped action by action with the history a seated bot keeps.
struct Deal {
    duvrel::engine::GameState g;
    duvrel::engine::DealContext ctx;
    explicit Deal(duvrel::engine::GameState s) : g(s) { ctx.start_deal(g); }
    void act(std::uint8_t a) {
        ctx.record(g, a);
        g.step(a);
    }
};

} // namespace testutil
