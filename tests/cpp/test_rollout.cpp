#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "engine/scoring.hpp"
#include "rule_player/heuristic.hpp"
#include "rules_test_util.hpp"
#include "search/rollout.hpp"
#include "test_util.hpp"

using namespace duvrel::search;
using namespace rules_test;
using duvrel::platform::Rng;

namespace {

int ref_points(Card c, Suit trump) { return card_points(c, trump); }

// The auxiliaries by their definition, card by card.
Card ref_lowest(CardMask m, Suit trump) {
    Card best = 32;
    for (Card c : duvrel::engine::cards(m))
        if (best == 32 || ref_points(c, trump) < ref_points(best, trump)) best = c;
    return best;
}
Card ref_highest(CardMask m, Suit trump) {
    Card best = 32;
    for (Card c : duvrel::engine::cards(m))
        if (best == 32 || ref_points(c, trump) >= ref_points(best, trump)) best = c;
    return best;
}
Card ref_trump(CardMask m, Suit trump, bool strongest) {
    Card best = 32;
    for (Card c : duvrel::engine::cards(m & suit_mask(trump))) {
        const int k = TRUMP_STRENGTH[rank_of(c)];
        if (best == 32 || (strongest ? k > TRUMP_STRENGTH[rank_of(best)]
                                     : k < TRUMP_STRENGTH[rank_of(best)]))
            best = c;
    }
    return best;
}

} // namespace

TEST(CardPolicyAux, PointAndStrengthPicksMatchTheirDefinitions) {
    Rng rng = Rng::from_seed(3);
    for (int i = 0; i < 20000; ++i) {
        // Sparse and dense masks alike.
        CardMask m = rng.next_u32();
        if (i & 1) m &= rng.next_u32();
        if (i & 2) m &= rng.next_u32();
        if (i % 97 == 0) m = 0;
        const auto trump = static_cast<Suit>(i & 3);
        ASSERT_EQ(lowest_point_card(m, trump), ref_lowest(m, trump)) << std::hex << m;
        ASSERT_EQ(highest_point_card(m, trump), ref_highest(m, trump)) << std::hex << m;
        ASSERT_EQ(weakest_trump(m, trump), ref_trump(m, trump, false)) << std::hex << m;
        ASSERT_EQ(strongest_trump(m, trump), ref_trump(m, trump, true)) << std::hex << m;
    }
    // Ties: the lower index for the fewest, the higher for the most points.
    EXPECT_EQ(lowest_point_card(cards("9H 7D 8S"), CL), card("8S"));
    EXPECT_EQ(highest_point_card(cards("9H 7D 8S"), CL), card("7D"));
    EXPECT_EQ(lowest_point_card(cards("7C 8C QC"), CL), card("7C"));
    EXPECT_EQ(highest_point_card(cards("9C AS AH"), CL), card("9C")); // 14 beats 11
}

TEST(CardPolicyAux, CardIsSafe) {
    // North's cards against East and West; South, the partner, holds the
    // ace of trumps and is never looked at.
    const GameState g =
        playing({"AS KS 7H 10D JC 8C", "QS 9H", "JS 10H AC", "7D 8H"}, CL, 0, 0);
    struct Case {
        const char* card;
        bool safe;
    };
    for (const Case& k : {Case{"AS", true}, Case{"KS", true}, Case{"7H", false},
                          Case{"10D", true}, Case{"JC", true}, Case{"8C", true}})
        EXPECT_EQ(card_is_safe(g, 0, card(k.card)), k.safe) << k.card;
    // A void opponent with a trump beats any side card.
    const GameState v = playing({"10D 9D", "QS 7C", "JS", "7D 8H"}, CL, 0, 0);
    EXPECT_FALSE(card_is_safe(v, 0, card("10D")));
    EXPECT_THROW(card_is_safe(v, 4, card("10D")), duvrel::Fatal);
    EXPECT_THROW(card_is_safe(v, 0, 32), duvrel::Fatal);
}

TEST(CardPolicyAux, PartnerCanBeBeaten) {
    // North (South's partner) leads, East follows, South is third: West is
    // the only seat still to play.
    struct Case {
        const char* west;
        std::initializer_list<const char*> trick;
        bool beaten;
    };
    const Case cases[] = {
        {"AS 7D", {"KS", "8S"}, true},   // a higher card of the led suit
        {"7S 7D", {"KS", "8S"}, false},  // only a lower one
        {"7D 8D", {"KS", "8S"}, false},  // void, no trump
        {"7C 8D", {"KS", "8S"}, true},   // void, ruffs
        {"AS 7D", {"KS", "7C"}, false},  // a trump lies on the trick already
        {"JC 7D", {"9C", "7C"}, true},   // partner's trump, a stronger one
        {"AC 7D", {"9C", "7C"}, false},  // the ace of trumps is below the 9
    };
    for (const Case& k : cases) {
        const std::string north = std::string(*k.trick.begin()) + " 9H";
        const std::string east = std::string(*(k.trick.begin() + 1)) + " 10H";
        const GameState g = playing({north, east, "QS QD", k.west}, CL, 0, 0, k.trick);
        EXPECT_EQ(partner_can_be_beaten(g), k.beaten) << k.west;
    }
    // Fourth to play: nobody left.
    const GameState g = playing({"KS 9H", "QS 10H", "8S QD", "AS 7D"}, CL, 0, 1, {"QS", "8S", "AS"});
    EXPECT_FALSE(partner_can_be_beaten(g));
}

TEST(HeuristicCard, FollowingAndLeadingRules) {
    const CardCase cases[] = {
        // West leads KH, North (partner) wins with the ace, East follows;
        // South fourth: nobody can beat the partner, the most points.
        {"fourth, partner wins: most points",
         playing({"AH 7S", "8H 7D", "10H JH 7H 8S", "KH 9S"}, CL, 0, 3, {"KH", "AH", "8H"}), "10H"},
        {"fourth, partner wins: ties to the higher card",
         playing({"AH 7S", "8H 7D", "9H 7H 8S", "KH 9S"}, CL, 0, 3, {"KH", "AH", "8H"}), "9H"},
        // North leads QH, East ruffs: South keeps the 8, not the ace above the queen.
        {"led suit ruffed: fewest points of the suit",
         playing({"QH 7S", "7C 8S", "8H AH 9S", "9D 10D"}, CL, 0, 0, {"QH", "7C"}), "8H"},
        {"led suit not ruffed: lowest card above the table",
         playing({"QH 7S", "KH 8S", "8H AH 9S", "9D 10D"}, CL, 0, 0, {"QH", "KH"}), "AH"},
        // East's jack of trumps cannot be beaten, no trump is obliged: South
        // throws its weakest trump all the same.
        {"void, opponent wins: weakest trump",
         playing({"7H 7S", "JC 8S", "8C QC AS 10D", "9D KD"}, CL, 0, 0, {"7H", "JC"}), "8C"},
        // Leading with trumps only, none safe against East's jack.
        {"only trumps, none safe: the 7",
         playing({"7C 8C QC", "JC 8S 9S", "7S AS AH", "8D 9D 10D"}, CL, 0, 0), "7C"},
        // The declarer's master trump is led while an opponent holds trumps.
        {"declarer, safe top trump",
         playing({"JC 8C 7H", "9C 8S 9S", "7S AS AH", "8D 9D 10D"}, CL, 0, 0), "JC"},
        // Defence: every side top card is beaten, no spade held: the
        // cheapest card of the shortest suit the mover holds.
        {"defence, nothing safe: shortest held side suit",
         playing({"KH QH 8D 7C", "AH AD 8S 9S", "7S AS 10H", "10D 9D"}, CL, 1, 0), "8D"},
        {"defence, a safe side top card",
         playing({"AH QH 8D 7C", "KH 9D 8S 9S", "7S AS 10H", "10D JD"}, CL, 1, 0), "AH"},
    };
    for (const auto& k : cases) EXPECT_EQ(heuristic_card(k.g), card(k.expected)) << k.name;
}

TEST(HeuristicCard, NoLegalCardOrBadSeatIsFatal) {
    GameState g = playing({"", "7H", "8H", "9H"}, CL, 0, 0);
    EXPECT_THROW(heuristic_card(g), duvrel::Fatal);
    g = playing({"7S", "7H", "8H", "9H"}, CL, 0, 0);
    g.current_player = 4;
    EXPECT_THROW(heuristic_card(g), duvrel::Fatal);
    EXPECT_THROW(partner_can_be_beaten(g), duvrel::Fatal);
}

TEST(HeuristicPlayer, DecisionOfTheCardPolicy) {
    const GameState g = playing({"JC 8C 7H", "9C 8S 9S", "7S AS AH", "8D 9D 10D"}, CL, 0, 0);
    HeuristicPlayer p;
    const auto d = p.act(g, DealContext{});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->action, card("JC"));
    EXPECT_STREQ(d->source, "heuristic");
    EXPECT_TRUE(d->candidates.empty());
    EXPECT_EQ(d->determinizations, 0u);
    EXPECT_EQ(d->elapsed_ms, 0.0);
}

TEST(Rollout, FinishedAndPassedOutPositions) {
    Rng rng = Rng::from_seed(1);
    GameState g = GameState::random_deal(0, rng);
    GameState passed = g;
    for (int i = 0; i < 4; ++i) passed.step(PASS);
    for (auto policy : {RolloutPolicy::Random, RolloutPolicy::RuleBids, RolloutPolicy::Heuristic,
                        RolloutPolicy::Maxi}) {
        GameState p = passed;
        EXPECT_EQ(policy_rollout(p, policy, rng), (std::array<float, 2>{0.0f, 0.0f}));
    }
    GameState p = passed;
    EXPECT_EQ(random_rollout(p, rng), (std::array<float, 2>{0.0f, 0.0f}));

    // A played-out deal: its own score, and no draw from the generator.
    g.step(bid(10, HE));
    for (int i = 0; i < 3; ++i) g.step(PASS);
    while (g.phase == Phase::Playing) g.step(heuristic_card(g));
    const auto score = final_deal_score(g);
    Rng a = Rng::from_seed(9), b = Rng::from_seed(9);
    GameState done = g;
    EXPECT_EQ(random_rollout(done, a),
              (std::array<float, 2>{float(score[0]), float(score[1])}));
    EXPECT_EQ(a.next_u32(), b.next_u32());
}

// Every policy plays only legal actions and every deal ends; the same seed
// gives the same playout; random rollouts of a fresh deal bid and play.
TEST(Rollout, PoliciesPlayLegallyToTheEnd) {
    const int deals = 40 * testutil::scale();
    int contracts = 0;
    for (int d = 0; d < deals; ++d) {
        for (auto policy : {RolloutPolicy::Random, RolloutPolicy::RuleBids,
                            RolloutPolicy::Heuristic, RolloutPolicy::Maxi}) {
            Rng rng = Rng::from_seed(1000 + d);
            GameState g = GameState::random_deal(static_cast<Seat>(d & 3), rng);
            int steps = 0;
            while (g.phase != Phase::Done) {
                const std::uint64_t legal = legal_actions(g);
                const std::uint8_t a = policy_action(g, policy, rng);
                ASSERT_TRUE((legal >> a) & 1) << "policy " << int(policy) << " deal " << d;
                if (g.phase == Phase::Playing) {
                    ASSERT_TRUE(g.hands[g.current_player] & bit(a));
                }
                g.step(a);
                ASSERT_LT(++steps, 400);
            }
            Rng again = Rng::from_seed(1000 + d);
            GameState h = GameState::random_deal(static_cast<Seat>(d & 3), again);
            EXPECT_EQ(policy_rollout(h, policy, again), rollout_score(g));
            contracts += g.contract.value != 0;
        }
    }
    EXPECT_GT(contracts, deals); // the rule bidders do reach contracts
}
