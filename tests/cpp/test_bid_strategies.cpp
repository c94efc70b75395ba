// The rule and network bid strategies: the rule bidders' bids; the network
// bidder's scores (value, level penalty, score bias), its greedy choice by
// the floats' total order with the later action winning ties, its sampled
// choice, the canonical suit order, widths without a layout, and networks
// too narrow for the observation refused when built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "agent/bid.hpp"
#include "bid/bid_obs.hpp"
#include "bid/nn_bid.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "nn_reference.hpp"
#include "test_util.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::search::AgentError;
using duvrel::search::Decision;
namespace bid = duvrel::bid;

namespace {

// Auction positions of seeded deals, each with the history a bot keeps.
std::vector<testutil::Deal> auctions(int deals, std::uint64_t seed) {
    // Every bidding position of each deal is kept, in order. So front() is the opening of the
    // first deal, with no bid made yet, and back() is the last decision of the last deal; tests
    // below depend on both.
    std::vector<testutil::Deal> out;
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
    for (int d = 0; d < deals; ++d) {
        testutil::Deal deal(GameState::random_deal(static_cast<Seat>(d & 3), rng));
        // The two draws sit in a braced list, which C++ evaluates left to right, so a seed gives
        // the same scores for the same sides each time. They range from 0 to 2499, on both sides
        // of the 1600 at which the score bias can begin.
        deal.ctx.match_scores = {static_cast<std::int32_t>(duvrel::platform::below(rng, 2500)),
                                 static_cast<std::int32_t>(duvrel::platform::below(rng, 2500))};
        while (deal.g.phase == Phase::Bidding) {
            // The copy is taken before the action, so the stored position is one where a bid is
            // still due.
            out.push_back(deal);
            deal.act(bid::bid_with_strategy(BidStrategyKind::ImprovedV2, deal.g));
        }
    }
    return out;
}

SharedBidWeights random_weights(std::uint32_t d, std::uint32_t h, std::uint32_t layers, bool dueling,
                                std::uint64_t seed) {
    return {nnref::random_floats(nnref::bid_count(d, h, layers, dueling), seed, 0.3f),
            {d, h, layers, dueling}};
}

// A plain 2-layer network of width d whose values are `q` whatever it reads.
SharedBidWeights constant_weights(std::uint32_t d, const std::array<float, 43>& q) {
    SharedBidWeights w{std::vector<float>(nnref::bid_count(d, 4, 2, false), 0.0f), {d, 4, 2, false}};
    // In this layout the last 43 floats are the output biases, one per action. All other weights
    // are 0, so the hidden layers add nothing and the outputs are exactly `q`. This needs the
    // plain network, hence dueling is false.
    std::copy(q.begin(), q.end(), w.floats.end() - 43);
    return w;
}

std::unique_ptr<BidNnBidder> bidder(const SharedBidWeights& w, BidNnSettings s = {},
                                    std::uint64_t seed = 1) {
    auto b = BidNnBidder::create(w, "net.bin", s, seed);
    // Recorded without stopping, as a function returning a value cannot use ASSERT. The null
    // pointer returned below goes with a failure already reported.
    EXPECT_TRUE(b) << b.error().message;
    return b ? std::move(*b) : nullptr;
}

float score_of(const Decision& d, std::uint8_t a) {
    for (const auto& [action, s] : d.candidates)
        if (action == a) return s;
    ADD_FAILURE() << "no candidate " << int(a);
    // NaN equals nothing, itself included, so an EXPECT_EQ on a missing candidate fails as well.
    return NAN;
}

} // namespace

TEST(RuleBidder, BidsAsTheRuleBidder) {
    const auto ps = auctions(20, 3);
    // Runs through the six strategy kinds by number. The bidder must add nothing to the rule's
    // bid: no scored candidates, since a rule gives none, and no worlds.
    for (int k = 0; k <= 5; ++k) {
        RuleBidder b(static_cast<BidStrategyKind>(k));
        for (const auto& p : ps) {
            const auto d = b.act(p.g, p.ctx);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->action, bid::bid_with_strategy(static_cast<BidStrategyKind>(k), p.g));
            EXPECT_STREQ(d->source, "bid_rule");
            EXPECT_TRUE(d->candidates.empty());
            EXPECT_EQ(d->worlds, duvrel::search::WorldCounts{});
        }
    }
}

TEST(BidStrategies, RefuseToBidOutsideTheAuction) {
    // The last position of an auction is taken so that one more pass ends it; the assertion below
    // confirms that it did.
    testutil::Deal deal = auctions(1, 4).back();
    deal.act(PASS);
    ASSERT_NE(deal.g.phase, Phase::Bidding);
    RuleBidder rule(BidStrategyKind::ImprovedV2);
    auto nn = bidder(random_weights(108, 8, 2, false, 1));
    // Both bidders are asked at each state from the end of the auction to the end of the deal. The
    // exit test comes after the checks, so the finished deal is covered too, where the message
    // changes.
    while (true) {
        // The list type is spelled out because the two pointers have different types and only
        // their common base lets them share a list.
        for (BidStrategy* b : std::initializer_list<BidStrategy*>{&rule, nn.get()}) {
            const auto d = b->act(deal.g, deal.ctx);
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().kind, AgentError::Kind::Unsupported);
            EXPECT_EQ(d.error().message, deal.g.phase == Phase::Done
                                             ? "no legal action: the deal is over"
                                             : "no bid to make during the play");
        }
        if (deal.g.phase == Phase::Done) break;
        // A passed-out deal ends at once; otherwise play the deal out.
        deal.act(lowest_card(legal_moves(deal.g)));
    }
}

TEST(BidNnBidder, ScoresAreTheNetworksValuesPenalisedAndBiased) {
    for (const std::uint32_t d : {108u, 113u, 200u}) {
        // The width also serves as the seed, and only the 113-input network is dueling, so both
        // network shapes are covered.
        const SharedBidWeights w = random_weights(d, 8, 3, d == 113, d);
        for (const float penalty : {0.0f, 0.7f}) {
            // The bias is switched on for all three widths, though the reference adds it only at
            // 108. The wider networks thus show that the setting is ignored there.
            const BidNnSettings s{penalty, 0.0f, true, false};
            auto b = bidder(w, s);
            for (const auto& p : auctions(6, d)) {
                const auto got = b->act(p.g, p.ctx);
                ASSERT_TRUE(got);
                // The reference: the observation of the width (the base layout
                // and zeros for a width without one) through the float model.
                std::vector<float> obs(std::max<std::size_t>(d, 108), 0.0f);
                // Scores are stored by side, the low bit of the seat; flipping that bit gives the
                // opponents' side.
                const unsigned me = p.g.current_player & 1;
                const auto my = p.ctx.match_scores[me], opp = p.ctx.match_scores[me ^ 1];
                bid::encode_bid_obs_for_dim(obs, p.g, p.ctx.bid_history, my, opp, d);
                const auto q = nnref::bid_forward(w.floats, d, 8, 3, d == 113, obs.data());
                std::vector<std::pair<std::uint8_t, float>> want;
                const std::uint64_t legal = legal_actions(p.g);
                for (std::uint8_t a = 0; a < 43; ++a) {
                    if (!((legal >> a) & 1)) continue;
                    // Penalty first, then bias: the results are compared bit for bit, and another
                    // order of float operations could round differently.
                    float score = q[a] - bid_penalty(a, penalty);
                    if (d == 108) score = score + score_bias(a, my, opp);
                    want.emplace_back(a, score);
                }
                // Actions were added in ascending order and the sort is stable, so equal scores
                // list the lower action first.
                std::stable_sort(want.begin(), want.end(),
                                 [](auto& x, auto& y) { return x.second > y.second; });
                ASSERT_EQ(got->candidates.size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i) {
                    EXPECT_EQ(got->candidates[i].first, want[i].first);
                    EXPECT_EQ(nnref::bits(got->candidates[i].second), nnref::bits(want[i].second));
                }
                EXPECT_EQ(got->action, want.front().first);
                EXPECT_STREQ(got->source, "bid_nn");
            }
        }
    }
}

TEST(BidNnBidder, EqualBestScoresGoToTheLaterAction) {
    std::array<float, 43> q{};
    q.fill(-1.0f);
    q[5] = 2.0f;
    q[9] = 2.0f;
    auto b = bidder(constant_weights(108, q));
    const testutil::Deal opening = auctions(1, 7).front();
    const auto d = b->act(opening.g, opening.ctx);
    ASSERT_TRUE(d);
    // The two orders differ on a tie: the candidate list puts 5 before 9, while the choice takes
    // 9. The action is therefore not always the first candidate.
    EXPECT_EQ(d->action, 9);
    EXPECT_EQ(d->candidates[0].first, 5);
    EXPECT_EQ(d->candidates[1].first, 9);
    // By the total order a NaN is above every number.
    q[20] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(bidder(constant_weights(108, q))->act(opening.g, opening.ctx)->action, 20);
}

TEST(BidNnBidder, PenaltyAndScoreBias) {
    // With all values at 0, a candidate's score is the penalty or bias alone and can be read off
    // directly.
    std::array<float, 43> q{};
    const testutil::Deal opening = auctions(1, 8).front();
    // Bid 40 must be open, as the checks below look up high bids and `score_of` fails for one that
    // is not a legal candidate.
    ASSERT_TRUE((legal_actions(opening.g) >> 40) & 1);
    auto penalised = bidder(constant_weights(108, q), {1.0f, 0.0f, false, false})->act(opening.g, opening.ctx);
    ASSERT_TRUE(penalised);
    // With a weight of 1, bid 5, one level up, costs 0.125 and bid 36, eight levels up, costs 8 x
    // 0.125 = 1. Bid 37 leaves that line and costs 2.5. Pass and the 80 bids cost nothing.
    EXPECT_EQ(score_of(*penalised, 36), -1.0f);
    EXPECT_EQ(score_of(*penalised, 37), -2.5f);
    EXPECT_EQ(score_of(*penalised, 1), 0.0f);
    EXPECT_EQ(score_of(*penalised, 5), -0.125f);
    EXPECT_EQ(score_of(*penalised, 0), 0.0f);
    EXPECT_EQ(penalised->action, 4); // the last of pass and the 80 bids, all at 0
    // Sampling applies no penalty.
    auto sampled = bidder(constant_weights(108, q), {1.0f, 0.5f, false, false})->act(opening.g, opening.ctx);
    for (const auto& [a, s] : sampled->candidates) EXPECT_EQ(s, 0.0f) << int(a);

    // The bias of the 108-input networks only.
    testutil::Deal ahead = opening;
    const unsigned me = ahead.g.current_player & 1;
    // The bidder's side leads by 350, which brings in the bias for a side well ahead.
    ahead.ctx.match_scores[me] = 1800;
    ahead.ctx.match_scores[me ^ 1] = 1450;
    auto biased = bidder(constant_weights(108, q), {0.0f, 0.0f, true, false})->act(ahead.g, ahead.ctx);
    // The bias grows with the points above 120: 160 gives -0.08 x 40 / 40, and 130 gives -0.08 x
    // 10 / 40 = -0.02. The suit plays no part, so 33 and 36 agree. Bid 38 takes a flat -0.15
    // instead.
    EXPECT_EQ(score_of(*biased, 33), -0.08f * 40.0f / 40.0f);
    EXPECT_EQ(score_of(*biased, 36), score_of(*biased, 33));
    EXPECT_EQ(score_of(*biased, 38), -0.15f);
    EXPECT_EQ(score_of(*biased, 21), -0.08f * 10.0f / 40.0f); // 130
    EXPECT_EQ(score_of(*biased, 20), 0.0f);                   // 120
    auto wide = bidder(constant_weights(113, q), {0.0f, 0.0f, true, false})->act(ahead.g, ahead.ctx);
    for (const auto& [a, s] : wide->candidates) EXPECT_EQ(s, 0.0f) << int(a);
}

TEST(BidNnBidder, ScoreBiasTable) {
    struct Case {
        std::uint8_t a;
        std::int32_t my, opp;
        float want;
    };
    // The rows follow four situations. Below 1600 on both sides nothing is added. Well ahead, as
    // at 1700 to 1400, bids above 120 lose up to 0.08 and bid 37 loses 0.15. Well behind, as at
    // 1300 to 1700, pass loses 0.1, bid 12 (100) loses 0.04, and bids above 110 gain: 17 is 120,
    // so 0.08 x 10 / 50 = 0.016. When close, as at 1650 to 1500, the penalties of the leading side
    // are roughly halved.
    const Case cases[] = {
        {36, 1500, 1550, 0.0f},  {37, 1599, 0, 0.0f}, // both below 1600
        {36, 1800, 1450, -0.08f * 40.0f / 40.0f}, {25, 1700, 1400, -0.08f * 20.0f / 40.0f},
        {37, 1700, 1400, -0.15f}, {0, 1700, 1400, 0.0f}, {41, 1900, 0, 0.0f},
        {0, 1300, 1700, -0.1f},   {12, 1300, 1700, -0.04f}, {13, 1300, 1700, 0.0f},
        {17, 1300, 1700, 0.08f * 10.0f / 50.0f}, {36, 1300, 1700, 0.08f * 50.0f / 50.0f},
        {40, 1300, 1700, 0.0f},   {42, 1300, 1700, 0.0f},
        {36, 1700, 1450, 0.0f},   {36, 1650, 1300, 0.0f}, // |my - opp| > 200, neither rule
        {36, 1650, 1500, -0.04f * 40.0f / 40.0f}, {29, 1600, 1600, -0.04f * 30.0f / 40.0f},
        {37, 1600, 1600, -0.08f}, {12, 1600, 1600, 0.0f},
        // Extreme match scores subtract without overflow.
        {36, INT32_MAX, INT32_MIN, -0.08f * 40.0f / 40.0f}, {0, INT32_MIN, INT32_MAX, -0.1f},
    };
    // Comparing bits also tells 0.0 from -0.0, so a row without bias must return a positive zero.
    for (const Case& c : cases)
        EXPECT_EQ(nnref::bits(score_bias(c.a, c.my, c.opp)), nnref::bits(c.want))
            << int(c.a) << " " << c.my << " " << c.opp;
}

TEST(BidNnBidder, SamplesBySoftmaxWithItsOwnGenerator) {
    const SharedBidWeights w = random_weights(110, 8, 2, false, 31);
    const BidNnSettings s{0.3f, 0.7f, false, false};
    auto b = bidder(w, s, 1234);
    // A twin of the bidder's generator. It stays in step only if each decision draws exactly one
    // float, so an extra draw would upset the later positions.
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(1234);
    std::map<std::uint8_t, int> seen;
    for (const auto& p : auctions(10, 12)) {
        const auto got = b->act(p.g, p.ctx);
        ASSERT_TRUE(got);
        // Unsorted candidates in mask order are the network's bare values.
        auto in_order = got->candidates;
        // Sorting the pairs orders them by action, the order in which the draw walks through them.
        // The 0.3 penalty is absent from these scores, because sampling does not apply it.
        std::sort(in_order.begin(), in_order.end());
        float m = -INFINITY;
        // Subtracting the largest score gives the best action a weight of exactly 1 and the others
        // less, so the exponential cannot overflow.
        for (const auto& c : in_order) m = std::max(m, c.second);
        float total = 0.0f;
        std::vector<float> wts;
        for (const auto& c : in_order) total += wts.emplace_back(std::exp((c.second - m) / 0.7f));
        float r = total * duvrel::platform::uniform_float(rng);
        // The last action is the answer if rounding leaves r just above 0 after all weights are
        // taken off.
        std::uint8_t want = in_order.back().first;
        // Weights are subtracted until r reaches 0 or less. With weights 1 and 0.5 and a draw of
        // 0.8, r starts at 1.2, is 0.2 after the first and -0.3 after the second, so the second
        // action is chosen.
        for (std::size_t k = 0; k < in_order.size(); ++k)
            if ((r -= wts[k]) <= 0.0f) {
                want = in_order[k].first;
                break;
            }
        EXPECT_EQ(got->action, want);
        ++seen[got->action];
    }
    EXPECT_GT(seen.size(), 1u); // the draw does not always take the best
}

TEST(BidNnBidder, CanonicalNetworkBidsInRealSuits) {
    for (const std::uint32_t d : {108u, 117u}) {
        const SharedBidWeights w = random_weights(d, 8, 2, false, 40 + d);
        auto b = bidder(w, {0.0f, 0.0f, false, true});
        // The same weights run through `nn_bid` directly with the canonical flag set, giving the
        // action and values the bidder should report.
        auto reference = bid_net_from(w);
        for (const auto& p : auctions(8, d)) {
            const auto got = b->act(p.g, p.ctx);
            ASSERT_TRUE(got);
            const auto want = bid::nn_bid(reference, true, p.g, p.ctx.bid_history, p.ctx.match_scores);
            EXPECT_EQ(got->action, want.best_action);
            // Copies are sorted by action, so the two lists are compared by content and not by the
            // order each side happens to use.
            auto a = got->candidates, c = want.q_values;
            std::sort(a.begin(), a.end());
            std::sort(c.begin(), c.end());
            EXPECT_EQ(a, c);
            // An action left in the canonical suit order could name a bid that is closed in the
            // real suits, which the legal mask would show.
            EXPECT_TRUE((legal_actions(p.g) >> got->action) & 1);
        }
    }
}

TEST(BidNnBidder, NetworksTooNarrowAreRefusedWhenBuilt) {
    // The float count fits each width, so the only thing wrong is that the network cannot take in
    // 108 floats. 107 is the widest that must be refused.
    for (const std::uint32_t d : {1u, 50u, 107u}) {
        const auto r = BidNnBidder::create(random_weights(d, 4, 2, false, d), "small.bin", {}, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AgentError::Kind::Model);
        EXPECT_EQ(r.error().message,
                  fmt::format("small.bin: a bid network of {} inputs and hidden width 4 cannot "
                              "read the 108-float bid observation",
                              d));
    }
    // A hidden width of 0 reads no file.
    const std::string path = nnref::write_floats(
        "bid_h0.bin", nnref::random_floats(nnref::bid_count(108, 256, 2, false), 2));
    // The file exists and holds a complete network of hidden width 256, so the error comes from
    // the width of 0 passed here and not from a missing file.
    const auto zero = load_bid_weights_cached(path, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, AgentError::Kind::Model);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the path and the reason, whatever follows.
    EXPECT_EQ(zero.error().message.rfind(path + ": cannot infer architecture", 0), 0u)
        << zero.error().message;
    std::remove(path.c_str());
}
