#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/bid_eval/improved.hpp"
#include "bid/bid_eval/smart.hpp"
#include "bid/dd_bid.hpp"
#include "bid/maxi.hpp"
#include "dd/determinize.hpp"
#include "dd/solver.hpp"
#include "rules_test_util.hpp"
#include "test_util.hpp"

using namespace duvrel::bid;
using namespace rules_test;
using duvrel::platform::Rng;

namespace {

constexpr const char* EXAMPLE = "JS 9S AS 10S AH AD 7C 8C";

BidAction v2(const GameState& g) { return improved_v2_bid(g, V2_DEF_L1); }

} // namespace

TEST(HandEvaluation, SuitStrengthsAndQuality) {
    const CardMask h = cards(EXAMPLE);
    EXPECT_EQ(suit_strength(h, SP), 33);
    EXPECT_EQ(suit_strength(h, HE), 11);
    EXPECT_EQ(suit_strength(h, DI), 11);
    EXPECT_EQ(suit_strength(h, CL), 11);
    // The v3 table weighs the J and the 9 more: 10 + 8 + 4 + 3 + 4 + 8.
    EXPECT_EQ(suit_strength(h, SP, TRUMP_EVAL_POINTS_V3), 37);
    const TrumpEval e = trump_eval(h, SP);
    EXPECT_EQ(e.len, 4u);
    EXPECT_EQ(e.strength, 33);
    EXPECT_TRUE(e.jack && e.nine);
    EXPECT_EQ(side_aces(h, SP), 2);
    EXPECT_EQ(side_aces(h, HE), 2);
    struct Q {
        const char* hand;
        bool quality;
    };
    for (const Q& q : {Q{"9H", true}, Q{"JH", true}, Q{"10H", true}, Q{"AH", true},
                       Q{"7H 8H QH", true}, Q{"KH QH", false}, Q{"", false}})
        EXPECT_EQ(trump_quality(cards(q.hand), HE), q.quality) << q.hand;
    EXPECT_THROW(suit_strength(h, 4), duvrel::Fatal);
    // Equal values: the lower suit.
    EXPECT_EQ(best_suit(cards("JS 9S JH 9H 7D 8D 7C 8C")).suit, SP);
}

TEST(LevelTables, Thresholds) {
    struct Row {
        int v, heuristic, improved, new_suit, overcall;
    };
    const Row rows[] = {{9, 0, 0, 0, 0},     {10, 8, 8, 0, 0},    {12, 8, 8, 0, 0},
                        {13, 8, 9, 0, 9},    {14, 9, 9, 0, 9},    {15, 9, 9, 0, 9},
                        {16, 9, 9, 9, 9},    {17, 10, 10, 10, 10}, {19, 10, 10, 10, 10},
                        {20, 11, 11, 11, 11}, {22, 11, 11, 11, 11}, {23, 12, 11, 11, 11},
                        {24, 12, 11, 11, 11}, {25, 12, 12, 12, 12}, {26, 13, 12, 12, 12},
                        {40, 13, 12, 12, 12}};
    for (const Row& r : rows) {
        EXPECT_EQ(heuristic_level(r.v), r.heuristic) << r.v;
        EXPECT_EQ(improved_level(r.v), r.improved) << r.v;
        EXPECT_EQ(new_suit_level(r.v), r.new_suit) << r.v;
        EXPECT_EQ(overcall_level(r.v), r.overcall) << r.v;
    }
}

TEST(ImprovedBidders, Openings) {
    // Dealer West: North speaks first; dealer South: West, an opponent, does.
    const GameState first = bidding(3, {}, EXAMPLE);
    EXPECT_EQ(eval_helpers_bid(first), 21); // 130 spades
    EXPECT_EQ(improved_bid(first), 17);     // 120 spades
    EXPECT_EQ(v2(first), 17);
    EXPECT_EQ(improved_v3_bid(first), 17);

    // Strength 9: with the first speaker's bonus v2 opens 80, improved passes.
    const char* nine = "AS 8S 7S 7H 8H QH 7D 8D";
    EXPECT_EQ(suit_strength(cards(nine), SP), 9);
    EXPECT_EQ(v2(bidding(3, {}, nine)), bid(8, SP));
    EXPECT_EQ(improved_v3_bid(bidding(3, {}, nine)), bid(8, SP));
    EXPECT_EQ(improved_bid(bidding(3, {}, nine)), PASS);
    EXPECT_EQ(v2(bidding(2, {PASS}, nine)), PASS); // West opened the speaking: no bonus

    // After three passes (the dealer speaks, no bonus): 14 passes, 15 with
    // the 9 and no J opens; the same 14 opens 90 first in hand.
    const char* fourteen = "JS 9S 7H 8H 7D 8D 7C 8C";
    const char* fifteen = "9S KS QS 7S 7H 8H 7D 8D";
    EXPECT_EQ(suit_strength(cards(fourteen), SP), 14);
    EXPECT_EQ(suit_strength(cards(fifteen), SP), 15);
    EXPECT_EQ(v2(bidding(0, {PASS, PASS, PASS}, fourteen)), PASS);
    EXPECT_EQ(v2(bidding(0, {PASS, PASS, PASS}, fifteen)), bid(9, SP));
    EXPECT_EQ(v2(bidding(3, {}, fourteen)), bid(9, SP));
    EXPECT_EQ(improved_v3_bid(bidding(0, {PASS, PASS, PASS}, fourteen)), PASS);
    EXPECT_EQ(improved_v3_bid(bidding(0, {PASS, PASS, PASS}, fifteen)), bid(9, SP));
}

TEST(ImprovedBidders, CoincheAndAfter) {
    // Dealer West: North passes, East bids 80 hearts, South holds J and 9.
    const char* jack_nine = "JH 9H 7S 8S 7D 8D 7C 8C";
    const GameState g = bidding(3, {PASS, bid(8, HE)}, jack_nine);
    for (auto f : {improved_bid, v2, improved_v3_bid}) EXPECT_EQ(f(g), COINCHE);
    EXPECT_EQ(smart_bid(g), COINCHE);
    // After the coinche everyone passes, whatever the hand.
    const GameState after = bidding(3, {PASS, bid(8, HE), COINCHE}, EXAMPLE);
    for (auto f : {improved_bid, v2, improved_v3_bid, smart_bid, maxi_bid})
        EXPECT_EQ(f(after), PASS);

    // Void in their trump with three aces: v2 and v3 coinche, improved
    // overcalls instead (spades: strength 17, 100).
    const GameState three_aces = bidding(3, {PASS, bid(8, HE)}, "AS AD AC KS QS 7D 8D 7C");
    EXPECT_EQ(v2(three_aces), COINCHE);
    EXPECT_EQ(improved_v3_bid(three_aces), COINCHE);
    EXPECT_EQ(improved_bid(three_aces), bid(10, SP));
    // Partner's bid is never coinched: the heuristic bidder adds 3 to it.
    const GameState partner = bidding(3, {bid(8, SP), PASS}, "9S 7S 8S AH 7D 8D 7C 8C");
    EXPECT_EQ(eval_helpers_bid(partner), bid(9, SP)); // 12 + 3: 90
}

TEST(ImprovedBidders, RaiseAndNewSuit) {
    // Partner North bid 80 spades; South raises with strength 13 (90) and
    // with a void uses the new suit step.
    const GameState raise = bidding(3, {bid(8, SP), PASS}, "JS 9S 7S 7H 8H 7D 8D 8C");
    EXPECT_EQ(suit_strength(cards("JS 9S 7S 7H 8H 7D 8D 8C"), SP), 17);
    EXPECT_EQ(v2(raise), bid(10, SP));
    EXPECT_EQ(improved_bid(raise), bid(10, SP));
    EXPECT_EQ(improved_raise(8, SP, cards("JS 9S 7S 7H 8H 7D 8D 8C"), legal_bid_mask(raise)),
              bid(10, SP));
    // Void in partner's suit (7 - 3 for v2, 7 for v3: no raise either way), a
    // strong heart suit of its own: the new suit at 120.
    const char* hearts = "JH 9H AH 10H KH AD 7C 8C";
    const GameState void_raise = bidding(3, {bid(8, SP), PASS}, hearts);
    EXPECT_EQ(v2(void_raise), bid(12, HE));
    EXPECT_EQ(improved_v3_bid(void_raise), bid(12, HE));
    // No raise above 120.
    EXPECT_EQ(improved_raise(13, SP, cards(EXAMPLE), ~std::uint64_t{0}), PASS);
    EXPECT_EQ(improved_overcall(12, HE, cards(EXAMPLE), ~std::uint64_t{0}), PASS);
    EXPECT_EQ(improved_overcall(8, HE, cards(EXAMPLE), ~std::uint64_t{0}), bid(12, SP));
    EXPECT_THROW(improved_raise(8, 4, 0, 0), duvrel::Fatal);
}

TEST(SmartBidder, Rules) {
    struct Case {
        const char* name;
        GameState g;
        BidAction expected;
    };
    const Case cases[] = {
        {"J 9 and two side aces", bidding(3, {}, "JH 9H AS AD 7C 8C 7S 8D"), 10},
        {"J 9, one side ace, three cards", bidding(3, {}, "JH 9H 7H AS 7C 8C 7S 8D"), bid(9, HE)},
        {"J 9, no side ace", bidding(3, {}, "JH 9H 7H KS 7C 8C 7S 8D"), bid(8, HE)},
        {"J and one other, two aces: fallback 80 in the strongest", 
         bidding(3, {}, "JH 7H AS AD 7C 8C 7S 8D"), bid(8, HE)},
        {"J and one other, one ace: pass", bidding(3, {}, "JH 7H AS KS 7C 8C 7S 8D"), PASS},
        {"no J or 9, two aces", bidding(3, {}, "AS KS QS AD 7H 8H 7C 8C"), bid(8, SP)},
        {"no J or 9, one ace", bidding(3, {}, "AS KS QS KD 7H 8H 7C 8C"), PASS},
        {"partner's 80 raised with the J", bidding(3, {bid(8, DI), PASS}, "JD 7S 8S 7H 8H 7C 8C 9C"),
         bid(9, DI)},
        {"partner's 90 is passed", bidding(3, {bid(9, DI), PASS}, "JD 9D 7S 8S 7H 8H 7C 8C"), PASS},
        {"over 80: 90 with J, 9 and strength 14",
         bidding(3, {bid(8, DI)}, "JS 9S 7H 8H 7D 8D 7C 8C"), bid(9, SP)},
        {"over 100: no overcall", bidding(3, {bid(10, DI)}, "JS 9S AS 8H 7H 8D 7C 8C"), PASS},
        {"over 120 with three trumps and a side ace: coinche",
         bidding(3, {bid(12, DI)}, "7D 8D QD AS 7H 8H 7C 8C"), COINCHE},
    };
    for (const Case& k : cases) EXPECT_EQ(smart_bid(k.g), k.expected) << k.name;
}

TEST(DoubleDummyBidder, LevelThresholds) {
    const std::uint64_t all = legal_bid_mask(GameState::from_hands(0, {}));
    struct Case {
        float x;
        std::uint8_t cur, max;
        BidAction expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {104.9f, 0, 12, bid(8, HE)}, {105.0f, 0, 12, bid(9, HE)}, {94.9f, 0, 12, PASS},
        {95.0f, 0, 12, bid(8, HE)},  {200.0f, 0, 12, bid(12, HE)}, {200.0f, 0, 13, bid(13, HE)},
        {145.0f, 12, 13, bid(13, HE)}, // 130 looks at no current level
        {140.0f, 11, 13, bid(12, HE)}, {140.0f, 12, 13, PASS},
        {-1.0f, 0, 12, PASS},         {nan, 0, 12, PASS},
    };
    for (const Case& k : cases)
        EXPECT_EQ(dd_bid_level(15, k.x, HE, k.cur, k.max, all), k.expected) << k.x << " " << int(k.cur);
    // Not legal: the next level down that is.
    const std::uint64_t no120 = all & ~(std::uint64_t{1} << bid(12, HE));
    EXPECT_EQ(dd_bid_level(15, 140.0f, HE, 0, 12, no120), bid(11, HE));
    EXPECT_THROW(dd_bid_level(15, 100.0f, 4, 0, 12, all), duvrel::Fatal);
}

// The trial value of a suit is the bidder's side's card points: for an
// East-West bidder 162 minus North-South's, 252 or 0 when a side takes every
// trick.
TEST(DoubleDummyBidder, TrialsValueTheBiddersSide) {
    duvrel::search::TranspositionTable table;
    const int n = testutil::scale() / 2 + 2;
    for (int seed = 0; seed < n; ++seed) {
        Rng deal = Rng::from_seed(50 + seed);
        const GameState g = GameState::random_deal(static_cast<Seat>(seed & 3), deal);
        const Seat seat = static_cast<Seat>((seed + 1) & 3);
        const Suit trump = static_cast<Suit>(seed % 4);
        const std::array<Suit, 1> suits{trump};
        Rng a = Rng::from_seed(seed), b = Rng::from_seed(seed);
        const DdBidTrials t = dd_bid_trials(table, g, seat, suits, 1, a);
        EXPECT_EQ(t.solves, 1u);
        // The same world, solved the plain way from the first lead.
        const GameState w = duvrel::search::determinize_uniform(g, seat, b);
        GameState p = GameState::from_hands(g.dealer, w.hands);
        p.phase = Phase::Playing;
        p.trick_leader = p.current_player = next_seat(g.dealer);
        p.contract = {trump, 8, 0, 0};
        const int ns = duvrel::search::solve_position(p, table);
        const int mine = (seat & 1) == 0 ? ns : ns == 0 ? 252 : ns >= 162 ? 0 : 162 - ns;
        EXPECT_EQ(t.means[trump], static_cast<float>(mine)) << seed;
        for (Suit s = 0; s < 4; ++s) EXPECT_EQ(std::isnan(t.means[s]), s != trump);
    }
    // East holds every club: a capot for East-West under clubs.
    std::array<CardMask, 4> hands{cards("7S 8S 9S JS QS KS 10S AS"), suit_mask(CL),
                                  cards("7H 8H 9H JH QH KH 10H AH"),
                                  cards("7D 8D 9D JD QD KD 10D AD")};
    const GameState g = GameState::from_hands(0, hands);
    const std::array<Suit, 2> suits{CL, SP};
    Rng rng = Rng::from_seed(1);
    const DdBidTrials t = dd_bid_trials(table, g, 1, suits, 2, rng);
    EXPECT_EQ(t.solves, 4u);
    EXPECT_EQ(t.means[CL], 252.0f);
    // Hands of unequal size are not solved; the attempts are used up.
    GameState short_hand = g;
    short_hand.hands[3] &= short_hand.hands[3] - 1;
    EXPECT_EQ(dd_bid_trials(table, short_hand, 0, suits, 2, rng).solves, 0u);
}

TEST(DoubleDummyBidder, Decisions) {
    // Coinched auctions pass at once; a coinche comes from the hand alone.
    EXPECT_EQ(double_dummy_bid(bidding(3, {bid(8, HE), COINCHE}, EXAMPLE)), PASS);
    EXPECT_EQ(double_dummy_bid(bidding(3, {PASS, bid(8, HE)}, "JH 9H 7S 8S 7D 8D 7C 8C")), COINCHE);
    // Nothing worth a trial: no candidate suit.
    EXPECT_EQ(double_dummy_bid(bidding(3, {}, "7S 8S 7H 8H 7D 8D 7C 8C")), PASS);
    // A hand that takes every trick in clubs from any seat opens 120 clubs.
    GameState g = GameState::from_hands(3, {suit_mask(CL), suit_mask(SP), suit_mask(HE), suit_mask(DI)});
    EXPECT_EQ(double_dummy_bid(g), bid(12, CL));
    // Partner's 80 clubs raised to 130 with the same hand.
    g = GameState::from_hands(3, {suit_mask(SP), suit_mask(HE), suit_mask(CL), suit_mask(DI)});
    g.step(bid(8, CL));
    g.step(PASS);
    EXPECT_EQ(double_dummy_bid(g), bid(13, CL));
    // Partner holding the bid, the double-dummy bidder raises up to 120 and
    // passes only above it: South's eight clubs raise North's 120 clubs to
    // 130 (every trial takes all eight tricks), and pass over 130.
    for (int level : {12, 13}) {
        g = GameState::from_hands(3, {suit_mask(SP), suit_mask(HE), suit_mask(CL), suit_mask(DI)});
        g.step(bid(level, CL));
        g.step(PASS);
        EXPECT_EQ(double_dummy_bid(g), level == 12 ? bid(13, CL) : PASS) << level;
    }
}
