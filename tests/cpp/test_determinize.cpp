// The three samplers: the facts every world keeps, reproducibility, the
// exact use of the generator, the failure cases, and the entries of a
// checked position.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "dd/determinize.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "platform/fatal.hpp"
#include "test_util.hpp"

using namespace duvrel::engine;
using namespace duvrel::search;
using duvrel::platform::below;
using duvrel::platform::RandomSource;
using duvrel::platform::Rng;

namespace {

using namespace testutil::card_names;

#if defined(__SANITIZE_ADDRESS__)
constexpr int CASES = 60;
#else
constexpr int CASES = 600;
#endif

CardMask mask(std::initializer_list<Card> cs) {
    CardMask m = 0;
    for (Card c : cs) m |= bit(c);
    return m;
}

using testutil::play_position;
using testutil::Scripted;

// Every fact a world must keep for the observer; `must` also checks the
// belote must-hold cards.
void expect_world(const GameState& g, Seat obs, const std::array<CardMask, 4>& hands, bool must,
                  const char* what) {
    const BeloteInference bi = belote_inference(g);
    const CardMask unseen = ~(g.hands[obs] | g.played);
    EXPECT_EQ(hands[obs], g.hands[obs]) << what;
    CardMask all = 0;
    for (Seat s = 0; s < 4; ++s) {
        EXPECT_EQ(std::popcount(hands[s]), std::popcount(g.hands[s])) << what << " seat " << int(s);
        EXPECT_EQ(hands[s] & g.played, 0u) << what;
        EXPECT_EQ(all & hands[s], 0u) << what << " hands overlap";
        all |= hands[s];
        for (Suit u = 0; u < 4; ++u)
            if ((g.voids[s] >> u) & 1) {
                EXPECT_EQ(hands[s] & suit_mask(u), 0u) << what << " void";
            }
        EXPECT_EQ(hands[s] & bi.cannot_hold[s], 0u) << what << " cannot hold";
        if (must) {
            EXPECT_EQ(hands[s] & bi.must_hold[s], bi.must_hold[s]) << what << " must hold";
        }
    }
    EXPECT_EQ(all, unseen | g.hands[obs]) << what << " coverage";
}

// Matrix of ones for the seats other than the observer.
CardWeights flat_weights(Seat obs) {
    CardWeights w{};
    for (Seat s = 0; s < 4; ++s)
        if (s != obs) w[s].fill(1.0f);
    return w;
}

// A raw late position: the given hands, the rest played in completed
// tricks (as many as `tricks` says), trump and belote as given.
GameState late(std::array<CardMask, 4> hands, CardMask not_played, Suit trump,
               std::array<std::uint8_t, 2> tricks) {
    GameState g = GameState::from_hands(0, hands);
    g.phase = Phase::Playing;
    g.contract = {trump, 8, 0, 0};
    g.trick_leader = g.current_player = 0;
    g.played = ~(hands[0] | hands[1] | hands[2] | hands[3] | not_played);
    g.tricks_won = tricks;
    int t = 0, k = 0;
    for (Card c : cards(g.played)) {
        if (t == tricks[0] + tricks[1]) break;
        g.history[t][k] = c;
        if (++k == 4) k = 0, ++t;
    }
    return g;
}

} // namespace

TEST(Determinize, WorldsKeepEveryFactOverRandomPositions) {
    int facts = 0, voids = 0, uniform_ok = 0, weighted_ok = 0, world_ok = 0;
    for (int i = 0; i < CASES; ++i) {
        const GameState g = play_position(1000 + i, 3 + i % 26, i % 2 == 0);
        const BeloteInference bi = belote_inference(g);
        for (Seat s = 0; s < 4; ++s) {
            facts += bi.must_hold[s] != 0 || bi.cannot_hold[s] != 0;
            voids += g.voids[s] != 0;
        }
        const auto obs = static_cast<Seat>(i % 4);
        Rng rng = Rng::from_seed(i);
        const GameState u = determinize_uniform(g, obs, rng);
        if (!sample_failed(u)) {
            ++uniform_ok;
            expect_world(g, obs, u.hands, true, "uniform");
            GameState rest = u;
            rest.hands = g.hands;
            EXPECT_EQ(to_bytes(rest), to_bytes(g)) << "only the hands change";
        }
        const GameState w = determinize_weighted(g, obs, flat_weights(obs), rng);
        if (!sample_failed(w)) {
            ++weighted_ok;
            expect_world(g, obs, w.hands, false, "weighted");
        }
        if (const auto world = sample_uniform_world(g, obs, rng)) {
            ++world_ok;
            expect_world(g, obs, world->hands, true, "rejection");
        }
    }
    EXPECT_GT(facts, CASES / 20);
    EXPECT_GT(voids, CASES / 4);
    // Dealing suit by suit can strand a seat void in the later suits, so the
    // constructive sampler fails now and then on real play; most draws work.
    EXPECT_GT(uniform_ok, CASES * 3 / 4);
    EXPECT_GT(weighted_ok, CASES * 9 / 10);
    EXPECT_GT(world_ok, CASES * 9 / 10);
}

TEST(Determinize, SeededSamplersRepeat) {
    for (int i = 0; i < 20; ++i) {
        const GameState g = play_position(50 + i, 5 + i, true);
        const auto obs = static_cast<Seat>(g.current_player);
        std::array<std::vector<std::array<CardMask, 4>>, 2> runs;
        for (auto& run : runs) {
            Rng rng = Rng::from_seed(99 + i);
            for (int k = 0; k < 5; ++k) {
                run.push_back(determinize_uniform(g, obs, rng).hands);
                run.push_back(determinize_weighted(g, obs, flat_weights(obs), rng).hands);
                const auto w = sample_uniform_world(g, obs, rng);
                run.push_back(w ? w->hands : std::array<CardMask, 4>{});
            }
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

TEST(Determinize, PreparedDealersDealWhatTheSamplersDeal) {
    for (int i = 0; i < CASES / 10; ++i) {
        const GameState g = play_position(3000 + i, 2 + i % 28, i % 2 == 0);
        const auto obs = static_cast<Seat>((i / 2) % 4);
        Rng weights_rng = Rng::from_seed(i);
        CardWeights m{};
        for (auto& row : m)
            for (float& x : row)
                x = below(weights_rng, 4) == 0 ? 0.0f : duvrel::platform::uniform_float(weights_rng);
        const UniformDealer uniform(g, obs);
        const WeightedDealer weighted(g, obs, m);
        Rng a = Rng::from_seed(77 + i), b = Rng::from_seed(77 + i);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(to_bytes(uniform.deal(a)), to_bytes(determinize_uniform(g, obs, b)));
            EXPECT_EQ(to_bytes(weighted.deal(a)), to_bytes(determinize_weighted(g, obs, m, b)));
        }
        EXPECT_EQ(a.next_u32(), b.next_u32());
    }
}

TEST(Determinize, UniformDrawOrder) {
    // North sees 7S 8S; the six hearts 7..K go to East, South and West, two
    // each. The suit lists are shuffled first (all-zero words: the 7..K list
    // becomes 8 9 J Q K 7), then each card takes one bounded draw in [0, L)
    // with the exact 16-bit zone: 0xFFFFFFFF is accepted there (the 32-bit
    // zone would reject it).
    const GameState g = late({mask({C(S, R7), C(S, R8)}), mask({C(H, R7), C(H, R8)}),
                              mask({C(H, R9), C(H, RJ)}), mask({C(H, RQ), C(H, RK)})},
                             0, D, {3, 3});
    Scripted rng({0, 0, 0, 0, 0, // shuffle of the six hearts
                  0xFFFFFFFF,    // 8H: r = 5 of 6 -> West
                  0, 0,          // 9H, JH -> East (then full)
                  0,             // QH -> South
                  0xFFFFFFFF,    // KH: r = 1 of 2 -> West
                  0});           // 7H -> South
    const GameState out = determinize_uniform(g, 0, rng);
    ASSERT_FALSE(sample_failed(out));
    EXPECT_EQ(rng.draws(), 11u);
    EXPECT_EQ(out.hands[1], mask({C(H, R9), C(H, RJ)}));
    EXPECT_EQ(out.hands[2], mask({C(H, RQ), C(H, R7)}));
    EXPECT_EQ(out.hands[3], mask({C(H, R8), C(H, RK)}));
}

TEST(Determinize, WeightedDrawOrder) {
    // East may not hold the 7 of hearts (weight 0): that card has two
    // possible holders and is dealt first. One draw per card, t = sum * u.
    const GameState g = late({mask({C(S, R7), C(S, R8)}), mask({C(H, R7), C(H, R8)}),
                              mask({C(H, R9), C(H, RJ)}), mask({C(H, RQ), C(H, RK)})},
                             0, D, {3, 3});
    CardWeights w = flat_weights(0);
    w[1][C(H, R7)] = 0.0f;
    const std::uint32_t u90 = static_cast<std::uint32_t>(0.9 * 4294967296.0);
    Scripted rng({u90, // 7H: South 2, West 2, t = 3.6 -> West
                  0,   // 8H: East first
                  u90, // 9H: E 1, S 2, W 1: t = 3.6 -> West (now full)
                  0,   // JH -> East (now full)
                  0,   // QH -> South
                  u90}); // KH -> South
    const GameState out = determinize_weighted(g, 0, w, rng);
    ASSERT_FALSE(sample_failed(out));
    EXPECT_EQ(rng.draws(), 6u);
    EXPECT_EQ(out.hands[1], mask({C(H, R8), C(H, RJ)}));
    EXPECT_EQ(out.hands[2], mask({C(H, RQ), C(H, RK)}));
    EXPECT_EQ(out.hands[3], mask({C(H, R7), C(H, R9)}));
}

TEST(Determinize, WeightedFailsWhenACardHasNoHolder) {
    const GameState g = play_position(7, 9, false);
    CardWeights w = flat_weights(0);
    const Card unseen = lowest_card(~(g.hands[0] | g.played));
    for (Seat s = 0; s < 4; ++s) w[s][unseen] = 0.0f;
    Scripted rng({});
    const GameState out = determinize_weighted(g, 0, w, rng);
    EXPECT_TRUE(sample_failed(out));
    EXPECT_EQ(static_cast<std::uint8_t>(out.phase), PHASE_FAILED);
    EXPECT_EQ(out.hands, g.hands);
    EXPECT_EQ(rng.draws(), 0u); // the card without a holder is dealt first, 50 times
    // Weights that are NaN or negative count as none.
    w = flat_weights(0);
    for (Seat s = 1; s < 4; ++s) w[s][unseen] = s == 1 ? -1.0f : std::nanf("");
    Rng r = Rng::from_seed(1);
    EXPECT_TRUE(sample_failed(determinize_weighted(g, 0, w, r)));
}

TEST(Determinize, BeloteFacts) {
    // Hearts are trump; West played the king holding the queen (belote):
    // West must hold the queen, the others cannot.
    GameState g = late({mask({C(S, R7), C(S, R8)}), mask({C(H, R7), C(H, R8)}),
                        mask({C(H, R9), C(H, RJ)}), mask({C(H, RQ), C(D, RK)})},
                       0, H, {3, 3});
    g.belote = {0, 1};
    g.belote_seat = {0, 3};
    ASSERT_TRUE(g.played & bit(C(H, RK)));
    Rng rng = Rng::from_seed(3);
    for (int i = 0; i < 50; ++i) {
        const GameState u = determinize_uniform(g, 0, rng);
        ASSERT_FALSE(sample_failed(u));
        EXPECT_TRUE(u.hands[3] & bit(C(H, RQ)));
        const auto w = sample_uniform_world(g, 0, rng);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->hands[3] & bit(C(H, RQ)));
        // The weighted sampler follows its matrix: the other seats get no
        // weight for the queen, so it lands with West too.
        const GameState m = determinize_weighted(g, 0, flat_weights(0), rng);
        ASSERT_FALSE(sample_failed(m));
        EXPECT_TRUE(m.hands[3] & bit(C(H, RQ)));
    }
    // A matrix without weight for West on the queen cannot place it.
    CardWeights w = flat_weights(0);
    w[3][C(H, RQ)] = 0.0f;
    EXPECT_TRUE(sample_failed(determinize_weighted(g, 0, w, rng)));

    const DealConstraints c = determinize_constraints(g, 0, ~(g.hands[0] | g.played));
    EXPECT_EQ(c.placed[3], bit(C(H, RQ)));
    EXPECT_EQ(c.need, (std::array<std::uint8_t, 4>{0, 2, 2, 1}));
    EXPECT_FALSE(c.pool & bit(C(H, RQ)));
    EXPECT_EQ(c.cannot_hold[1], bit(C(H, RQ)));
}

TEST(Determinize, ImpossibleConstraintsFail) {
    // West is void in hearts but every unseen card is a heart.
    GameState g = late({mask({C(S, R7), C(S, R8)}), mask({C(H, R7), C(H, R8)}),
                        mask({C(H, R9), C(H, RJ)}), mask({C(H, RQ), C(H, RK)})},
                       0, D, {3, 3});
    g.voids[3] = 1 << H;
    Rng rng = Rng::from_seed(5);
    EXPECT_TRUE(sample_failed(determinize_uniform(g, 0, rng)));
    EXPECT_TRUE(sample_failed(determinize_weighted(g, 0, flat_weights(0), rng)));
    EXPECT_FALSE(sample_uniform_world(g, 0, rng));

    // A belote announcer whose hand is empty yet must hold the queen: no world
    // can keep the hand sizes (the rejection sampler must not return one).
    GameState b = late({mask({C(S, R7), C(S, R8)}), mask({C(H, R7), C(H, R8)}),
                        mask({C(H, R9), C(H, RJ)}), 0},
                       bit(C(H, RQ)), H, {3, 3});
    b.belote = {0, 1};
    b.belote_seat = {0, 3};
    EXPECT_TRUE(sample_failed(determinize_uniform(b, 0, rng)));
    EXPECT_FALSE(sample_uniform_world(b, 0, rng));
    // A card in no hand and not played cannot be dealt to full hands.
    GameState lost = late({mask({C(S, R7), C(S, R8)}), mask({C(H, R7), C(H, R8)}),
                           mask({C(H, R9), C(H, RJ)}), mask({C(H, RQ), C(H, RK)})},
                          bit(C(S, RA)), D, {3, 2});
    EXPECT_TRUE(sample_failed(determinize_uniform(lost, 0, rng)));
    EXPECT_FALSE(sample_uniform_world(lost, 0, rng));
}

TEST(Determinize, WithoutFactsTheUniformSamplerNeverFailsAndIsFair) {
    // At the start of the play: no voids, no belote facts.
    for (int i = 0; i < CASES; ++i) {
        const GameState g = play_position(3000 + i, 0, false);
        Rng rng = Rng::from_seed(i);
        ASSERT_FALSE(sample_failed(determinize_uniform(g, static_cast<Seat>(i & 3), rng)));
    }
    // Over one deal, each card East cannot see goes to N, S and W about
    // equally often.
    const GameState g = play_position(3000, 0, false);
    std::array<std::array<int, 32>, 4> count{};
    const int n = CASES * 5;
    Rng rng = Rng::from_seed(8);
    for (int i = 0; i < n; ++i) {
        const GameState u = determinize_uniform(g, 1, rng);
        ASSERT_FALSE(sample_failed(u));
        for (Seat s = 0; s < 4; ++s)
            for (Card c : cards(u.hands[s])) ++count[s][c];
    }
    for (Card c : cards(~g.hands[1])) {
        for (Seat s : {0, 2, 3}) {
            EXPECT_GT(count[s][c], n / 3 * 65 / 100) << int(c);
            EXPECT_LT(count[s][c], n / 3 * 135 / 100) << int(c);
        }
    }
}

TEST(Determinize, KnownDealComesBackUnchanged) {
    // The last seat to play the last trick sees every other card on the table.
    GameState g = late({bit(C(S, R7)), bit(C(H, R7)), bit(C(H, R9)), bit(C(D, RK))}, 0, D, {4, 3});
    for (Seat s : {0, 1, 2}) {
        g.current_trick[s] = lowest_card(g.hands[s]);
        g.played |= g.hands[s];
        g.hands[s] = 0;
    }
    g.trick_count = 3;
    g.current_player = 3;
    Scripted rng({});
    EXPECT_EQ(to_bytes(determinize_uniform(g, 3, rng)), to_bytes(g));
    EXPECT_EQ(to_bytes(determinize_weighted(g, 3, flat_weights(3), rng)), to_bytes(g));
    const auto w = sample_uniform_world(g, 3, rng);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->hands, g.hands);
    EXPECT_EQ(rng.draws(), 0u);
}

TEST(Determinize, RejectsBadObserverAndPosition) {
    const GameState g = play_position(1, 4, false);
    Rng rng = Rng::from_seed(1);
    EXPECT_THROW(determinize_uniform(g, 4, rng), duvrel::Fatal);
    EXPECT_THROW(sample_uniform_world(g, 200, rng), duvrel::Fatal);
    GameState bad = g;
    bad.contract.trump = 7;
    EXPECT_THROW(determinize_weighted(bad, 0, flat_weights(0), rng), duvrel::Fatal);
}

TEST(Determinize, ACheckedPositionIsDealtAsItsState) {
    // The entries for a checked position skip only the check of its fields:
    // the same draws, the same worlds, the observer still refused.
    for (int i = 0; i < CASES / 10; ++i) {
        const GameState g = play_position(5000 + i, 2 + i % 28, i % 2 == 0);
        const auto checked = CheckedPosition::check(g);
        ASSERT_TRUE(checked);
        const auto obs = static_cast<Seat>((i / 2) % 4);
        Rng weights_rng = Rng::from_seed(i);
        CardWeights m{};
        for (auto& row : m)
            for (float& x : row)
                x = below(weights_rng, 4) == 0 ? 0.0f : duvrel::platform::uniform_float(weights_rng);
        const UniformDealer uniform(*checked, obs);
        const WeightedDealer weighted(*checked, obs, m);
        Rng a = Rng::from_seed(91 + i), b = Rng::from_seed(91 + i);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(to_bytes(uniform.deal(a)), to_bytes(determinize_uniform(g, obs, b)));
            EXPECT_EQ(to_bytes(weighted.deal(a)), to_bytes(determinize_weighted(g, obs, m, b)));
            const auto wa = sample_uniform_world(*checked, obs, a);
            const auto wb = sample_uniform_world(g, obs, b);
            ASSERT_EQ(wa.has_value(), wb.has_value());
            if (wa) {
                EXPECT_EQ(*wa, *wb);
            }
        }
        EXPECT_EQ(a.next_u32(), b.next_u32());
    }
    const auto checked = CheckedPosition::check(play_position(1, 4, false));
    ASSERT_TRUE(checked);
    Rng rng = Rng::from_seed(1);
    EXPECT_THROW(UniformDealer(*checked, 4), duvrel::Fatal);
    EXPECT_THROW(WeightedDealer(*checked, 7, flat_weights(0)), duvrel::Fatal);
    EXPECT_THROW(sample_uniform_world(*checked, 200, rng), duvrel::Fatal);
}
