// Helpers the engine, observation, belief, solver and sampler tests share:
// cards by name, masks from card lists, a random legal action, a deal
// stepped with the history a seated bot keeps, a scripted generator and
// seeded positions in the play.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/bidding.hpp"
#include "engine/game.hpp"
#include "engine/play.hpp"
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

// Returns the scripted words in order and counts the draws; fails the test
// when the script runs out.
class Scripted final : public duvrel::platform::RandomSource {
  public:
    explicit Scripted(std::vector<std::uint32_t> words) : words_(std::move(words)) {}
    std::uint32_t next_u32() override {
        if (draws_ >= words_.size()) {
            ADD_FAILURE() << "script exhausted";
            return 0;
        }
        return words_[draws_++];
    }
    std::size_t draws() const { return draws_; }

  private:
    std::vector<std::uint32_t> words_;
    std::size_t draws_ = 0;
};

// A seeded deal in the play after `cards` random legal cards, with a random
// contract bid by the first seat. With `belote_bias` the play prefers the
// trump king and queen, so that belote facts come up often. `watch` sees the
// dealt position (action -1), then every position before its action.
template <class Watch>
duvrel::engine::GameState play_position(std::uint64_t seed, int cards, bool belote_bias,
                                        Watch&& watch) {
    using namespace duvrel::engine;
    using duvrel::platform::below;
    auto rng = duvrel::platform::Rng::from_seed(seed);
    GameState g = GameState::random_deal(static_cast<Seat>(seed & 3), rng);
    watch(g, -1);
    auto step = [&](std::uint8_t a) {
        watch(g, a);
        g.step(a);
    };
    const auto trump = static_cast<Suit>(below(rng, 4));
    step(static_cast<BidAction>(1 + 4 * below(rng, 9) + trump));
    for (int i = 0; i < 3; ++i) step(PASS);
    const CardMask qk = bit(make_card(trump, QUEEN)) | bit(make_card(trump, KING));
    for (int i = 0; i < cards; ++i) {
        CardMask legal = legal_moves(g);
        if (belote_bias && (legal & qk) && below(rng, 2)) legal &= qk;
        int k = static_cast<int>(below(rng, std::popcount(legal)));
        while (k--) legal &= legal - 1;
        step(lowest_card(legal));
    }
    return g;
}
inline duvrel::engine::GameState play_position(std::uint64_t seed, int cards, bool belote_bias) {
    return play_position(seed, cards, belote_bias, [](const duvrel::engine::GameState&, int) {});
}

} // namespace testutil
