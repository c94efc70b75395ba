/*
 * Tests the determinized searches: each draws worlds that fill in the hands the mover cannot see,
 * runs MCTS on them one after another and sums the root visits as votes for the legal actions. The
 * naive search needs only a position, while the smart one also takes a state kept per seat, which
 * must get init_deal and then observe for the actions of the deal. Most comparisons are exact, so
 * they depend on equal Rng seeds and on the same order of draws on both sides. The tests go from
 * the budget and vote arithmetic through both searches to the players built on them.
 */
#include <gtest/gtest.h>

#include <bit>

#include "belief/card_beliefs.hpp"
#include "dd/determinize.hpp"
#include "rules_test_util.hpp"
#include "search/naive_ismcts.hpp"
#include "search/smart_ismcts.hpp"
#include "seeded_play.hpp"
#include "isdd_test_util.hpp"
#include "test_util.hpp"

using namespace duvrel::search;
using namespace rules_test;
using duvrel::platform::Rng;

namespace {

GameState fresh_deal(std::uint64_t seed, Seat dealer) {
    Rng rng = Rng::from_seed(seed);
    return GameState::random_deal(dealer, rng);
}

// A seeded deal, every action observed by four smart states.
struct ObservedDeal {
    // Holds the real position that act() steps, together with its recorded context in deal.ctx.
    testutil::Deal deal;
    // Indexed by seat: states[s] holds what seat s believes about this one deal.
    std::array<SmartIsmctsState, 4> states;

    explicit ObservedDeal(std::uint64_t seed) : deal(seeded::deal(seed, 0).start) {
        for (Seat s = 0; s < 4; ++s) states[s].init_deal(deal.g, s);
    }
    // The states observe first because they are given the position before the action and its
    // current_player as the actor. Stepping the deal first would hand them the wrong position and
    // often the wrong seat.
    void act(std::uint8_t a) {
        for (Seat s = 0; s < 4; ++s) states[s].observe(deal.g, deal.g.current_player, a);
        deal.act(a);
    }
    // The seeded deal's actions after `cards` random legal cards.
    void play(std::uint64_t seed, int cards) {
        // The seeded deal is generated again just to get its actions, which start from the undealt
        // auction. So `seed` must be the constructor's, and play() must come before any other
        // act(); the byte comparison below catches a mismatch in either.
        const seeded::PlayedDeal p = seeded::deal(seed, cards);
        EXPECT_EQ(to_bytes(p.start), to_bytes(deal.g)) << "the same deal";
        for (const std::uint8_t a : p.actions) act(a);
    }
};

GameState seeded_play(std::uint64_t seed, int cards) {
    ObservedDeal d(seed);
    d.play(seed, cards);
    return d.deal.g;
}

// Leaves time_ms at its default, so the search is bounded by the number of worlds and its result
// can be reproduced.
NaiveIsmctsConfig count_mode(std::uint32_t worlds, std::uint32_t iterations = 50) {
    NaiveIsmctsConfig c;
    c.determinizations = worlds;
    c.iterations = iterations;
    return c;
}

void expect_same(const MctsResult& a, const MctsResult& b) {
    EXPECT_EQ(a.visits, b.visits);
    EXPECT_EQ(a.root_visits, b.root_visits);
    EXPECT_EQ(a.best, b.best);
}

// The other seats' cards dealt again as the observer may imagine them
// (sizes, voids and belote facts kept), other hands than the real ones
// whenever the unseen cards allow it.
GameState reshuffled(const GameState& g, std::uint64_t seed) {
    Rng rng = Rng::from_seed(seed);
    // The fallback is the real position: if all 50 draws fail, or the hidden cards can lie in just
    // one way, the caller gets the real hands back. A test that needs different hands has to check
    // for that itself.
    GameState w = g;
    for (int tries = 0; tries < 50; ++tries) {
        const GameState x = determinize_uniform(g, g.current_player, rng);
        if (sample_failed(x)) continue;
        w = x;
        if (w.hands != g.hands) break;
    }
    return w;
}

} // namespace

TEST(IsmctsBudget, PerWorldIterationsAndDeadline) {
    struct Case {
        int hand;
        std::uint32_t n, iterations, ms;
    };
    // The expected values are n * hand / 8 rounded down, but at least 1: 7 cards and 50 give 350 /
    // 8 = 43, 1 card and 7 give 0 and so 1. The UINT32_MAX cases fail if the product is taken in
    // 32 bits, since 5 * UINT32_MAX does not fit.
    for (const Case& k : {Case{8, 50, 50, 50}, Case{7, 50, 43, 43}, Case{1, 50, 6, 6},
                          Case{1, 7, 1, 1}, Case{0, 50, 1, 1}, Case{8, 0, 1, 1},
                          Case{8, UINT32_MAX, UINT32_MAX, UINT32_MAX},
                          Case{5, UINT32_MAX, 2684354559u, 2684354559u}}) {
        EXPECT_EQ(ismcts::world_iterations(k.hand, k.n), k.iterations) << k.hand << " " << k.n;
        EXPECT_EQ(ismcts::budget_ms(k.hand, k.n), k.ms) << k.hand << " " << k.n;
    }
    // A hand of more than 8 cards (a hand-made position) saturates.
    EXPECT_EQ(ismcts::world_iterations(32, UINT32_MAX), UINT32_MAX);
    // The deadline is not clamped like the iterations: 32 / 8 = 4 times the budget, a value that
    // needs more than 32 bits.
    EXPECT_EQ(ismcts::budget_ms(32, UINT32_MAX), 4ull * UINT32_MAX);
}

TEST(IsmctsVotes, MostVotedWithTiesToTheLowerAction) {
    ismcts::Votes v{};
    v[3] = 10;
    v[9] = 10;
    v[20] = 4;
    v[40] = 99; // not legal: not counted
    const std::uint64_t legal = (1ull << 3) | (1ull << 9) | (1ull << 20) | (1ull << 25);
    const MctsResult r = ismcts::vote_result(legal, v);
    // The list follows the legal mask in ascending order, so legal action 25 appears with 0 votes
    // while the 99 votes of action 40 are dropped.
    EXPECT_EQ(r.visits, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                            {3, 10}, {9, 10}, {20, 4}, {25, 0}}));
    // 10 + 10 + 4: the total counts legal actions only.
    EXPECT_EQ(r.root_visits, 24u);
    EXPECT_EQ(r.best, 3);
    // Nothing voted: the lowest legal action; nothing legal: 0 and no list.
    EXPECT_EQ(ismcts::vote_result(legal, ismcts::Votes{}).best, 3);
    const MctsResult none = ismcts::vote_result(0, v);
    EXPECT_TRUE(none.visits.empty());
    EXPECT_EQ(none.best, 0);
    // Saturating counts.
    ismcts::Votes big{};
    big[0] = big[1] = UINT32_MAX;
    // The mask 3 makes actions 0 and 1 legal. A wrapping 32-bit sum would give UINT32_MAX - 1
    // here.
    EXPECT_EQ(ismcts::vote_result(3, big).root_visits, UINT32_MAX);
}

TEST(NaiveIsmcts, VotesAreTheWorldsRootVisits) {
    int failed = 0;
    for (int k = 0; k < 8; ++k) {
        // From 2 to 23 cards played, so the mover's hand shrinks from 8 cards to 3 and the scaled
        // iterations go from 50 down to 18.
        const GameState g = seeded_play(10 + k, 3 * k + 2);
        MctsTree tree;
        Rng rng = Rng::from_seed(k);
        const MctsResult r = naive_ismcts_search(tree, g, count_mode(12), rng);
        std::uint64_t legal = legal_moves(g);
        ASSERT_EQ(r.visits.size(), static_cast<std::size_t>(std::popcount(legal)));
        for (auto [a, v] : r.visits) {
            // Takes the lowest remaining legal bit for each entry, which checks both the ascending
            // order and that no legal action is left out.
            EXPECT_EQ(a, std::countr_zero(legal));
            legal &= legal - 1;
        }
        // The same worlds searched one by one give the same votes; a failed
        // draw spends its attempt. Each world's search runs its scaled
        // iterations through one root edge each.
        Rng again = Rng::from_seed(k);
        ismcts::Votes votes{};
        MctsParams p;
        p.iterations = ismcts::world_iterations(std::popcount(g.hands[g.current_player]), 50);
        std::uint32_t worlds = 0;
        for (int w = 0; w < 12; ++w) {
            // The world is drawn and then searched with the same generator. Drawing all the worlds
            // first would shift the random stream and give other votes than naive_ismcts_search.
            const GameState world = determinize_uniform(g, g.current_player, again);
            if (sample_failed(world)) {
                ++failed;
                continue;
            }
            ++worlds;
            mcts_run(tree, world, p, again);
            // One tree serves the worlds in turn, so its root counts are collected before the next
            // run uses it.
            ismcts::add_votes(tree, votes);
        }
        // Failed draws are not replaced, so the total follows the worlds really searched, not the
        // 12 asked for. It would be too high if counts carried over from one world to the next.
        EXPECT_EQ(r.root_visits, worlds * p.iterations);
        expect_same(r, ismcts::vote_result(legal_moves(g), votes));
    }
    EXPECT_LT(failed, 8 * 12 / 2); // the constructive sampler fails now and then
}

TEST(NaiveIsmcts, ReproducibleAndBlindToTheHiddenCards) {
    for (int k = 0; k < 6; ++k) {
        const GameState g = seeded_play(30 + k, 3 + 4 * k);
        const GameState other = reshuffled(g, 1000 + k);
        // Guards the test itself: with equal hands the comparison below would prove nothing about
        // hidden cards.
        EXPECT_NE(other.hands, g.hands);
        MctsTree t1, t2;
        Rng a = Rng::from_seed(k), b = Rng::from_seed(k);
        expect_same(naive_ismcts_search(t1, g, count_mode(10), a),
                    naive_ismcts_search(t2, other, count_mode(10), b));
        // Equal next values show that both searches also took the same number of draws, so later
        // use of the generator stays in step.
        EXPECT_EQ(a.next_u32(), b.next_u32());
    }
}

TEST(NaiveIsmcts, EdgeCases) {
    MctsTree tree;
    Rng rng = Rng::from_seed(1);
    // Every determinization fails (the three other seats shown void in
    // hearts while hearts are still out): no world, the lowest legal card.
    GameState g = seeded_play(40, 4);
    const Seat o = g.current_player;
    // The hearts the mover can neither see played nor holds. At least one must exist, or the voids
    // set below could be satisfied and a draw might succeed.
    const CardMask hearts = suit_mask(HE) & ~g.played & ~g.hands[o];
    ASSERT_NE(hearts, 0u);
    for (Seat s = 0; s < 4; ++s)
        if (s != o) g.voids[s] |= 1u << HE;
    const MctsResult none = naive_ismcts_search(tree, g, count_mode(20), rng);
    EXPECT_EQ(none.root_visits, 0u);
    EXPECT_EQ(none.best, lowest_card(legal_moves(g)));
    for (auto [a, v] : none.visits) EXPECT_EQ(v, 0u);

    // A single legal card: every world votes for it.
    GameState last = seeded_play(41, 29);
    ASSERT_EQ(std::popcount(legal_moves(last)), 1);
    const MctsResult one = naive_ismcts_search(tree, last, count_mode(5), rng);
    ASSERT_EQ(one.visits.size(), 1u);
    // One card scales 50 iterations to 50 / 8 = 6, so five worlds give 30 visits; this also
    // requires that none of the five draws fails.
    EXPECT_EQ(one.visits[0].second, 5 * ismcts::world_iterations(1, 50));
    EXPECT_EQ(one.best, lowest_card(legal_moves(last)));

    // A finished deal: no legal action.
    GameState done = last;
    while (done.phase != Phase::Done) done.step(lowest_card(legal_moves(done)));
    NaiveIsmctsConfig timed;
    timed.time_ms = 1000;
    const MctsResult end = naive_ismcts_search(tree, done, timed, rng);
    EXPECT_TRUE(end.visits.empty());
    EXPECT_EQ(end.root_visits, 0u);
    EXPECT_EQ(end.best, 0);

    // Time budget 0: the deadline is 1 ms away; the first world is searched.
    timed.time_ms = 0;
    const auto start = duvrel::platform::now();
    const MctsResult quick = naive_ismcts_search(tree, seeded_play(42, 0), timed, rng);
    EXPECT_GT(quick.root_visits, 0u);
    EXPECT_LT(duvrel::platform::elapsed_ms(start), 500.0);
}

TEST(SmartIsmcts, MatrixNormalisesTheTrackerPerCard) {
    ObservedDeal d(50);
    d.play(50, 6);
    const GameState& g = d.deal.g;
    SmartIsmctsState& st = d.states[g.current_player];
    const auto m = smart_matrix(st, g, false);
    ASSERT_TRUE(m.has_value());
    const auto& w = st.beliefs->weights;
    for (Card c = 0; c < 32; ++c) {
        float sum = 0.0f;
        for (int s = 0; s < 4; ++s) sum += w[s][c];
        // Compared exactly, not within a tolerance: smart_matrix has to add the four weights in an
        // order that rounds the same way as this sum.
        for (int s = 0; s < 4; ++s) EXPECT_EQ((*m)[s][c], sum > 0.0f ? w[s][c] / sum : 0.0f);
        if (g.played & bit(c)) {
            for (int s = 0; s < 4; ++s) EXPECT_EQ((*m)[s][c], 0.0f); // no division by zero
        }
    }
    // use_belief_net without a network: the same tracker matrix.
    EXPECT_EQ(smart_matrix(st, g, true), m);
    // Before the first init_deal: no matrix.
    SmartIsmctsState empty;
    EXPECT_FALSE(smart_matrix(empty, g, false).has_value());
}

TEST(SmartIsmcts, WithoutBeliefsItSamplesUniformly) {
    const GameState g = seeded_play(60, 9);
    // Without init_deal the state has no beliefs, which selects the uniform sampler.
    SmartIsmctsState st;
    SmartIsmctsConfig sc;
    // sc.iterations keeps its default, which has to agree with the 50 of count_mode for the votes
    // to match.
    sc.determinizations = 8;
    MctsTree tree;
    Rng a = Rng::from_seed(3), b = Rng::from_seed(3);
    expect_same(smart_ismcts_search(st, g, sc, a), naive_ismcts_search(tree, g, count_mode(8), b));
}

TEST(SmartIsmcts, WholeDealsLegalReproducibleAndBlind) {
    SmartIsmctsConfig sc;
    sc.determinizations = 4;
    sc.iterations = 16;
    for (int k = 0; k < testutil::scale() / 4 + 1; ++k) {
        // Both copies start from one seed and are told the same actions, so their beliefs should
        // stay equal. Separate states and generators keep one search from influencing the other.
        ObservedDeal d(70 + k), twin(70 + k);
        Rng rng = Rng::from_seed(k), twin_rng = Rng::from_seed(k);
        // Zero cards plays the auction only, leaving the whole card play to the loop.
        d.play(70 + k, 0);
        twin.play(70 + k, 0);
        while (d.deal.g.phase == Phase::Playing) {
            const GameState& g = d.deal.g;
            const Seat m = g.current_player;
            const MctsResult r = smart_ismcts_search(d.states[m], g, sc, rng);
            ASSERT_TRUE(legal_moves(g) & bit(r.best));
            // The same search on a reshuffle of the hidden hands: the
            // beliefs followed only what the mover saw.
            const GameState other = reshuffled(g, 5000 + k);
            // Late in the deal the reshuffle may equal the real hands; the comparison still holds
            // then but shows less.
            expect_same(smart_ismcts_search(twin.states[m], other, sc, twin_rng), r);
            d.act(r.best);
            // The twin also steps the real deal. The reshuffled position is used for the search
            // alone and then dropped.
            twin.act(r.best);
        }
        EXPECT_EQ(d.deal.g.phase, Phase::Done);
        const MctsResult end = smart_ismcts_search(d.states[0], d.deal.g, sc, rng);
        EXPECT_TRUE(end.visits.empty());
        EXPECT_EQ(end.best, 0);
    }
}

TEST(SmartIsmcts, StateFollowsTheDeal) {
    ObservedDeal d(80);
    d.play(80, 10);
    for (Seat s = 0; s < 4; ++s) {
        ASSERT_TRUE(d.states[s].beliefs.has_value());
        EXPECT_EQ(d.states[s].beliefs->observer, s);
        EXPECT_TRUE(d.states[s].beliefs->soft);
        EXPECT_FALSE(d.states[s].record.has_value()); // no network, no record
    }
    // init_deal keeps the tree's storage and starts the beliefs afresh.
    SmartIsmctsState& st = d.states[0];
    SmartIsmctsConfig sc;
    sc.determinizations = 3;
    Rng rng = Rng::from_seed(1);
    // Run for its effect on the tree, so that there is storage for init_deal to keep.
    smart_ismcts_search(st, d.deal.g, sc, rng);
    const std::size_t bytes = st.tree.reserved_bytes();
    const GameState next = fresh_deal(81, 2);
    st.init_deal(next, 0);
    EXPECT_EQ(st.tree.reserved_bytes(), bytes);
    // Equal to beliefs made directly for the new deal, so nothing learned from the ten cards of
    // the old one remains.
    EXPECT_EQ(st.beliefs->weights, duvrel::belief::CardBeliefs::create(next, 0).weights);
    // Seats run from 0 to 3, so 4 is the first value out of range.
    EXPECT_THROW(st.init_deal(next, 4), duvrel::Fatal);
}

TEST(SmartIsmcts, BeliefNetworkMatrixAndRecord) {
    // A network certain that one unseen card sits with one seat.
    ObservedDeal d(90);
    const Seat o = 2;
    d.states[o].belief_net = isdd_test::belief_detector_330();
    // The constructor already ran init_deal, but without a network and so without a record. It has
    // to run again once the network is set, and before the first action, or the record would miss
    // the start of the deal.
    d.states[o].init_deal(d.deal.g, o);
    d.play(90, 8);
    while (d.deal.g.current_player != o) d.act(lowest_card(legal_moves(d.deal.g)));
    const GameState& g = d.deal.g;
    const DealContext& rec = *d.states[o].record;
    // The record is built from the observe() calls alone, yet must match the context the deal
    // itself kept.
    EXPECT_EQ(rec.bid_history, d.deal.ctx.bid_history);
    EXPECT_EQ(rec.play_order, d.deal.ctx.play_order);
    EXPECT_EQ(rec.played_by, d.deal.ctx.played_by);

    const auto m = smart_matrix(d.states[o], g, true);
    ASSERT_TRUE(m.has_value());
    for (Card c : cards(~(g.played | g.hands[o]))) {
        int certain = 0;
        for (Seat s = 0; s < 4; ++s) {
            if ((*m)[s][c] == 1.0f) ++certain;
            else EXPECT_EQ((*m)[s][c], 0.0f);
        }
        EXPECT_EQ(certain, 1) << int(c);
    }
    // Off, the tracker's matrix.
    EXPECT_NE(smart_matrix(d.states[o], g, false), m);
    SmartIsmctsConfig sc;
    sc.determinizations = 4;
    sc.use_belief_net = true;
    Rng rng = Rng::from_seed(2);
    const MctsResult r = smart_ismcts_search(d.states[o], g, sc, rng);
    EXPECT_TRUE(legal_moves(g) & bit(r.best));
    // At least one world has to come out of a matrix holding only ones and zeros.
    EXPECT_GT(r.root_visits, 0u);
}

TEST(IsmctsPlayers, BidByTheirRuleBidderAndPlayTheirSearch) {
    NaiveIsmctsConfig nc = count_mode(6);
    SmartIsmctsConfig sc;
    sc.determinizations = 6;
    sc.bid_strategy = duvrel::bid::BidStrategyKind::Maxi;
    int played = 0;
    for (int k = 0; k < 3; ++k) {
        ObservedDeal d(100 + k);
        const Seat me = static_cast<Seat>(k + 1);
        NaiveIsmctsPlayer naive(nc, Rng::from_seed(k));
        SmartIsmctsPlayer smart(sc, me, Rng::from_seed(k));
        smart.init_deal(d.deal.g);
        MctsTree tree;
        SmartIsmctsState mirror;
        mirror.init_deal(d.deal.g, me);
        // These generators shadow the ones inside the two players, with the same seeds. They stay
        // in step only because each search here is matched by one search in the player and bidding
        // takes no draws.
        Rng nr = Rng::from_seed(k), sr = Rng::from_seed(k);
        // A generator of its own, so that picking random cards does not disturb the streams being
        // compared.
        Rng pick = Rng::from_seed(500 + k);
        while (d.deal.g.phase != Phase::Done) {
            const GameState& g = d.deal.g;
            // The naive player keeps no seat, so it is asked at every turn; the smart one is bound
            // to `me` and asked only on its own.
            const auto n = naive.act(g, d.deal.ctx);
            ASSERT_TRUE(n.has_value());
            EXPECT_STREQ(n->source, "naive_ismcts");
            EXPECT_TRUE(n->candidates.empty());
            EXPECT_EQ(n->determinizations, 0u);
            EXPECT_EQ(n->elapsed_ms, 0.0);
            if (g.phase == Phase::Bidding) {
                EXPECT_EQ(n->action, duvrel::bid::bid_with_strategy(
                                         duvrel::bid::BidStrategyKind::ImprovedV2, g));
            } else {
                EXPECT_EQ(n->action, naive_ismcts_search(tree, g, nc, nr).best);
            }
            if (g.current_player == me) {
                const auto s = smart.act(g, d.deal.ctx);
                ASSERT_TRUE(s.has_value());
                EXPECT_STREQ(s->source, "smart_ismcts");
                if (g.phase == Phase::Bidding) {
                    EXPECT_EQ(s->action, duvrel::bid::maxi_bid(g));
                } else {
                    // The mirror gets the same init_deal and observe calls as the player's own
                    // state, so equal seeds must lead to the same best action.
                    EXPECT_EQ(s->action, smart_ismcts_search(mirror, g, sc, sr).best);
                }
            }
            // The auction by the naive player's bids (a contract follows
            // often enough), the play at random.
            const std::uint8_t a = g.phase == Phase::Bidding
                                       ? n->action
                                       : testutil::random_action(legal_moves(g), pick);
            // g refers to d.deal.g, which d.act changes, so both observers must be told before the
            // deal moves on.
            smart.observe(g, g.current_player, a);
            mirror.observe(g, g.current_player, a);
            d.act(a);
        }
        EXPECT_EQ(smart.state().beliefs->weights, mirror.beliefs->weights);
        // A deal passed out adds 0 here.
        played += std::popcount(d.deal.g.played);
    }
    EXPECT_GT(played, 0); // some auction ended in a contract
}
