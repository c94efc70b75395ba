// The IS-DD search: positions whose answer is known, the tie-breaks, seeded
// reproducibility, parallel solving equal to sequential solving, and the
// budgets and stopping rules of both modes against scripted world sources.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "dd/determinize.hpp"
#include "isdd_test_util.hpp"
#include "platform/clock.hpp"
#include "platform/pool.hpp"
#include "search/is_dd.hpp"

using namespace isdd_test;
using duvrel::bid::BidNet;
using duvrel::platform::elapsed_ms;
using duvrel::platform::ScopedTestPool;

namespace {

// Scales the number of positions in the heavier tests. Each use divides it and keeps a floor of
// two, so a small scale still covers more than one position.
const int SCALE = scale();

// Base for count mode: a fixed number of attempts, solved without the pool. It leaves
// early_termination at its default, so a test that must not stop early turns that off itself.
IsddConfig count_config(std::uint32_t n, PlayObjective o = PlayObjective::CardPoints) {
    IsddConfig c;
    c.determinizations = n;
    c.objective = o;
    c.parallel = false;
    return c;
}

// With the count at zero, time_ms is the only budget. The search gives itself a share of it by
// cards in hand, so the tests reckon with less than time_ms.
IsddConfig time_config(std::uint32_t time_ms) {
    IsddConfig c = count_config(0);
    c.time_ms = time_ms;
    return c;
}

// Seeds a new generator on each call, so two calls with the same seed and equal state draw the
// same worlds. A refused search fails the test but returns an empty result, which lets the caller
// go on reading fields without dereferencing an error.
IsddResult search(const IsddConfig& c, IsddSearcher& s, const GameState& g,
                  WorldSource* source = nullptr, std::uint64_t seed = 1) {
    Rng rng = Rng::from_seed(seed);
    auto r = is_dd_search(c, s, g, source, rng);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : IsddResult{};
}

// A position after four tricks: four cards in every hand, cheap worlds.
PlayedDeal late_deal(std::uint64_t seed = 3) { return seeded_deal(seed, 16); }

// A successful answer holding nothing, which is not the same as an error: the search goes on with
// its own uniform deals instead of ending.
ScriptedSource::Answer no_worlds() {
    return [](const GameState&, unsigned) { return AgentResult<std::vector<World>>(std::vector<World>{}); };
}

// Floats are compared by their bytes, so even a difference in the last bit or in the sign of zero
// counts. Timings are left out, since they change from run to run.
bool same_result(const IsddResult& a, const IsddResult& b) {
    if (a.candidates.size() != b.candidates.size()) return false;
    for (std::size_t i = 0; i < a.candidates.size(); ++i)
        if (a.candidates[i].first != b.candidates[i].first ||
            std::memcmp(&a.candidates[i].second, &b.candidates[i].second, sizeof(float)) != 0)
            return false;
    return a.counts == b.counts && a.worlds_solved == b.worlds_solved && a.chosen == b.chosen &&
           a.cards_in_hand == b.cards_in_hand;
}

// The card the rule picks among (card, value, North-South points) triples
// visited in order: best value, then more points for North-South and fewer
// for East-West, then the first.
Card pick(const std::vector<std::tuple<Card, double, double>>& moves, bool ns) {
    Card best = 0;
    double bv = 0, bp = 0;
    bool first = true;
    for (const auto& [c, v, p] : moves) {
        // The first triple is taken whatever its value; after that the strict comparisons keep the
        // earlier card on a full tie. With (a, 10, 80) and (b, 10, 90), North-South gets b because
        // 90 > 80, while East-West stays with a.
        if (first || (ns ? v > bv : v < bv) || (v == bv && (ns ? p > bp : p < bp))) {
            best = c;
            bv = v;
            bp = p;
        }
        first = false;
    }
    return best;
}

} // namespace

TEST(IsddSearch, RefusesPositionsItCannotPlay) {
    IsddSearcher s;
    const PlayedDeal d = late_deal();
    Rng rng = Rng::from_seed(1);
    GameState empty = d.now;
    empty.hands[empty.current_player] = 0;
    GameState bad_seat = d.now;
    bad_seat.current_player = 9;
    GameState done = d.now;
    done.phase = Phase::Done;
    GameState doubled = d.now; // the mover also holds a card of the next seat
    // x & -x isolates the lowest set bit, for example 0b1100 gives 0b0100, so exactly one card
    // ends up in two hands.
    doubled.hands[doubled.current_player] |=
        doubled.hands[(doubled.current_player + 1) & 3] & -doubled.hands[(doubled.current_player + 1) & 3];
    // A refusal comes back as an error value of kind Unsupported, not as a Fatal exception.
    for (const GameState& g : {d.start, empty, bad_seat, done, doubled}) {
        auto r = is_dd_search(count_config(4), s, g, nullptr, rng);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AgentError::Kind::Unsupported) << r.error().message;
    }
}

TEST(IsddSearch, SingleLegalCardIsPlayedAtOnce) {
    // A position in which the mover must follow with a singleton.
    PlayedDeal d;
    // Looks for a seed that gives the wanted position; the assertion bounds the otherwise endless
    // loop. Five to seven cards played means the second trick has been led, so the mover has to
    // follow. Requiring more than one card in hand rules out a move that is forced only because it
    // is the last card.
    for (std::uint64_t seed = 0;; ++seed) {
        ASSERT_LT(seed, 500u);
        d = seeded_deal(seed, 5 + seed % 3);
        if (std::popcount(legal_moves(d.now)) == 1 && std::popcount(d.now.hands[d.now.current_player]) > 1)
            break;
    }
    const Card only = lowest_card(legal_moves(d.now));
    ScriptedSource source(true_worlds());
    for (const auto o : {PlayObjective::CardPoints, PlayObjective::DealScore}) {
        IsddSearcher s;
        const IsddResult r = search(count_config(8, o), s, d.now, &source);
        EXPECT_EQ(r.chosen, only);
        EXPECT_EQ(r.worlds_solved, 0u);
        // No world was solved, so the counts stay zero and the candidate carries the neutral value
        // of its objective, 81 or 0.
        EXPECT_EQ(r.counts, WorldCounts{});
        ASSERT_EQ(r.candidates.size(), 1u);
        EXPECT_EQ(r.candidates[0], std::make_pair(only, o == PlayObjective::CardPoints ? 81.0f : 0.0f));
        EXPECT_EQ(r.cards_in_hand, std::popcount(d.now.hands[d.now.current_player]));
    }
    // The source was offered under both objectives, and a forced card must not cost a request
    // under either.
    EXPECT_TRUE(source.asks.empty());
    IsddConfig c = count_config(3);
    // With early termination off, the forced card is still evaluated over the full budget of three
    // worlds.
    c.early_termination = false;
    IsddSearcher s;
    const IsddResult r = search(c, s, d.now, &source);
    EXPECT_EQ(r.worlds_solved, 3u);
    EXPECT_EQ(r.chosen, only);
}

TEST(IsddSearch, APinnedDealIsSolvedOnceExactly) {
    for (int seed = 0; seed < std::max(2, SCALE / 4); ++seed) {
        // The product is taken before the remainder, so 8 to 20 cards have been played: seed 5
        // gives 15 % 13 = 2 and thus 10 cards.
        const PlayedDeal d = seeded_deal(40 + seed, 8 + 3 * seed % 13);
        const Seat me = d.now.current_player;
        for (const auto o : {PlayObjective::CardPoints, PlayObjective::DealScore}) {
            IsddSearcher s;
            feed(s, d, me);
            // The tracker knows where every card is.
            for (Seat seat = 0; seat < 4; ++seat)
                for (Card c = 0; c < 32; ++c)
                    s.tracker()->weights[seat][c] = d.now.hands[seat] >> c & 1 ? 1.0f : 0.0f;
            ScriptedSource source(true_worlds());
            IsddConfig c = count_config(20, o);
            // Early termination is off so that a single solved world can only come from the deal
            // being pinned, not from the search stopping early.
            c.early_termination = false;
            const IsddResult r = search(c, s, d.now, &source);
            EXPECT_TRUE(source.asks.empty());
            EXPECT_EQ(r.worlds_solved, 1u);
            // The pinned world is solved but belongs to none of the counted origins, so the counts
            // stay zero beside worlds_solved of 1.
            EXPECT_EQ(r.counts, WorldCounts{});
            const RootMoves rm = solve_root_moves(d.now);
            ASSERT_EQ(r.candidates.size(), rm.count);
            std::vector<std::tuple<Card, double, double>> moves;
            for (unsigned i = 0; i < rm.count; ++i) {
                // The solver scores in card points. For the deal score objective each score must
                // first be turned into the value of the finished deal, and the points are kept
                // apart for the tie-break.
                const double v = o == PlayObjective::DealScore
                                     ? is_dd::world_value(d.now, rm.moves[i].score, s.played_by())
                                     : rm.moves[i].score;
                // With one world the mean is the value itself, so the match is exact and follows
                // the order of the root list.
                EXPECT_EQ(r.candidates[i], std::make_pair(rm.moves[i].card, static_cast<float>(v)));
                moves.emplace_back(rm.moves[i].card, v, rm.moves[i].score);
            }
            EXPECT_EQ(r.chosen, pick(moves, (me & 1) == 0));
        }
    }
    // Every card known (the last card of the deal): the position itself.
    const PlayedDeal last = seeded_deal(9, 31);
    // After 31 of the 32 cards only the mover still holds one, so the deal is known without
    // setting any weights by hand.
    IsddSearcher s;
    feed(s, last, last.now.current_player);
    IsddConfig c = count_config(20);
    c.early_termination = false;
    const IsddResult r = search(c, s, last.now);
    EXPECT_EQ(r.worlds_solved, 1u);
    ASSERT_EQ(r.candidates.size(), 1u);
    EXPECT_EQ(r.candidates[0].second, static_cast<float>(solve_root_moves(last.now).moves[0].score));
}

TEST(IsddSearch, APinnedDealBreaksEqualValuesByPoints) {
    // Deals the tracker pins down in which the best deal score is shared by
    // cards of different card points, and the first of them in the root
    // list is not the one with the better points for the mover's side.
    bool found[2] = {false, false};
    // found is indexed by seat parity, 0 for North-South and 1 for East-West. The search goes on
    // until both sides have had a case, because they break ties in opposite directions.
    for (std::uint64_t seed = 0; seed < 600 && !(found[0] && found[1]); ++seed) {
        const PlayedDeal d = seeded_deal(3000 + seed, 16 + seed % 9, 8);
        const Seat me = d.now.current_player;
        const bool ns = (me & 1) == 0;
        if (found[me & 1]) continue;
        IsddSearcher s;
        feed(s, d, me);
        const RootMoves rm = solve_root_moves(d.now);
        std::vector<std::tuple<Card, double, double>> moves, by_value;
        for (unsigned i = 0; i < rm.count; ++i) {
            const double v = is_dd::world_value(d.now, rm.moves[i].score, s.played_by());
            moves.emplace_back(rm.moves[i].card, v, rm.moves[i].score);
            // Same values with the points zeroed, so pick falls back on the first card among
            // equals.
            by_value.emplace_back(rm.moves[i].card, v, 0.0);
        }
        const Card want = pick(moves, ns);
        // If both lists give the same card, the position cannot tell the points rule from plain
        // list order and proves nothing.
        if (want == pick(by_value, ns)) continue;
        found[me & 1] = true;
        // Gives each card weight 1 for its holder and 0 for the other seats. The shift binds
        // before the mask, so the test reads bit c of the hand. One deal is then possible, and one
        // world is solved instead of twenty.
        for (Seat seat = 0; seat < 4; ++seat)
            for (Card c = 0; c < 32; ++c)
                s.tracker()->weights[seat][c] = d.now.hands[seat] >> c & 1 ? 1.0f : 0.0f;
        const IsddResult r = search(count_config(20, PlayObjective::DealScore), s, d.now);
        EXPECT_EQ(r.worlds_solved, 1u);
        EXPECT_EQ(r.chosen, want) << "seed " << seed << (ns ? " NS" : " EW");
    }
    // Without this the test would pass silently if no seed produced a suitable deal for one of the
    // sides.
    EXPECT_TRUE(found[0] && found[1]);
}

TEST(IsddSearch, EqualMeansGoToThePointsOfTheMoversSide) {
    // Positions of a 160 contract in which two cards give the same deal
    // score in the real deal (the contract falls either way) but not the
    // same card points; every world is the real deal.
    bool found[2] = {false, false};
    for (std::uint64_t seed = 0; seed < 400 && !(found[0] && found[1]); ++seed) {
        const PlayedDeal d = seeded_deal(1000 + seed, 16 + seed % 9, 8);
        const Seat me = d.now.current_player;
        const bool ns = (me & 1) == 0;
        if (found[me & 1]) continue;
        IsddSearcher s;
        const RootMoves rm = solve_root_moves(d.now);
        std::vector<std::tuple<Card, double, double>> moves;
        // Builds the list in the order of the legal cards, not of the solver's root list, because
        // pick keeps the first card on a full tie and the order therefore decides.
        for (Card c : cards(legal_moves(d.now)))
            for (unsigned i = 0; i < rm.count; ++i)
                if (rm.moves[i].card == c)
                    moves.emplace_back(c, is_dd::world_value(d.now, rm.moves[i].score, s.played_by()),
                                       rm.moves[i].score);
        // The best value shared by cards of different points?
        const Card want = pick(moves, ns);
        double best_v = 0, best_p = 0;
        for (const auto& [c, v, p] : moves)
            if (c == want) best_v = v, best_p = p;
        bool tie = false;
        // Asks for another card with the same value but different points. For example, values 0
        // and 0 with points 70 and 85 qualify; equal points would leave the tie-break untested.
        for (const auto& [c, v, p] : moves) tie |= c != want && v == best_v && p != best_p;
        if (!tie) continue;
        found[me & 1] = true;
        ScriptedSource source(true_worlds());
        const IsddResult r = search(count_config(2, PlayObjective::DealScore), s, d.now, &source);
        // Both worlds are the same real deal, so each card's mean equals its value in that deal
        // and the tie survives the averaging.
        EXPECT_EQ(r.counts.injected, 2u);
        EXPECT_EQ(r.chosen, want) << "seed " << seed << (ns ? " NS" : " EW");
    }
    EXPECT_TRUE(found[0] && found[1]);
}

TEST(IsddSearch, CountModeBudgets) {
    const PlayedDeal d = late_deal();
    const Card lowest = lowest_card(legal_moves(d.now));
    struct Case {
        const char* name;
        std::optional<std::array<std::uint32_t, 9>> schedule;
        std::uint32_t n;
        std::uint32_t solved;
    };
    // The schedule is indexed by cards in hand and takes precedence over the count. The mover
    // holds four cards, so entry 4 gives 3 attempts although 5 are configured. An empty
    // initialiser makes all nine entries zero, and a zero entry still yields one attempt.
    const Case cases[] = {
        {"no budget", std::nullopt, 0, 0},
        {"determinizations", std::nullopt, 5, 5},
        {"schedule entry 0 makes one attempt", std::array<std::uint32_t, 9>{}, 5, 1},
        {"schedule by cards in hand", std::array<std::uint32_t, 9>{9, 9, 9, 9, 3, 9, 9, 9, 9}, 5, 3},
    };
    for (const Case& k : cases) {
        IsddConfig c = count_config(k.n, PlayObjective::DealScore);
        c.dets_schedule = k.schedule;
        IsddSearcher s;
        const IsddResult r = search(c, s, d.now);
        EXPECT_EQ(r.worlds_solved, k.solved) << k.name;
        EXPECT_EQ(r.counts.uniform, k.solved) << k.name;
        EXPECT_EQ(r.cards_in_hand, 4);
        EXPECT_EQ(r.candidates.size(), std::size_t(std::popcount(legal_moves(d.now))));
        // With nothing solved there is no mean to compare: the candidates keep the neutral value
        // of the deal score, and the lowest legal card is played.
        if (k.solved == 0) {
            EXPECT_EQ(r.chosen, lowest);
            for (const auto& [a, v] : r.candidates) EXPECT_EQ(v, 0.0f);
        }
    }
    // Failed local deals are attempts: nothing can be dealt when every
    // other seat is void in every suit.
    GameState g = d.now;
    // Four bits, one for each suit. The mover keeps its real voids, since its own hand is not
    // dealt again.
    for (Seat seat = 0; seat < 4; ++seat)
        if (seat != g.current_player) g.voids[seat] = 0xF;
    IsddSearcher s;
    // The five failed attempts use up the budget, so the search ends instead of retrying forever.
    // The objective is card points here, hence 81 as the neutral value.
    const IsddResult r = search(count_config(5), s, g);
    EXPECT_EQ(r.worlds_solved, 0u);
    EXPECT_EQ(r.chosen, lowest);
    for (const auto& [a, v] : r.candidates) EXPECT_EQ(v, 81.0f);
}

TEST(IsddSearch, SeededSearchesRepeat) {
    const PlayedDeal d = seeded_deal(21, 13);
    const Seat me = d.now.current_player;
    IsddConfig c = count_config(16);
    // Half the budget goes to belief-weighted deals and the rest to uniform ones, so a repeat has
    // to reproduce both kinds of sampling.
    c.belief_frac = 0.5f;
    c.early_termination = false;
    auto run = [&](std::uint64_t seed) {
        // A new searcher for each run keeps caches, averages and tables of an earlier run from
        // hiding a difference or causing one.
        IsddSearcher s;
        feed(s, d, me, 1);
        return search(c, s, d.now, nullptr, seed);
    };
    const IsddResult a = run(5), b = run(5);
    EXPECT_TRUE(same_result(a, b));
    EXPECT_GT(a.counts.belief, 0u);
    EXPECT_GT(a.counts.uniform, 0u);
    EXPECT_EQ(a.counts.belief + a.counts.uniform, a.worlds_solved);
    bool differs = false;
    // One other seed might by chance lead to the same result, so a single difference among four is
    // enough.
    for (std::uint64_t seed = 6; seed < 10; ++seed) differs |= !same_result(a, run(seed));
    EXPECT_TRUE(differs);
}

TEST(IsddSearch, ParallelSolvingEqualsSequential) {
    const int positions = std::max(2, SCALE / 3);
    for (int p = 0; p < positions; ++p) {
        // Between 12 and 20 cards have been played, in steps of two, so some positions start a
        // trick and others are in the middle of one.
        const PlayedDeal d = seeded_deal(60 + p, 12 + 2 * (p % 5));
        const Seat me = d.now.current_player;
        IsddConfig c = count_config(10, p % 2 ? PlayObjective::DealScore : PlayObjective::CardPoints);
        c.belief_frac = 0.5f;
        c.early_termination = false;
        auto run = [&](bool parallel) {
            IsddSearcher s;
            feed(s, d, me);
            c.parallel = parallel;
            // The seed depends on the position and not on the thread count, so the sequential and
            // the parallel runs are asked for the same worlds.
            return search(c, s, d.now, nullptr, 77 + p);
        };
        const IsddResult sequential = run(false);
        // A pool of one thread is included, since the parallel path has to hold there too. Each
        // pool lasts for one turn of the loop.
        for (const int threads : {1, 2, 8}) {
            ScopedTestPool pool(threads);
            EXPECT_EQ(duvrel::platform::pool_threads(), threads);
            EXPECT_TRUE(same_result(sequential, run(true))) << p << " on " << threads;
        }
    }
}

TEST(SolveWorlds, InListOrderAndErrorsReachTheCaller) {
    const PlayedDeal d = seeded_deal(31, 12);
    Rng rng = Rng::from_seed(2);
    std::vector<GameState> worlds;
    // A uniform deal can fail, so failures are thrown away and redrawn until twelve worlds are
    // there.
    while (worlds.size() < 12) {
        const GameState g = determinize_uniform(d.now, d.now.current_player, rng);
        if (!sample_failed(g)) worlds.push_back(g);
    }
    TranspositionTable table;
    const auto sequential = solve_worlds(worlds, false, table);
    ScopedTestPool pool(8);
    for (int round = 0; round < 2; ++round) { // the second on the workers' used tables
        const auto parallel = solve_worlds(worlds, true, table);
        ASSERT_EQ(parallel.size(), worlds.size());
        for (std::size_t i = 0; i < worlds.size(); ++i) {
            EXPECT_EQ(parallel[i].count, sequential[i].count);
            EXPECT_EQ(parallel[i].best, sequential[i].best);
            // Compares all eight slots and not just the first count, so the unused slots must
            // match as well.
            for (unsigned j = 0; j < 8; ++j) {
                EXPECT_EQ(parallel[i].moves[j].card, sequential[i].moves[j].card);
                EXPECT_EQ(parallel[i].moves[j].score, sequential[i].moves[j].score);
            }
        }
    }
    worlds[5] = d.start; // in the auction: a broken invariant inside a task
    // The failure happens inside a pool task here and in the calling thread on the next line; the
    // caller must see the same exception both times.
    EXPECT_THROW(solve_worlds(worlds, true, table), duvrel::Fatal);
    EXPECT_THROW(solve_worlds(worlds, false, table), duvrel::Fatal);
}

TEST(IsddSource, UnusableWorldsAreDropped) {
    const PlayedDeal d = seeded_deal(12, 17); // a card on the table
    const GameState& g = d.now;
    const Seat me = g.current_player;
    const Seat a = next_seat(me), b = partner(me);
    const Card ca = lowest_card(g.hands[a]), cb = lowest_card(g.hands[b]);
    const Card mine = lowest_card(g.hands[me]);
    // The mover's own cards are masked out, so the card put into the other hand below is one that
    // has left play and not one the mover holds.
    const Card played = lowest_card(g.played & ~g.hands[me]);
    Card tabled = NO_CARD;
    for (Card c : g.current_trick)
        if (c != NO_CARD) tabled = c;
    ASSERT_NE(tabled, NO_CARD);

    const World real{g.hands};
    std::vector<std::pair<const char*, World>> bad;
    World w = real;
    // Each hand holds exactly one of the two cards, so toggling both bits swaps them. Hand sizes
    // stay right and no card is doubled; only the observer's hand is wrong.
    w.hands[me] ^= bit(mine) | bit(ca);
    w.hands[a] ^= bit(mine) | bit(ca);
    bad.emplace_back("observer's hand changed", w);
    w = real;
    // Moves one card across without giving one back: no card is doubled or lost, but one hand is a
    // card short and the other a card over.
    w.hands[a] &= ~bit(ca);
    w.hands[b] |= bit(ca);
    bad.emplace_back("hand sizes", w);
    w = real;
    // The sizes still agree, but cb is now in two hands and ca in none, so a check of sizes alone
    // would let this through.
    w.hands[a] = (w.hands[a] & ~bit(ca)) | bit(cb);
    bad.emplace_back("overlap", w);
    w = real;
    w.hands[a] = (w.hands[a] & ~bit(ca)) | bit(played);
    bad.emplace_back("a played card", w);
    w = real;
    w.hands[a] = (w.hands[a] & ~bit(ca)) | bit(tabled);
    bad.emplace_back("a card on the table", w);
    EXPECT_TRUE(usable_world(real, g, me));

    for (const auto& [what, world] : bad) {
        EXPECT_FALSE(usable_world(world, g, me)) << what;
        // The bad world is sent alone and then beside a good one, to show that it is dropped by
        // itself and does not take the rest of the answer with it.
        for (const bool with_good : {false, true}) {
            ScriptedSource source([&](const GameState&, unsigned) {
                std::vector<World> v{world};
                if (with_good) v.push_back(real);
                return AgentResult<std::vector<World>>(v);
            });
            IsddSearcher s;
            const IsddResult r = search(count_config(1), s, g, &source);
            EXPECT_EQ(r.worlds_received, with_good ? 1u : 0u) << what;
            EXPECT_EQ(r.counts.injected, with_good ? 1u : 0u) << what;
            EXPECT_EQ(r.worlds_solved, r.counts.injected + r.counts.uniform) << what;
            // The average moves a quarter of the way to usable worlds over worlds asked. Starting
            // at 1, an answer without a usable world gives 0.75. One good world for a request of
            // one gives 1, although two were sent, so the divisor is the request and not the
            // answer.
            EXPECT_EQ(s.yield_avg, with_good ? 1.0 : 0.75) << what;
        }
    }
}

TEST(IsddSource, AsksByTheYieldAndKeepsNoMoreThanAsked) {
    const PlayedDeal d = late_deal();
    // (yield average, ask for a request of 10): the yield floor of 5/9 caps
    // the over-request at 1.8 times.
    const std::pair<double, unsigned> cases[] = {{1.0, 10}, {0.8, 13}, {0.5, 18}, {0.1, 18}};
    // The ask is the need divided by the yield, rounded up: 10 / 0.8 = 12.5 becomes 13. For 0.5
    // and 0.1 the floor applies, and 10 / (5/9) = 18.
    for (const auto& [yield, ask] : cases) {
        ScriptedSource source([](const GameState& p, unsigned n) {
            return AgentResult<std::vector<World>>(std::vector<World>(n + 5, World{p.hands}));
        });
        IsddSearcher s;
        s.yield_avg = yield;
        const IsddResult r = search(count_config(10), s, d.now, &source);
        ASSERT_EQ(source.asks, std::vector<unsigned>{ask}) << yield;
        EXPECT_EQ(r.worlds_requested, ask);
        // The source sends five worlds more than asked; the surplus is neither counted nor cached.
        EXPECT_EQ(r.worlds_received, ask);
        EXPECT_EQ(r.counts.injected, 10u);
        // What was asked for beyond the ten needed is still cached at the end. It is reported as
        // leftover and then dropped, since it belongs to this position only.
        EXPECT_EQ(r.cache_leftover, ask - 10);
        EXPECT_TRUE(s.world_cache.empty());
        // A fully usable answer pulls the average up by a quarter of the gap: 0.8 becomes 0.25 +
        // 0.6 = 0.85.
        EXPECT_DOUBLE_EQ(s.yield_avg, 0.25 + 0.75 * yield);
        EXPECT_GT(s.latency_avg_us, 0.0);
        EXPECT_EQ(r.fetch_calls, 1u);
    }
}

TEST(IsddSource, ALargeBudgetIsFetchedPieceByPiece) {
    // Two cards in every hand: cheap worlds, two legal cards for the mover.
    const PlayedDeal d = seeded_deal(5, 24);
    ASSERT_EQ(std::popcount(duvrel::engine::legal_moves(d.now)), 2);
    const std::uint32_t piece = duvrel::search::WORLD_PIECE;
    ScriptedSource source(true_worlds());
    IsddSearcher s;
    const IsddResult r = search(count_config(2 * piece + 7), s, d.now, &source);
    // Two full pieces and a remainder of 7. The worlds are all usable, so the yield stays at 1 and
    // no request is enlarged.
    EXPECT_EQ(source.asks, (std::vector<unsigned>{piece, piece, 7}));
    EXPECT_EQ(r.worlds_solved, 2 * piece + 7);
    EXPECT_EQ(r.counts.injected, 2 * piece + 7);
    EXPECT_EQ(r.cache_leftover, 0u);
}

TEST(IsddSource, ADrySourceIsNotAskedAgain) {
    const PlayedDeal d = late_deal();
    for (const bool time_mode : {false, true}) {
        ScriptedSource source(no_worlds());
        IsddSearcher s;
        // The mover holds four cards, so the 40 ms leave about 20 ms to search, time for many
        // iterations that could each have asked again.
        IsddConfig c = time_mode ? time_config(40) : count_config(6);
        const IsddResult r = search(c, s, d.now, &source);
        EXPECT_EQ(source.asks.size(), 1u);
        EXPECT_EQ(r.counts.injected, 0u);
        EXPECT_GT(r.counts.uniform, 0u);
        if (!time_mode) {
            // Slots the source left empty are filled with uniform deals, so the budget is still
            // met in full.
            EXPECT_EQ(r.counts.uniform, 6u);
        }
        EXPECT_EQ(r.worlds_received, 0u);
    }
}

TEST(IsddSource, AnErrorEndsTheSearchAndEmptiesTheCache) {
    const PlayedDeal d = late_deal();
    ScopedTestPool pool(2);
    int calls = 0;
    ScriptedSource source([&](const GameState& p, unsigned) -> AgentResult<std::vector<World>> {
        // Answers the request with three worlds, fewer than the six needed, so the search has to
        // come back and meets the error on the second call.
        if (calls++ == 0) return std::vector<World>(3, World{p.hands});
        return std::unexpected(AgentError::world_source("server gone"));
    });
    IsddSearcher s;
    IsddConfig c = count_config(6);
    c.parallel = true; // two slots an iteration: one cached world is left at the error
    Rng rng = Rng::from_seed(1);
    const auto r = is_dd_search(c, s, d.now, &source, rng);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentError::Kind::WorldSource);
    EXPECT_EQ(r.error().message, "server gone");
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(s.world_cache.empty());
    // The next search sees none of the old worlds.
    ScriptedSource dry(no_worlds());
    // A world left over from the failed search would show up here as injected, because this source
    // delivers none.
    EXPECT_EQ(search(c, s, d.now, &dry).counts.injected, 0u);
}

TEST(IsddTimeMode, DeadlineMinAndMaxWorlds) {
    const PlayedDeal d = late_deal(); // four cards in hand: the budget is half of time_ms
    {
        IsddSearcher s;
        const auto t0 = duvrel::platform::now();
        const IsddResult r = search(time_config(160), s, d.now);
        const double ms = elapsed_ms(t0);
        // The lower bound is the budget, 160 ms halved. The upper one is deliberately loose, to
        // allow for a slow machine.
        EXPECT_GE(ms, 80.0);
        EXPECT_LT(ms, 2000.0);
        EXPECT_GT(r.worlds_solved, 0u);
    }
    {   // max_worlds stops at the start of the next iteration.
        IsddSearcher s;
        IsddConfig c = time_config(8000);
        c.max_worlds = 10;
        const auto t0 = duvrel::platform::now();
        // The budget would be 4000 ms, so ending within 2000 shows that the cap stopped the search
        // and not the clock.
        EXPECT_EQ(search(c, s, d.now).worlds_solved, 10u);
        EXPECT_LT(elapsed_ms(t0), 2000.0);
        // With a source no fetch reaches past it.
        ScriptedSource source(true_worlds());
        const IsddResult r = search(c, s, d.now, &source);
        EXPECT_EQ(source.asks, std::vector<unsigned>{10});
        EXPECT_EQ(r.worlds_solved, 10u);
        EXPECT_EQ(r.counts.injected, 10u);
    }
    {   // In count mode too the source gives no more than max_worlds.
        IsddSearcher s;
        IsddConfig c = count_config(10);
        c.max_worlds = 4;
        ScriptedSource source(true_worlds());
        const IsddResult r = search(c, s, d.now, &source);
        // The cap limits the request itself and not just the solving: ten are configured, but four
        // are asked for.
        EXPECT_EQ(source.asks, std::vector<unsigned>{4});
        EXPECT_EQ(r.worlds_solved, 4u);
    }
    {   // min_worlds goes past the deadline...
        IsddSearcher s;
        IsddConfig c = time_config(8);
        c.min_worlds = 12;
        // The deadline is only 4 ms away; the minimum has to be reached even if the clock runs out
        // first.
        EXPECT_GE(search(c, s, d.now).worlds_solved, 12u);
        // ...but not through 64 iterations in a row without a world.
        GameState g = d.now;
        for (Seat seat = 0; seat < 4; ++seat)
            if (seat != g.current_player) g.voids[seat] = 0xF;
        const auto t0 = duvrel::platform::now();
        EXPECT_EQ(search(c, s, g).worlds_solved, 0u);
        EXPECT_LT(elapsed_ms(t0), 2000.0);
    }
    {   // time_ms x cards in 64 bits: 4 x (2^30 + 1) ms is no 1 ms budget.
        IsddSearcher s;
        // The product is 2^32 + 4, which would wrap to 4 in 32 bits and end the search almost at
        // once. With the full product the deadline is far away, and max_worlds ends the search at
        // 200.
        IsddConfig c = time_config((1u << 30) + 1);
        c.max_worlds = 200;
        EXPECT_EQ(search(c, s, d.now).worlds_solved, 200u);
    }
    {   // The largest batch is asked for a piece at a time.
        IsddSearcher s;
        IsddConfig c = time_config(16);
        c.batch = SIZE_MAX;
        c.min_worlds = 6; // at least two answers of three, whatever the clock
        ScriptedSource source([](const GameState& p, unsigned) {
            return AgentResult<std::vector<World>>(std::vector<World>(3, World{p.hands}));
        });
        const IsddResult r = search(c, s, d.now, &source);
        ASSERT_GE(source.asks.size(), 2u);
        // The short answers lower the yield, but the request stays at one piece, as the piece caps
        // what a single call may ask for.
        for (const unsigned ask : source.asks) EXPECT_EQ(ask, duvrel::search::WORLD_PIECE);
        EXPECT_EQ(r.worlds_requested, duvrel::search::WORLD_PIECE * source.asks.size());
        EXPECT_EQ(r.worlds_received, 3 * source.asks.size());
    }
    {   // Worlds still cached at the deadline are reported and dropped.
        IsddSearcher s;
        IsddConfig c = time_config(16);
        c.batch = 5000;
        ScriptedSource source(true_worlds());
        const IsddResult r = search(c, s, d.now, &source);
        EXPECT_EQ(r.worlds_received, 5000u);
        // Counts on 8 ms being too short to solve 5000 worlds.
        EXPECT_GT(r.cache_leftover, 0u);
        // The cache never ran dry, so no uniform deal was mixed in and the solved worlds and the
        // leftovers add up to what was received.
        EXPECT_EQ(r.cache_leftover + r.worlds_solved, 5000u);
        EXPECT_TRUE(s.world_cache.empty());
    }
}

TEST(IsddTimeMode, ASlowSourceIsNotAskedPastTheDeadline) {
    const PlayedDeal d = late_deal();
    // 100 ms an answer of two worlds, 150 ms to decide: after the first
    // answer the next would come too late, so the search uses its cache and
    // stops before the deadline (a second fetch would take it to 200 ms).
    ScriptedSource source(true_worlds());
    source.delay = std::chrono::milliseconds(100);
    IsddSearcher s;
    // Half of the 300 ms is the 150 ms budget.
    IsddConfig c = time_config(300);
    c.batch = 2;
    const auto t0 = duvrel::platform::now();
    const IsddResult r = search(c, s, d.now, &source);
    const double ms = elapsed_ms(t0);
    EXPECT_EQ(r.fetch_calls, 1u);
    EXPECT_EQ(r.counts.injected, 2u);
    EXPECT_EQ(r.worlds_solved, 2u);
    // In microseconds, so 100000 is the full delay of the source. A single fetch is enough to
    // bring the average there, which is what blocks the second one.
    EXPECT_GE(s.latency_avg_us, 100000.0);
    EXPECT_GE(r.fetch_time_us, 100000u);
    EXPECT_LT(ms, 150.0);

    // Below min_worlds the latency does not count: it fetches on.
    ScriptedSource slow(true_worlds());
    slow.delay = std::chrono::milliseconds(20);
    c.min_worlds = 6;
    // Uses the same searcher, whose latency average still remembers the 100 ms source, so only the
    // minimum keeps it asking. At two worlds an answer, six worlds take three fetches.
    const IsddResult m = search(c, s, d.now, &slow);
    EXPECT_GE(m.worlds_solved, 6u);
    EXPECT_GE(m.fetch_calls, 3u);
}

TEST(IsddSearch, CredibilityWeightsTheWorlds) {
    // Two worlds that differ by one swapped card; a bid judge that minds
    // where that card was dealt weighs them differently.
    for (std::uint64_t seed = 0;; ++seed) {
        ASSERT_LT(seed, 50u);
        const PlayedDeal d = seeded_deal(300 + seed, 16);
        const Seat me = d.now.current_player;
        const Seat x = next_seat(me), y = partner(me);
        const Card cx = lowest_card(d.now.hands[x]), cy = lowest_card(d.now.hands[y]);
        const World a{d.now.hands};
        World b = a;
        // Toggling both bits swaps cx and cy between the two hands, so b stays a valid deal with
        // the same hand sizes.
        b.hands[x] ^= bit(cx) | bit(cy);
        b.hands[y] ^= bit(cx) | bit(cy);
        std::vector<float> bias(43), lift(43);
        for (int k = 0; k < 43; ++k) {
            // 43 is prime, so k * 37 % 43 takes each value from 0 to 42 once and no two biases are
            // equal. The lift touches only every third entry, so the judged card shifts some
            // outputs against others.
            bias[k] = static_cast<float>((k * 37) % 43) / 43.0f;
            lift[k] = k % 3 == 0 ? 2.0f : 0.0f;
        }
        IsddSearcher s;
        // The judge is installed before the deal is fed in, so it is in place for the whole
        // history.
        s.set_bid_judge(*BidNet::from_floats(detector_floats(108, 2, cx, bias, lift), 108, 2, 2, false));
        feed(s, d, me);
        const GameState ga = apply_world(d.now, a), gb = apply_world(d.now, b);
        const float wa = credibility_weight(s, ga, me, 1.0f);
        const float wb = credibility_weight(s, gb, me, 1.0f);
        // With equal weights the weighted mean would equal the plain one and the test could not
        // tell whether weights are used, so another seed is tried.
        if (wa == wb) continue;

        ScriptedSource source([&](const GameState&, unsigned) {
            return AgentResult<std::vector<World>>(std::vector<World>{a, b});
        });
        IsddConfig c = count_config(2);
        // Must match the exponent of 1 passed to credibility_weight above, or the expected means
        // would use other weights than the search.
        c.cred_alpha = 1.0f;
        const IsddResult r = search(c, s, d.now, &source);
        ASSERT_EQ(r.counts.injected, 2u);
        const RootMoves ra = solve_root_moves(ga), rb = solve_root_moves(gb);
        auto score = [](const RootMoves& rm, Card card) {
            for (unsigned i = 0; i < rm.count; ++i)
                if (rm.moves[i].card == card) return static_cast<double>(rm.moves[i].score);
            // No real score is negative, so a card missing from a solved list would throw the
            // expected mean off and not go unnoticed.
            return -1.0;
        };
        for (const auto& [card, mean] : r.candidates) {
            // The mean of both scores weighted by credibility. With wa = 1, wb = 3 and scores of
            // 80 in a and 100 in b, it is (300 + 80) / 4 = 95, where the plain mean would be 90.
            const double want = (wb * score(rb, card) + wa * score(ra, card)) / (double(wb) + wa);
            EXPECT_NEAR(mean, want, 1e-3) << int(card);
        }
        break;
    }
}
