// The double-dummy solver against a plain minimax written here from the
// engine's rules alone, plus the root driver, the table generations and the
// pieces of the search that fix its node order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dd/solver_internal.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "platform/fatal.hpp"
#include "seeded_play.hpp"
#include "test_util.hpp"

using namespace duvrel::engine;
using namespace duvrel::search;
using duvrel::platform::below;
using duvrel::platform::Rng;
using testutil::mask;
using namespace testutil::card_names;

namespace {

using testutil::scale;
const int SCALE = scale();

bool ns_seat(Seat s) { return (s & 1) == 0; }

// Exact value by plain minimax over every legal card. A mover without a
// card ends the search with the points won so far.
int minimax(const GameState& g) {
    if (g.phase == Phase::Done) return g.points[0];
    const CardMask legal = legal_moves(g);
    if (!legal) return g.points[0];
    const bool ns = ns_seat(g.current_player);
    int best = ns ? -1 : 1000;
    for (Card c : cards(legal)) {
        GameState child = g;
        play_card(child, c);
        const int v = minimax(child);
        best = ns ? std::max(best, v) : std::min(best, v);
    }
    return best;
}

// The same value by alpha-beta in ascending card order, for deeper positions.
int alphabeta(const GameState& g, int alpha, int beta) {
    if (g.phase == Phase::Done) return g.points[0];
    const CardMask legal = legal_moves(g);
    if (!legal) return g.points[0];
    const bool ns = ns_seat(g.current_player);
    int best = ns ? -1 : 1000;
    for (Card c : cards(legal)) {
        GameState child = g;
        play_card(child, c);
        const int v = alphabeta(child, alpha, beta);
        if (ns) {
            best = std::max(best, v);
            alpha = std::max(alpha, v);
        } else {
            best = std::min(best, v);
            beta = std::min(beta, v);
        }
        if (alpha >= beta) break;
    }
    return best;
}

int exact(const GameState& g, int cards_left) {
    return cards_left <= 8 ? minimax(g) : alphabeta(g, -1, 1000);
}

// The play of a seeded deal after a one-bid auction with a random trump,
// then `cards` random legal cards.
GameState position(std::uint64_t seed, int cards, Suit* trump_out = nullptr) {
    const seeded::PlayedDeal d = seeded::deal(seed, cards);
    if (trump_out) *trump_out = d.trump;
    return d.now;
}

int cards_left(const GameState& g) { return 32 - std::popcount(g.played); }

// Every root card's score equals the exact value of its child; the best card
// follows the tie-break.
void expect_exact_root(const GameState& g, TranspositionTable* table, const char* what) {
    const RootMoves rm = solve_root_moves(g, table);
    const CardMask legal = legal_moves(g);
    ASSERT_EQ(rm.count, unsigned(std::popcount(legal))) << what;
    const bool ns = ns_seat(g.current_player);
    CardMask seen = 0;
    int best_v = 0;
    Card best_c = NO_CARD;
    for (unsigned i = 0; i < rm.count; ++i) {
        const Card c = rm.moves[i].card;
        seen |= bit(c);
        GameState child = g;
        play_card(child, c);
        const int v = exact(child, cards_left(child));
        ASSERT_EQ(rm.moves[i].score, v) << what << " card " << int(c) << "\n" << display_state(g);
        const int pc = card_points(c, g.contract.trump);
        const int pb = best_c == NO_CARD ? 0 : card_points(best_c, g.contract.trump);
        if (best_c == NO_CARD || (ns ? v > best_v : v < best_v) ||
            (v == best_v && (pc < pb || (pc == pb && c < best_c)))) {
            best_v = v;
            best_c = c;
        }
    }
    EXPECT_EQ(seen, legal) << what;
    EXPECT_EQ(rm.best, best_c) << what;
}

// A raw end-of-deal position: the given hands, the trick so far, the other
// cards played in completed tricks with the given tricks and points.
GameState endgame(std::array<CardMask, 4> hands, Suit trump, Seat leader,
                  std::initializer_list<Card> table, std::array<std::uint8_t, 2> tricks,
                  std::array<std::uint8_t, 2> points) {
    GameState g = GameState::from_hands(0, hands);
    g.phase = Phase::Playing;
    g.contract = {trump, 8, 0, 0};
    g.trick_leader = g.current_player = leader;
    CardMask on_table = 0;
    for (Card c : table) on_table |= bit(c);
    const CardMask held = hands[0] | hands[1] | hands[2] | hands[3];
    g.played = ~(held | on_table);
    g.tricks_won = tricks;
    g.points = points;
    int t = 0, k = 0;
    for (Card c : cards(g.played)) {
        if (t == tricks[0] + tricks[1]) break;
        g.history[t][k] = c;
        if (++k == 4) k = 0, ++t;
    }
    for (Card c : table) {
        g.hands[g.current_player] |= bit(c);
        play_card(g, c);
    }
    return g;
}

} // namespace

TEST(Solver, RootValuesEqualMinimaxOnRandomEndgames) {
    // 1 to 4 tricks left, every trick position, every trump and both sides.
    int positions = 0;
    std::array<int, 4> trumps{};
    std::array<int, 2> sides{};
    for (std::uint64_t seed = 0; seed < 60u * SCALE; ++seed) {
        for (int left : {4, 7, 8, 9, 11, 13, 15, 16}) {
            Suit trump;
            SCOPED_TRACE(testing::Message() << "seed " << seed * 31 + left << " left " << left);
            const GameState g = position(seed * 31 + left, 32 - left, &trump);
            ++trumps[trump];
            ++sides[g.current_player & 1];
            expect_exact_root(g, nullptr, "endgame");
            ++positions;
        }
    }
    EXPECT_GT(*std::min_element(trumps.begin(), trumps.end()), 0);
    EXPECT_GT(std::min(sides[0], sides[1]), 0);
}

TEST(Solver, RootValuesEqualMinimaxMidDeal) {
    // Five and six tricks left (checked by unordered alpha-beta), and the
    // first trick of the deal for a few deals.
    for (std::uint64_t seed = 0; seed < 3u * SCALE; ++seed) {
        for (int played : {12, 13, 14, 17, 19}) {
            expect_exact_root(position(1000 + seed * 7 + played, played), nullptr, "mid-deal");
        }
    }
}

TEST(Solver, PositionSolveAndWindowsAreFailSoft) {
    TranspositionTable table(1 << 12);
    Rng rng = Rng::from_seed(77);
    for (std::uint64_t seed = 0; seed < 40u * SCALE; ++seed) {
        const GameState g = position(5000 + seed, 32 - 4 - static_cast<int>(seed % 9));
        const int v = exact(g, cards_left(g));
        EXPECT_EQ(solve_position(g, table), v);
        for (int w = 0; w < 4; ++w) {
            const auto a = static_cast<std::int16_t>(static_cast<int>(below(rng, 200)) - 20);
            const auto b = static_cast<std::int16_t>(a + 1 + static_cast<int>(below(rng, 80)));
            SearchContext ctx(table, g);
            const int r = dd_search(g, a, b, ctx);
            if (r > a && r < b) EXPECT_EQ(r, v);
            else if (r <= a) EXPECT_LE(v, r);
            else EXPECT_GE(v, r);
        }
    }
}

TEST(Solver, CapotAndEmptyHandedSides) {
    // North holds every trump, South the four aces and tens of the rest:
    // North-South take all eight tricks whoever leads.
    const std::array<CardMask, 4> hands = {
        suit_mask(S), mask({C(H, R7), C(H, R8), C(H, R9), C(H, RJ), C(D, R7), C(D, R8), C(D, R9), C(D, RJ)}),
        mask({C(H, RA), C(H, R10), C(D, RA), C(D, R10), C(CL, RA), C(CL, R10), C(CL, RK), C(CL, RQ)}),
        mask({C(H, RQ), C(H, RK), C(D, RQ), C(D, RK), C(CL, R7), C(CL, R8), C(CL, R9), C(CL, RJ)})};
    for (Seat leader = 0; leader < 4; ++leader) {
        GameState g = GameState::from_hands(prev_seat(leader), hands);
        g.step(1); // 80 spades
        for (int i = 0; i < 3; ++i) g.step(PASS);
        TranspositionTable table;
        EXPECT_EQ(solve_position(g, table), 252) << int(leader);
        const RootMoves rm = solve_root_moves(g, table);
        int top = 0;
        for (unsigned i = 0; i < rm.count; ++i) {
            top = std::max<int>(top, rm.moves[i].score);
            if (leader & 1) {
                EXPECT_EQ(rm.moves[i].score, 252); // East-West cannot escape
            }
        }
        EXPECT_EQ(top, 252);
    }
    // The mirror: East-West hold everything that wins.
    const std::array<CardMask, 4> mirror = {hands[1], hands[0], hands[3], hands[2]};
    GameState g = GameState::from_hands(3, mirror);
    g.step(1);
    for (int i = 0; i < 3; ++i) g.step(PASS);
    TranspositionTable table;
    EXPECT_EQ(solve_position(g, table), 0);
}

TEST(Solver, CapotLinesAgreeWithMinimax) {
    // Random endgames in which one side holds the top trumps often end in a
    // capot value (252 or 0).
    int capots = 0;
    for (std::uint64_t seed = 0; seed < 400u * SCALE && capots < 20 * SCALE; ++seed) {
        const GameState g = position(90000 + seed, 20 + static_cast<int>(seed % 5));
        const int v = exact(g, cards_left(g));
        TranspositionTable table(1 << 10);
        ASSERT_EQ(solve_position(g, table), v);
        if (v == 252 || v == 0) ++capots;
    }
    EXPECT_GT(capots, 0);
}

TEST(Solver, BeloteStateDoesNotChangeValues) {
    for (std::uint64_t seed = 0; seed < 10u * SCALE; ++seed) {
        const GameState g = position(7000 + seed, 18);
        GameState b = g;
        b.belote = {1, 2};
        b.belote_seat = {2, 1};
        const RootMoves x = solve_root_moves(g), y = solve_root_moves(b);
        EXPECT_EQ(x.count, y.count);
        for (unsigned i = 0; i < x.count; ++i) {
            EXPECT_EQ(x.moves[i].card, y.moves[i].card);
            EXPECT_EQ(x.moves[i].score, y.moves[i].score);
        }
        EXPECT_EQ(x.best, y.best);
    }
}

TEST(Solver, CallerTableGivesTheFreshTableResult) {
    // Thousands of consecutive solves of unrelated deals on one table, through
    // the generation wrap, keep the fresh-table values and best cards.
    TranspositionTable shared;
    const int n = 150 * SCALE;
    shared.generation = TranspositionTable::MAX_GENERATION - n / 2;
    bool wrapped = false;
    for (int i = 0; i < n; ++i) {
        const GameState g = position(20000 + i, 16 + i % 13);
        const RootMoves a = solve_root_moves(g, shared);
        const RootMoves b = solve_root_moves(g);
        ASSERT_EQ(a.count, b.count);
        for (unsigned j = 0; j < a.count; ++j) {
            ASSERT_EQ(a.moves[j].card, b.moves[j].card);
            ASSERT_EQ(a.moves[j].score, b.moves[j].score) << i;
        }
        ASSERT_EQ(a.best, b.best);
        if (shared.generation == 1) wrapped = true;
        // Keep the deals exact too, cheaply: the positions with few cards left.
        if (cards_left(g) <= 12) expect_exact_root(g, &shared, "shared table");
    }
    EXPECT_TRUE(wrapped);
}

TEST(Solver, GenerationScheme) {
    TranspositionTable t(16);
    EXPECT_EQ(t.generation, 0u);
    EXPECT_EQ(t.start_solve(), 2);
    EXPECT_EQ(t.start_solve(), 4);
    t.data()[3] = 0x1234;
    t.generation = 0x7ffe;
    EXPECT_EQ(t.start_solve(), 0xfffe);
    EXPECT_EQ(t.data()[3], 0x1234u); // older entries stay, they only stop matching
    EXPECT_EQ(t.start_solve(), 2);   // the 32768th solve clears and restarts
    EXPECT_EQ(t.generation, 1u);
    EXPECT_EQ(t.data()[3], 0u);
    t.data()[5] = 7;
    t.clear_request = true;
    EXPECT_EQ(t.start_solve(), 2);
    EXPECT_EQ(t.data()[5], 0u);
    EXPECT_THROW(TranspositionTable(12), duvrel::Fatal);
}

TEST(Solver, StoredEntriesFollowThePacking) {
    // After a solve every non-zero entry carries the solve's tag, a card that
    // is not played yet at some node, and a known bound.
    const GameState g = position(31, 20);
    TranspositionTable t(1 << 14);
    t.start_solve();
    const auto tag = static_cast<std::uint16_t>(2 * (t.generation + 1));
    solve_position(g, t);
    int stored = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const TranspositionEntry e = t.data()[i];
        if (!e) continue;
        ++stored;
        EXPECT_EQ(e & 0xffff, tag);
        EXPECT_FALSE((g.played >> ((e >> 16) & 31)) & 1);
        EXPECT_LE((e >> 21) & 7, 2u);
    }
    EXPECT_GT(stored, 0);
}

TEST(Solver, NodeCountsAndStoredEntriesStayPinned) {
    // The search is fixed node for node: how many nodes a solve visits and
    // every entry it leaves follow from the algorithm, not from how fast it
    // runs. Root driver and position solve on fresh tables, from positions
    // at the lead and with cards on the table (the 252 is a capot).
    struct Case {
        int seed, cards;
        std::uint64_t root_nodes, root_shallow, root_table;
        std::uint64_t solve_nodes, solve_shallow;
        int value;
        std::uint64_t solve_table;
    };
    const Case cases[] = {
        {1, 4, 21411, 9010, 0xd97ddd3a3df6b484ull, 11836, 9814, 143, 0x56ec3fbd5932ec71ull},
        {2, 6, 30432, 1940, 0xed4f6bd73cde37b3ull, 30433, 1940, 75, 0xed4f6bd73cde37b3ull},
        {3, 8, 5826, 0, 0xd44a91ddf04e60feull, 7502, 242, 138, 0x19ab96e6d8058672ull},
        {4, 9, 9640, 0, 0x32d9880f35798984ull, 7054, 0, 81, 0xaba092a7e5adb8c3ull},
        {5, 11, 6926, 0, 0x5b5ee97a096054ccull, 6275, 0, 252, 0x0456aa2230a72d23ull},
        {6, 14, 1984, 0, 0x377b4b00f8d63131ull, 1985, 0, 75, 0x377b4b00f8d63131ull},
    };
    auto table_sum = [](const TranspositionTable& t) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t.data()[i]) h = ((h ^ i) * 0x100000001b3ull ^ t.data()[i]) * 0x100000001b3ull;
        return h;
    };
    for (const Case& c : cases) {
        const GameState g = position(c.seed, c.cards);
        TranspositionTable t1, t2;
        SearchStats s1, s2;
        solve_root_moves(g, t1, &s1);
        EXPECT_EQ(s1.nodes, c.root_nodes) << c.seed;
        EXPECT_EQ(s1.shallow_nodes, c.root_shallow) << c.seed;
        EXPECT_EQ(table_sum(t1), c.root_table) << c.seed;
        EXPECT_EQ(solve_position(g, t2, &s2), c.value) << c.seed;
        EXPECT_EQ(s2.nodes, c.solve_nodes) << c.seed;
        EXPECT_EQ(s2.shallow_nodes, c.solve_shallow) << c.seed;
        EXPECT_EQ(table_sum(t2), c.solve_table) << c.seed;
    }
}

TEST(Solver, SingleLegalCardsLeaveTheTableUntouched) {
    // The last trick: one card each, nothing to probe or store.
    const GameState g = endgame({bit(C(S, RA)), bit(C(H, R7)), bit(C(S, R7)), bit(C(D, RJ))}, H,
                                1, {}, {3, 4}, {60, 92});
    TranspositionTable t(64);
    SearchStats st;
    EXPECT_EQ(solve_position(g, t, &st), 60); // East's 7 of trumps takes the last trick
    EXPECT_EQ(st.nodes, 4u); // one per card, no table
    EXPECT_EQ(std::count(t.data(), t.data() + t.size(), 0u), 64);
    const RootMoves rm = solve_root_moves(g, t);
    EXPECT_EQ(rm.count, 1u);
    EXPECT_EQ(rm.best, C(H, R7));
}

TEST(Solver, TheLastCardOfTheDealIsValuedWithoutSearch) {
    // West plays the last card: North-South win the trick with the ace.
    GameState g = endgame({bit(C(S, RA)), bit(C(H, R7)), bit(C(S, R7)), bit(C(D, RJ))}, CL, 0,
                          {C(S, RA), C(H, R7), C(S, R7)}, {5, 2}, {80, 40});
    SearchStats st;
    const RootMoves rm = solve_root_moves(g, nullptr, &st);
    ASSERT_EQ(rm.count, 1u);
    EXPECT_EQ(rm.moves[0].score, 80 + 11 + 2 + 10);
    EXPECT_EQ(st.nodes, 0u);
}

TEST(Solver, UpperBoundDependsOnEastWestTricks) {
    // A node reached with alpha at or above the bound returns the bound.
    GameState g = position(4, 16);
    TranspositionTable t(1 << 10);
    GameState a = g;
    a.tricks_won = {4, 0};
    a.points = {100, 0};
    SearchContext x1(t, a);
    EXPECT_EQ(dd_search(a, 252, 253, x1), 252);
    GameState b = g;
    b.tricks_won = {3, 1};
    b.points = {90, 20};
    SearchContext x2(t, b);
    EXPECT_EQ(dd_search(b, 150, 151, x2), 142);
    // Points already at beta return at once.
    SearchContext x3(t, b);
    EXPECT_EQ(dd_search(b, 10, 90, x3), 90);
    EXPECT_EQ(x3.stats.nodes, 1u);
}

TEST(Solver, EqualRootValuesPreferFewerPointsThenLowerCard) {
    // The leader wins both remaining tricks whatever it leads: its two cards
    // tie, and the one worth fewer points (or the lower index) is best.
    struct Case {
        Seat leader;
        CardMask lead_hand;
        Card best;
    };
    const Case cases[] = {{0, mask({C(S, RA), C(S, R7)}), C(S, R7)},
                          {0, mask({C(S, R8), C(S, R7)}), C(S, R7)},
                          {1, mask({C(S, R10), C(S, R9)}), C(S, R9)},
                          {1, mask({C(S, R9), C(S, R8)}), C(S, R8)}};
    const std::array<CardMask, 3> others = {mask({C(H, R7), C(H, R8)}), mask({C(H, R9), C(H, RJ)}),
                                            mask({C(D, R7), C(D, R8)})};
    for (const Case& c : cases) {
        std::array<CardMask, 4> hands{};
        hands[c.leader] = c.lead_hand;
        for (int i = 1; i < 4; ++i) hands[(c.leader + i) & 3] = others[i - 1];
        const GameState g = endgame(hands, CL, c.leader, {}, {3, 3}, {50, 40});
        const RootMoves rm = solve_root_moves(g);
        ASSERT_EQ(rm.count, 2u);
        EXPECT_EQ(rm.moves[0].score, rm.moves[1].score);
        EXPECT_EQ(rm.best, c.best);
        EXPECT_EQ(best_move(g), c.best);
    }
}

TEST(Solver, BestMoveMatchesTheRootDriver) {
    for (std::uint64_t seed = 0; seed < 8u * SCALE; ++seed) {
        const GameState g = position(600 + seed, 12 + static_cast<int>(seed % 8));
        EXPECT_EQ(best_move(g), solve_root_moves(g).best);
    }
}

TEST(Solver, ShortHandsEndWithTheMoverOutOfCards) {
    // Hands of five cards and nothing played (as when all four suits are
    // solved for a deal under way), and hands of unequal sizes: the search
    // stops where the mover holds nothing.
    for (std::uint64_t seed = 0; seed < 20u * SCALE; ++seed) {
        Rng rng = Rng::from_seed(seed);
        const GameState full = GameState::random_deal(0, rng);
        std::array<CardMask, 4> hands{};
        const int sizes[2][4] = {{5, 5, 5, 5}, {3, 3, 2, 3}};
        const auto& sz = sizes[seed & 1];
        for (int s = 0; s < 4; ++s) {
            CardMask m = full.hands[s];
            for (int k = 0; k < sz[s]; ++k) {
                hands[s] |= m & (~m + 1);
                m &= m - 1;
            }
        }
        GameState g = GameState::from_hands(3, hands);
        g.phase = Phase::Playing;
        g.contract = {static_cast<Suit>(seed % 4), 8, 0, 0};
        g.current_player = g.trick_leader = 0;
        TranspositionTable t(1 << 12);
        EXPECT_EQ(solve_position(g, t), alphabeta(g, -1, 1000)) << seed;
        expect_exact_root(g, &t, "short hands");
    }
    // A mover without a card: no root move, the position's points as value.
    GameState g = endgame({0, bit(C(H, R7)), bit(C(S, R7)), bit(C(D, RJ))}, H, 0, {}, {3, 3},
                          {50, 40});
    TranspositionTable t(64);
    EXPECT_EQ(solve_position(g, t), 50);
    const RootMoves rm = solve_root_moves(g, t);
    EXPECT_EQ(rm.count, 0u);
    EXPECT_EQ(rm.best, NO_CARD);
    EXPECT_EQ(best_move(g), NO_CARD);
}

TEST(Solver, RejectsPositionsOutsideThePlay) {
    Rng rng = Rng::from_seed(1);
    GameState g = GameState::random_deal(0, rng);
    EXPECT_THROW(solve_root_moves(g), duvrel::Fatal); // auction
    g.step(1);
    for (int i = 0; i < 3; ++i) g.step(PASS);
    GameState bad = g;
    bad.current_player = 9;
    EXPECT_THROW(solve_root_moves(bad), duvrel::Fatal);
    bad = g;
    bad.trick_count = 2; // the trick slots say otherwise
    TranspositionTable t(64);
    EXPECT_THROW(solve_position(bad, t), duvrel::Fatal);
    EXPECT_THROW(best_move(bad), duvrel::Fatal);
    // A card in two hands: a tree of unbounded depth, refused at once.
    bad = g;
    bad.hands[1] = bad.hands[0];
    bad.hands[3] = bad.hands[2];
    EXPECT_THROW(solve_root_moves(bad), duvrel::Fatal);
    EXPECT_THROW(solve_position(bad, t), duvrel::Fatal);
    EXPECT_THROW(best_move(bad), duvrel::Fatal);
}

TEST(Reduction, EquivalentLowCards) {
    struct Case {
        const char* what;
        CardMask legal, hand, played, on_table;
        Suit trump;
        CardMask expect;
    };
    const CardMask h789 = mask({C(H, R7), C(H, R8), C(H, R9)});
    const Case cases[] = {
        {"trump 7 and 8: only the 8", mask({C(H, R7), C(H, R8), C(H, RJ)}),
         mask({C(H, R7), C(H, R8), C(H, RJ)}), 0, 0, H, mask({C(H, R8), C(H, RJ)})},
        {"trump 7 and 9 stay", mask({C(H, R7), C(H, R9)}), mask({C(H, R7), C(H, R9)}), 0, 0, H,
         mask({C(H, R7), C(H, R9)})},
        {"plain 7 8 9: only the 9", h789, h789, 0, 0, S, bit(C(H, R9))},
        {"plain 7 and 8: the 8", mask({C(H, R7), C(H, R8)}), mask({C(H, R7), C(H, R8)}), 0, 0, S,
         bit(C(H, R8))},
        {"plain 8 and 9: the 9", mask({C(H, R8), C(H, R9)}), mask({C(H, R8), C(H, R9)}), 0, 0, S,
         bit(C(H, R9))},
        {"7 and 9 with the 8 outstanding", mask({C(H, R7), C(H, R9)}), mask({C(H, R7), C(H, R9)}),
         0, 0, S, mask({C(H, R7), C(H, R9)})},
        {"7 and 9 with the 8 gone", mask({C(H, R7), C(H, R9)}), mask({C(H, R7), C(H, R9)}),
         bit(C(H, R8)), 0, S, bit(C(H, R9))},
        {"7 and 9 with the 8 on the trick", mask({C(H, R7), C(H, R9)}),
         mask({C(H, R7), C(H, R9)}), bit(C(H, R8)), bit(C(H, R8)), S, mask({C(H, R7), C(H, R9)})},
        {"a single legal card of a suit", bit(C(H, R7)) | bit(C(D, R7)), bit(C(H, R7)) | bit(C(D, R8)),
         0, 0, S, bit(C(H, R7)) | bit(C(D, R7))},
        {"cards above the 9 are never dropped", mask({C(H, R9), C(H, RJ), C(H, RQ)}),
         mask({C(H, R9), C(H, RJ), C(H, RQ)}), 0, 0, S, mask({C(H, R9), C(H, RJ), C(H, RQ)})},
        {"several suits", mask({C(S, R7), C(S, R8), C(D, R8), C(D, R9)}),
         mask({C(S, R7), C(S, R8), C(D, R8), C(D, R9)}), 0, 0, S,
         mask({C(S, R8), C(D, R9)})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reduce_equivalent(c.legal, c.trump, c.hand, c.played, c.on_table), c.expect)
            << c.what;

    // From a position: East leads the 8 of hearts, South holds the 7 and 9.
    const GameState g =
        endgame({mask({C(D, R10), C(D, RA)}), mask({C(H, R8), C(D, RJ)}),
                 mask({C(H, R7), C(H, R9)}), mask({C(D, R7), C(D, R8)})},
                S, 1, {C(H, R8)}, {3, 3}, {40, 60});
    EXPECT_EQ(reduce_equivalent(g), mask({C(H, R7), C(H, R9)}));
    expect_exact_root(g, nullptr, "8 on the table");
    // A deal whose value is wrong (43 for 45) when an 8 on the table lets the
    // 7 and 9 of hearts pass for equivalent deeper in the search.
    expect_exact_root(position(238964, 16), nullptr, "regression");
}

TEST(Ordering, OrderMovesAndSortScoredMoves) {
    const std::array<std::int32_t, 32> no_history{};
    // Leading, trump hearts: trumps by strength first, then plain by points.
    const CardMask m = mask({C(H, RJ), C(H, R9), C(H, R7), C(S, RA), C(S, R10), C(D, R7)});
    MoveList l = order_moves(m, H, NO_SUIT, NO_CARD, nullptr, no_history, nullptr);
    const std::vector<Card> lead(l.cards.begin(), l.cards.begin() + l.count);
    EXPECT_EQ(lead, (std::vector<Card>{C(H, RJ), C(H, R9), C(H, R7), C(S, RA), C(S, R10), C(D, R7)}));
    // Following spades: led suit and trumps + 50, discards lose their points.
    l = order_moves(m, H, S, NO_CARD, nullptr, no_history, nullptr);
    const std::vector<Card> follow(l.cards.begin(), l.cards.begin() + l.count);
    EXPECT_EQ(follow, (std::vector<Card>{C(H, RJ), C(H, R9), C(S, RA), C(S, R10), C(H, R7), C(D, R7)}));
    // Table card, then killers (only those in the set, not repeated), then history.
    std::array<std::int32_t, 32> hist{};
    hist[C(D, R7)] = 1000;
    const std::array<Card, 2> killers = {C(S, R10), C(CL, RA)};
    l = order_moves(m, H, NO_SUIT, C(H, R7), &killers, hist, nullptr);
    const std::vector<Card> k(l.cards.begin(), l.cards.begin() + l.count);
    EXPECT_EQ(k, (std::vector<Card>{C(H, R7), C(S, R10), C(D, R7), C(H, RJ), C(H, R9), C(S, RA)}));
    // Hints replace the static score.
    MoveList hints;
    hints.cards = {C(D, R7), C(S, RA), C(H, R9)};
    hints.count = 3;
    l = order_moves(mask({C(H, R9), C(S, RA), C(D, R7)}), H, NO_SUIT, NO_CARD, nullptr,
                    no_history, &hints);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(l.cards[0], C(D, R7));
    EXPECT_EQ(l.cards[1], C(S, RA));
    EXPECT_EQ(l.cards[2], C(H, R9));

    ScoredMove s[] = {{5, 9}, {-3, 20}, {5, 2}, {-3, 1}, {0, 7}};
    sort_scored_moves(s, 5);
    const std::pair<int, int> want[] = {{-3, 1}, {-3, 20}, {0, 7}, {5, 2}, {5, 9}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s[i].score, want[i].first);
        EXPECT_EQ(s[i].card, want[i].second);
    }
}

TEST(Solver, ShallowSearchCountsTheTrickOnTheTable) {
    // Depth 0: the points won plus the table's points for North-South when a
    // North-South seat is winning the trick.
    const GameState g = endgame({mask({C(D, R10), C(D, RA)}), mask({C(H, RA), C(D, RJ)}),
                                 mask({C(H, R7), C(H, R9)}), mask({C(D, R7), C(D, R8)})},
                                S, 1, {C(H, RA)}, {3, 3}, {40, 60});
    EXPECT_EQ(shallow_search(g, 0, 252, 0), 40);
    GameState h = g;
    play_card(h, C(H, R9)); // East's ace still wins
    EXPECT_EQ(shallow_search(h, 0, 252, 0), 40);
    const GameState n = endgame({mask({C(D, R10), C(D, RA)}), mask({C(H, R8), C(D, RJ)}),
                                 mask({C(H, R10), C(H, R9)}), mask({C(D, R7), C(D, R8)})},
                                S, 2, {C(H, R10)}, {3, 3}, {40, 60});
    EXPECT_EQ(shallow_search(n, 0, 252, 0), 50);
    // Deep enough, the shallow search is the exact value.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const GameState p = position(400 + seed, seed & 1 ? 30 : 28);
        EXPECT_EQ(shallow_search(p, 0, 252, 8), minimax(p));
    }
}

TEST(Solver, ThreadsWithTheirOwnTablesAgree) {
    std::vector<GameState> ps;
    for (int i = 0; i < 8 * SCALE; ++i) ps.push_back(position(8000 + i, 12 + i % 10));
    std::vector<RootMoves> seq;
    for (const auto& g : ps) seq.push_back(solve_root_moves(g));
    std::vector<std::vector<RootMoves>> par(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            TranspositionTable table;
            for (const auto& g : ps) par[t].push_back(solve_root_moves(g, table));
        });
    for (auto& th : threads) th.join();
    for (const auto& run : par) {
        ASSERT_EQ(run.size(), seq.size());
        for (std::size_t i = 0; i < seq.size(); ++i) {
            EXPECT_EQ(run[i].best, seq[i].best);
            for (unsigned j = 0; j < seq[i].count; ++j)
                EXPECT_EQ(run[i].moves[j].score, seq[i].moves[j].score);
        }
    }
}
