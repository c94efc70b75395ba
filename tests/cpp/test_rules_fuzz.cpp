// Seeded deals through every rule bidder, card policy and the rule player:
// every answer is legal, every auction ends, the dispatcher answers what the
// bidders answer, and the players that keep to public information answer the
// same whatever the hidden cards are.
#include <gtest/gtest.h>

#include <vector>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/bid_eval/improved.hpp"
#include "bid/bid_eval/smart.hpp"
#include "bid/bid_strategy.hpp"
#include "bid/maxi.hpp"
#include "dd/determinize.hpp"
#include "platform/fatal.hpp"
#include "rule_player/heuristic.hpp"
#include "rule_player/rule_player.hpp"
#include "test_util.hpp"

using namespace duvrel::engine;
using namespace duvrel::bid;
using duvrel::platform::below;
using duvrel::platform::Rng;

namespace {

using Bidder = BidAction (*)(const GameState&);
BidAction v2(const GameState& g) { return improved_v2_bid(g, V2_DEF_L1); }

// The deterministic bidders by kind 0..5.
constexpr Bidder BIDDERS[6] = {eval_helpers_bid, smart_bid, improved_bid, v2, improved_v3_bid, maxi_bid};

// Positions of seeded deals: auctions driven by a random bidder at each
// turn (now and then a random legal bid), then random legal play to the end.
std::vector<GameState> positions(int deals) {
    std::vector<GameState> out;
    for (int d = 0; d < deals; ++d) {
        Rng rng = Rng::from_seed(0x51 + d);
        GameState g = GameState::random_deal(static_cast<Seat>(d & 3), rng);
        while (g.phase != Phase::Done) {
            out.push_back(g);
            std::uint8_t a;
            if (g.phase == Phase::Bidding)
                a = below(rng, 5) == 0 ? testutil::random_action(legal_bid_mask(g), rng)
                                       : BIDDERS[below(rng, 6)](g);
            else
                a = testutil::random_action(legal_moves(g), rng);
            g.step(a);
        }
        out.push_back(g);
    }
    return out;
}

} // namespace

TEST(RuleFuzz, EveryAnswerIsLegal) {
    int play_codes = 0;
    for (const GameState& g : positions(10 * testutil::scale())) {
        const std::uint64_t legal = legal_actions(g);
        for (int k = 0; k < 6; ++k) {
            const BidAction a = BIDDERS[k](g);
            ASSERT_TRUE(a == PASS || ((legal >> a) & 1)) << "kind " << k;
            if (g.phase == Phase::Done) {
                ASSERT_EQ(a, PASS);
            }
            if (g.phase == Phase::Playing && a != PASS) ++play_codes;
            ASSERT_EQ(bid_with_strategy(static_cast<BidStrategyKind>(k), g), a);
        }
        if (g.phase != Phase::Playing) continue;
        const CardMask hand = g.hands[g.current_player];
        for (Card c : {duvrel::search::heuristic_card(g), maxi_play(g),
                       duvrel::rule_player::rule_play(g)}) {
            ASSERT_TRUE((legal >> c) & 1);
            ASSERT_TRUE(hand & bit(c));
        }
    }
    // During the play a bid code is tested against the legal cards.
    EXPECT_GT(play_codes, 0);
}

TEST(RuleFuzz, EveryAuctionEnds) {
    for (int d = 0; d < 20 * testutil::scale(); ++d) {
        Rng rng = Rng::from_seed(0x77 + d);
        const GameState start = GameState::random_deal(static_cast<Seat>(d & 3), rng);
        for (int k = 0; k < 6; ++k) {
            GameState g = start;
            int steps = 0;
            while (g.phase == Phase::Bidding) {
                g.step(BIDDERS[k](g));
                ASSERT_LT(++steps, 64) << "kind " << k;
            }
        }
    }
}

// The hidden cards dealt again among the other seats (hand sizes, shown
// voids and belote facts kept): the rule player and the bidders, which read
// only the mover's hand and what is public, answer the same.
TEST(RuleFuzz, HiddenCardsDoNotChangePublicInformationAnswers) {
    Rng rng = Rng::from_seed(5);
    int compared = 0;
    for (const GameState& g : positions(6 * testutil::scale())) {
        if (g.phase == Phase::Done) continue;
        for (int t = 0; t < 3; ++t) {
            const GameState w = duvrel::search::determinize_uniform(g, g.current_player, rng);
            if (duvrel::search::sample_failed(w)) continue; // voids and belote facts may clash
            for (int k = 0; k < 6; ++k) ASSERT_EQ(BIDDERS[k](w), BIDDERS[k](g)) << "kind " << k;
            if (g.phase == Phase::Playing) {
                ASSERT_EQ(duvrel::rule_player::rule_play(w), duvrel::rule_player::rule_play(g));
            }
            compared += w.hands != g.hands;
        }
    }
    EXPECT_GT(compared, 100);
}

TEST(BidDispatch, KindsAndWords) {
    struct Row {
        const char* word;
        BidStrategyKind kind;
    };
    for (const Row& r : {Row{"heuristic", BidStrategyKind::Heuristic}, Row{"smart", BidStrategyKind::Smart},
                         Row{"improved", BidStrategyKind::Improved},
                         Row{"improved_v2", BidStrategyKind::ImprovedV2},
                         Row{"improved_v3", BidStrategyKind::ImprovedV3}, Row{"maxi", BidStrategyKind::Maxi}})
        EXPECT_EQ(bid_strategy_kind(r.word), r.kind) << r.word;
    for (const char* w : {"double_dummy", "Improved_v2", "", "rule"})
        EXPECT_EQ(bid_strategy_kind(w), std::nullopt) << w;
    const GameState g = GameState::from_hands(0, {});
    EXPECT_THROW(bid_with_strategy(static_cast<BidStrategyKind>(7), g), duvrel::Fatal);
    GameState bad = g;
    bad.current_player = 4;
    for (int k = 0; k < 7; ++k)
        EXPECT_THROW(bid_with_strategy(static_cast<BidStrategyKind>(k), bad), duvrel::Fatal);
}
