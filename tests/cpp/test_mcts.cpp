#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <functional>
#include <vector>

#include "dd/solver.hpp"
#include "engine/cfn.hpp"
#include "engine/scoring.hpp"
#include "platform/fatal.hpp"
#include "rules_test_util.hpp"
#include "search/mcts.hpp"
#include "seeded_play.hpp"
#include "test_util.hpp"

using namespace duvrel::search;
using namespace rules_test;
using duvrel::platform::RandomSource;
using duvrel::platform::Rng;

namespace {

// A generator that must not be drawn from.
struct NoDraws final : RandomSource {
    std::uint32_t next_u32() override { throw duvrel::Fatal("drew a random number"); }
};

MctsParams params(std::uint32_t iterations, RolloutPolicy policy = RolloutPolicy::Heuristic,
                  bool rave = false) {
    MctsParams p;
    p.iterations = iterations;
    p.rollout = policy;
    p.rave = rave;
    return p;
}

GameState fresh_deal(std::uint64_t seed, Seat dealer) {
    Rng rng = Rng::from_seed(seed);
    return GameState::random_deal(dealer, rng);
}

// The seeded deal after `cards` random legal cards, with its record.
testutil::Deal seeded_play(std::uint64_t seed, int cards) {
    const seeded::PlayedDeal p = seeded::deal(seed, cards);
    testutil::Deal d(p.start);
    for (const std::uint8_t a : p.actions) d.act(a);
    return d;
}

// Walks the tree from the root, replaying each edge's action: every node
// agrees with its position (edges = the legal actions ascending, mover,
// terminal) and visits add up: the root's are its children's, any other
// node's are its children's plus the iteration that created it.
void check_tree(const MctsTree& t, const GameState& root, std::uint32_t iterations) {
    ASSERT_FALSE(t.nodes.empty());
    EXPECT_LE(t.nodes.size(), std::size_t{iterations} + 1);
    EXPECT_EQ(t.nodes[0].visits, iterations);
    std::size_t reached = 0;
    std::function<void(std::uint32_t, const GameState&)> walk = [&](std::uint32_t idx,
                                                                    const GameState& g) {
        ++reached;
        const MctsNode& n = t.nodes[idx];
        EXPECT_EQ(n.mover, g.current_player);
        if (idx != 0) {
            EXPECT_EQ(n.terminal, g.phase == Phase::Done);
        }
        std::uint64_t legal = legal_actions(g);
        ASSERT_EQ(n.child_count, std::popcount(legal));
        std::uint64_t below = 0;
        for (std::uint32_t i = 0; i < n.child_count; ++i) {
            const MctsEdge& e = t.edges[n.first_edge + i];
            EXPECT_EQ(e.action, std::countr_zero(legal)); // ascending, every legal action
            legal &= legal - 1;
            if (e.child == UNEXPANDED) continue;
            ASSERT_LT(e.child, t.nodes.size());
            below += t.nodes[e.child].visits;
            GameState next = g;
            next.step(e.action);
            walk(e.child, next);
        }
        if (n.terminal) EXPECT_EQ(n.child_count, 0);
        else EXPECT_EQ(n.visits, below + (idx == 0 ? 0 : 1)) << "node " << idx;
    };
    walk(0, root);
    EXPECT_EQ(reached, t.nodes.size()); // every node hangs under exactly one edge
}

void expect_same(const MctsResult& a, const MctsResult& b) {
    EXPECT_EQ(a.visits, b.visits);
    EXPECT_EQ(a.root_visits, b.root_visits);
    EXPECT_EQ(a.best, b.best);
}

} // namespace

TEST(Mcts, TreeAgreesWithItsPositionsAndVisitsAddUp) {
    for (int k = 0; k < 6; ++k) {
        MctsTree tree;
        // Play positions at several depths, and an auction.
        const GameState g = k < 5 ? seeded_play(100 + k, 7 * k).g
                                  : fresh_deal(9, 2);
        Rng rng = Rng::from_seed(k);
        const MctsResult r = mcts_search(tree, g, params(3000), rng);
        check_tree(tree, g, 3000);
        std::uint64_t sum = 0;
        for (auto [a, v] : r.visits) sum += v;
        EXPECT_EQ(sum, 3000u);
        EXPECT_EQ(r.root_visits, 3000u);
        // Best: the most visited, ties to the lower action.
        std::uint32_t top = 0;
        for (auto [a, v] : r.visits) top = std::max(top, v);
        for (auto [a, v] : r.visits) {
            if (v == top) {
                EXPECT_EQ(r.best, a);
                break;
            }
        }
    }
}

TEST(Mcts, ReusedTreeGivesTheFreshResultAndKeepsItsStorage) {
    const GameState a = seeded_play(7, 5).g, b = seeded_play(8, 12).g;
    MctsTree reused;
    Rng r1 = Rng::from_seed(3);
    mcts_search(reused, b, params(4000), r1);
    const std::size_t bytes = reused.reserved_bytes();
    for (RolloutPolicy policy : {RolloutPolicy::Heuristic, RolloutPolicy::Random}) {
        Rng x = Rng::from_seed(5), y = Rng::from_seed(5);
        MctsTree fresh;
        expect_same(mcts_search(reused, a, params(1500, policy), x),
                    mcts_search(fresh, a, params(1500, policy), y));
        EXPECT_EQ(x.next_u32(), y.next_u32()); // the same draws
    }
    EXPECT_EQ(reused.reserved_bytes(), bytes); // a smaller search allocates nothing
}

TEST(Mcts, HeuristicSearchDrawsNoRandomNumber) {
    NoDraws none;
    MctsTree tree;
    // The play, and an auction whose rollouts bid with the rule bidder.
    for (const GameState& g : {seeded_play(21, 3).g, seeded_play(22, 0).g,
                               fresh_deal(4, 1)}) {
        const MctsResult r = mcts_search(tree, g, params(500), none);
        EXPECT_EQ(r.root_visits, 500u);
    }
}

TEST(Mcts, ZeroIterationsSingleActionAndFinishedRoot) {
    MctsTree tree;
    NoDraws none;
    const GameState g = seeded_play(30, 9).g; // mid-trick
    const MctsResult zero = mcts_search(tree, g, params(0), none);
    ASSERT_EQ(zero.visits.size(), static_cast<std::size_t>(std::popcount(legal_moves(g))));
    for (auto [a, v] : zero.visits) EXPECT_EQ(v, 0u);
    EXPECT_EQ(zero.root_visits, 0u);
    EXPECT_EQ(zero.best, lowest_card(legal_moves(g)));

    // The last card of the deal: one edge, a terminal child scored directly
    // every time (one node created, no rollout), its value the scaled score.
    GameState last = seeded_play(31, 31).g;
    ASSERT_EQ(std::popcount(legal_moves(last)), 1);
    const MctsResult one = mcts_search(tree, last, params(40), none);
    ASSERT_EQ(one.visits.size(), 1u);
    EXPECT_EQ(one.visits[0].second, 40u);
    EXPECT_EQ(one.best, lowest_card(legal_moves(last)));
    ASSERT_EQ(tree.nodes.size(), 2u);
    EXPECT_TRUE(tree.nodes[1].terminal);
    GameState end = last;
    end.step(one.best);
    const duvrel::engine::Score s = final_deal_score(end);
    float expect = 0.0f;
    for (int i = 0; i < 40; ++i) expect += static_cast<float>(s[1]) * 0.0005f;
    EXPECT_EQ(tree.nodes[1].value[1], expect);

    // A finished root: no edge, no iteration.
    const MctsResult done = mcts_search(tree, end, params(10), none);
    EXPECT_TRUE(done.visits.empty());
    EXPECT_EQ(done.root_visits, 0u);
    EXPECT_EQ(done.best, 0);
}

// UCT at a root where each edge always brings the same reward: North leads
// the ace of hearts or the seven of diamonds with two tricks to go, and each
// seat holds one heart and one diamond, so every later card is forced. The
// root's visit counts are then those of UCT on two arms, replayed here from
// the selection rule: the first edge without a visit, else the greatest
// value[team] / n + c * sqrt(ln N / n) (ln N of the root's visits in 32-bit
// floats), ties to the earlier edge. Under 80 spades the arms differ by ten
// card points (the lead of the diamond gives the ace of hearts the last
// trick); under 150 spades the ace of hearts fails the contract (141 card
// points) and the diamond makes it (151). Up to 300 iterations no two scores
// compared come within 5e-6 of each other, so the counts do not hang on the
// last bit of a score.
TEST(Mcts, RootVisitsFollowTheUctRule) {
    const std::string played = "W:.A.7./.7.A./.8.8./.9.9. "
                               "Js7s8sQs/9sKsTsAs/Ac7c8c9c/TcJcQcKc/ThKhQhJh/TdKdQdJd ";
    for (const char* contract : {"80sNS", "150sNS"}) {
        const auto g = duvrel::engine::cfn::from_cfn(played + contract);
        ASSERT_TRUE(g.has_value()) << contract;
        ASSERT_EQ(g->current_player, 0);
        // Each arm's reward for North-South: its forced line played out.
        std::vector<Card> arms;
        std::vector<float> reward;
        for (CardMask legal = legal_moves(*g); legal != 0; legal &= legal - 1) {
            GameState p = *g;
            arms.push_back(lowest_card(legal));
            p.step(arms.back());
            while (p.phase != Phase::Done) {
                ASSERT_EQ(std::popcount(legal_moves(p)), 1);
                p.step(lowest_card(legal_moves(p)));
            }
            reward.push_back(static_cast<float>(final_deal_score(p)[0]) * 0.0005f);
        }
        ASSERT_EQ(arms, (std::vector<Card>{15, 16}));
        ASSERT_NE(reward[0], reward[1]);
        for (std::uint32_t iterations : {3u, 10u, 50u, 100u, 300u}) {
            const MctsParams p = params(iterations);
            std::vector<std::uint32_t> n(arms.size(), 0);
            std::vector<float> value(arms.size(), 0.0f);
            for (std::uint32_t root_visits = 0; root_visits < iterations; ++root_visits) {
                std::size_t pick = 0;
                while (pick < n.size() && n[pick] != 0) ++pick;
                if (pick == n.size()) {
                    const float ln_n = ::logf(static_cast<float>(root_visits));
                    float best = 0.0f;
                    for (std::size_t i = 0; i < n.size(); ++i) {
                        const float visits = static_cast<float>(n[i]);
                        const float s =
                            value[i] / visits + p.exploration * std::sqrt(ln_n / visits);
                        if (i == 0 || s > best) {
                            pick = i;
                            best = s;
                        }
                    }
                }
                ++n[pick];
                value[pick] += reward[pick];
            }
            MctsTree tree;
            NoDraws none;
            const MctsResult r = mcts_search(tree, *g, p, none);
            ASSERT_EQ(r.visits.size(), arms.size());
            for (std::size_t i = 0; i < arms.size(); ++i) {
                EXPECT_EQ(r.visits[i].first, arms[i]);
                EXPECT_EQ(r.visits[i].second, n[i]) << contract << ", " << iterations
                                                    << " iterations, edge " << i;
            }
        }
    }
}

TEST(Mcts, FourPassesRewardNothing) {
    // Three passes: the fourth ends the deal without a contract.
    GameState g = fresh_deal(40, 0);
    for (int i = 0; i < 3; ++i) g.step(PASS);
    MctsTree tree;
    NoDraws none;
    mcts_search(tree, g, params(2000), none);
    const MctsNode& root = tree.nodes[0];
    const MctsEdge& pass = tree.edges[root.first_edge];
    ASSERT_EQ(pass.action, PASS);
    ASSERT_NE(pass.child, UNEXPANDED);
    const MctsNode& end = tree.nodes[pass.child];
    EXPECT_TRUE(end.terminal);
    EXPECT_GT(end.visits, 0u);
    EXPECT_EQ(end.value[0], 0.0f);
    EXPECT_EQ(end.value[1], 0.0f);
}

// Endgames of three cards a hand where the card decides whether the
// contract is made: with enough iterations the search plays a card that
// the double-dummy solver says makes it (the declaring side) or defeats it
// (the defence).
TEST(Mcts, DecidingEndgameCardsAgreeWithTheSolver) {
    int checked = 0;
    MctsTree tree;
    NoDraws none;
    for (std::uint64_t seed = 0; checked < 4 * testutil::scale() && seed < 4000; ++seed) {
        testutil::Deal d = seeded_play(1000 + seed, 20 + static_cast<int>(seed % 4));
        GameState g = d.g;
        const RootMoves root = solve_root_moves(g);
        if (root.count < 2) continue;
        const Team declarer = g.contract.team;
        const duvrel::engine::Points belote = standing_belote(g, d.ctx.played_by);
        // The contract level between the worst and the best card's outcome.
        int lo = 1000, hi = -1;
        for (unsigned i = 0; i < root.count; ++i) {
            const int pts = final_points(g, root.moves[i].score)[declarer] + belote[declarer];
            lo = std::min(lo, pts);
            hi = std::max(hi, pts);
        }
        const int level = hi / 10;
        if (level < 8 || level > 16 || level * 10 <= lo) continue;
        g.contract.value = static_cast<std::uint8_t>(level);
        std::vector<Card> good;
        for (unsigned i = 0; i < root.count; ++i) {
            const bool made =
                contract_made(g.contract, final_points(g, root.moves[i].score), belote);
            if (made == (team_of(g.current_player) == declarer)) good.push_back(root.moves[i].card);
        }
        ASSERT_FALSE(good.empty());
        const MctsResult r = mcts_search(tree, g, params(20000), none);
        EXPECT_NE(std::find(good.begin(), good.end(), r.best), good.end())
            << "seed " << seed << "\n" << display_state(g);
        ++checked;
    }
    EXPECT_EQ(checked, 4 * testutil::scale());
}

TEST(Mcts, MemoryBudgetStopsTheTreeNotTheSearch) {
    const GameState g = seeded_play(50, 0).g;
    NoDraws none;
    MctsTree big;
    const MctsResult full = mcts_search(big, g, params(6000), none);
    const std::size_t used = big.reserved_bytes();

    // A budget that holds the whole search's storage changes nothing.
    MctsTree exact(used);
    expect_same(mcts_search(exact, g, params(6000), none), full);
    EXPECT_EQ(exact.nodes.size(), big.nodes.size());
    EXPECT_EQ(exact.reserved_bytes(), used);
    // A small one: the tree stays within it, the iterations all run and
    // the accounting still holds (a node's visits may exceed its
    // children's where an iteration left the tree under it).
    MctsTree small(64 << 10);
    const MctsResult capped = mcts_search(small, g, params(20000), none);
    EXPECT_LE(small.reserved_bytes(), std::size_t{64} << 10);
    EXPECT_LT(small.nodes.size(), 20000u);
    EXPECT_EQ(capped.root_visits, 20000u);
    std::uint64_t sum = 0;
    for (auto [a, v] : capped.visits) sum += v;
    EXPECT_EQ(sum, 20000u);
    EXPECT_EQ(small.budget(), std::size_t{64} << 10);
}

TEST(Mcts, RaveKeepsCardStatisticsOnPlayNodesOnly) {
    NoDraws none;
    for (const GameState& g : {seeded_play(60, 4).g, fresh_deal(61, 3)}) {
        MctsTree tree;
        const MctsResult r = mcts_search(tree, g, params(3000, RolloutPolicy::Random, true), none);
        check_tree(tree, g, 3000);
        EXPECT_EQ(r.root_visits, 3000u);
        ASSERT_EQ(tree.rave_counts.size(), tree.nodes.size());
        ASSERT_EQ(tree.rave_values.size(), tree.nodes.size());
        std::uint64_t play_counts = 0;
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            const MctsNode& n = tree.nodes[i];
            for (Card c = 0; c < 32; ++c) {
                const std::uint32_t m = tree.rave_counts[i][c];
                if (n.bidding) {
                    EXPECT_EQ(m, 0u) << "a bid took a card's statistics";
                }
                EXPECT_LE(m, n.visits);
                play_counts += m;
            }
        }
        EXPECT_GT(play_counts, 0u);
    }
    // Without RAVE the rows stay empty.
    MctsTree plain;
    mcts_search(plain, seeded_play(62, 4).g, params(100), none);
    EXPECT_TRUE(plain.rave_counts.empty());
    EXPECT_TRUE(plain.rave_values.empty());
}

TEST(Mcts, OracleBudgetAndPlayer) {
    EXPECT_EQ(oracle_iterations(0), 0u);
    EXPECT_EQ(oracle_iterations(3), 2100u);
    EXPECT_EQ(oracle_iterations(6135667), 4294966900u);
    EXPECT_EQ(oracle_iterations(6135668), UINT32_MAX); // 700 x time_ms saturates
    EXPECT_EQ(oracle_iterations(UINT32_MAX), UINT32_MAX);

    const GameState g = seeded_play(70, 10).g;
    OracleMctsPlayer player(params(800), Rng::from_seed(1));
    MctsTree tree;
    Rng rng = Rng::from_seed(1);
    const MctsResult r = mcts_search(tree, g, params(800), rng);
    const auto d = player.act(g, DealContext{});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->action, r.best);
    EXPECT_STREQ(d->source, "oracle_mcts");
    EXPECT_TRUE(d->candidates.empty());
    EXPECT_EQ(d->worlds, WorldCounts{});
    EXPECT_EQ(d->determinizations, 0u);
    EXPECT_EQ(d->elapsed_ms, 0.0);
}
