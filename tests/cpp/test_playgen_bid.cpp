// The playgen bid strategy: the rule bidder without a context or a bid
// head, the greedy and sampled choices among the legal bids of the model's
// logits, the version-3 refusal at the start of a deal; the rollout's
// playgen world sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "agent/playgen_bid.hpp"
#include "agent/world_setup.hpp"
#include "engine/bidding.hpp"
#include "nn_reference.hpp"
#include "platform/fatal.hpp"
#include "playgen_test_util.hpp"
#include "test_util.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::Fatal;
using duvrel::search::AgentError;
using duvrel::search::Decision;
namespace bid = duvrel::bid;

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

std::shared_ptr<const duvrel::playgen::PlaygenModel> bid_model(const std::array<float, 43>& b,
                                                              int version = 2) {
    return pgtest::bias_only_model(version, 8, 1, 2, {}, b);
}

// A deal whose auction has reached its second speaker after an opening bid
// of 80 spades, so that pass, higher bids and coinche are legal and lower
// bids are not; fed to the bidder.
struct Auction {
    testutil::Deal deal;
    explicit Auction(BidStrategy& b, std::uint64_t seed = 2)
        : deal([&] {
              duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
              return GameState::random_deal(0, rng);
          }()) {
        b.init_deal(deal.g);
        b.observe(deal.g, deal.g.current_player, 1);
        deal.act(1);
    }
    AgentResult<Decision> act(BidStrategy& b) { return b.act(deal.g, deal.ctx); }
};

} // namespace

TEST(PlaygenBidder, FallsBackToTheRuleBidderWithoutLogits) {
    std::array<float, 43> b{};
    b[20] = 5.0f;
    // No deal started yet: no context.
    PlaygenBidder fresh(bid_model(b), 1, 0.0f, 1);
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(3);
    testutil::Deal deal(GameState::random_deal(0, rng));
    const auto d = fresh.act(deal.g, deal.ctx);
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->source, "playgen_bid_fallback");
    EXPECT_EQ(d->action, bid::bid_with_strategy(bid::BidStrategyKind::ImprovedV2, deal.g));
    EXPECT_TRUE(d->candidates.empty());

    // A version-1 model has no bid head.
    PlaygenBidder headless(pgtest::bias_only_model(1, 8, 1, 2, {}), 1, 0.0f, 1);
    Auction a(headless);
    const auto h = a.act(headless);
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->source, "playgen_bid_fallback");
    EXPECT_EQ(h->action, bid::bid_with_strategy(bid::BidStrategyKind::ImprovedV2, a.deal.g));
    ASSERT_TRUE(headless.context());
    EXPECT_EQ(headless.context()->raw_auction().size(), 1u); // the opening bid was observed
}

TEST(PlaygenBidder, GreedyChoiceAmongTheLegalBids) {
    struct Case {
        std::map<int, float> logits; // the others are -1
        std::uint8_t want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{{9, 3.0f}}, 9},
        {{{1, 9.0f}, {9, 3.0f}}, 9},             // 80 spades is below the contract
        {{{41, 2.0f}, {9, 3.0f}}, 9},
        {{{41, 4.0f}, {9, 3.0f}}, 41},           // coinche of the opponents' bid
        {{{42, 9.0f}, {0, 0.5f}}, 0},            // surcoinche is not legal
        {{{13, 2.0f}, {6, 2.0f}}, 6},            // ties: the lowest code
        {{{5, nan}, {7, 0.0f}}, 7},              // NaN never wins
    };
    for (const Case& c : cases) {
        std::array<float, 43> b;
        b.fill(-1.0f);
        for (const auto& [i, v] : c.logits) b[i] = v;
        PlaygenBidder p(bid_model(b), 1, 0.0f, 1);
        Auction a(p);
        const auto d = a.act(p);
        ASSERT_TRUE(d);
        EXPECT_STREQ(d->source, "playgen_bid");
        EXPECT_EQ(d->action, c.want);
    }
    // No legal logit above -infinity: pass.
    std::array<float, 43> none;
    none.fill(NEG_INF);
    none[3] = nan;
    none[1] = 7.0f; // not legal
    PlaygenBidder p(bid_model(none), 1, 0.0f, 1);
    Auction a(p);
    EXPECT_EQ(a.act(p)->action, 0);
    EXPECT_STREQ(a.act(p)->source, "playgen_bid");
}

TEST(PlaygenBidder, SamplesAtItsTemperatureWithItsOwnGenerator) {
    std::array<float, 43> b;
    b.fill(-1.0f);
    b[9] = 0.5f;
    b[10] = 0.2f;
    b[41] = 0.4f;
    b[1] = 50.0f; // illegal: no weight
    const float t = 0.6f;
    PlaygenBidder p(bid_model(b), 1, t, 77);
    Auction a(p);
    const std::uint64_t legal = legal_actions(a.deal.g);
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(77);
    std::map<std::uint8_t, int> seen;
    for (int k = 0; k < 40; ++k) {
        const auto d = a.act(p);
        ASSERT_TRUE(d);
        // The bias-only model's logits are its biases.
        float m = NEG_INF;
        for (int i = 0; i < 43; ++i)
            if ((legal >> i) & 1) m = std::max(m, b[i]);
        std::array<float, 43> w{};
        float total = 0.0f;
        for (int i = 0; i < 43; ++i)
            if ((legal >> i) & 1) total += (w[i] = std::exp((b[i] - m) / t));
        float r = total * duvrel::platform::uniform_float(rng);
        int want = 63 - std::countl_zero(legal);
        for (int i = 0; i < 43; ++i) {
            if (w[i] == 0.0f) continue;
            if ((r -= w[i]) <= 0.0f) {
                want = i;
                break;
            }
        }
        EXPECT_EQ(d->action, want);
        EXPECT_TRUE((legal >> d->action) & 1);
        ++seen[d->action];
    }
    EXPECT_GE(seen.size(), 3u);
}

TEST(PlaygenBidder, VersionThreeIsRefusedWhenADealStarts) {
    PlaygenBidder p(bid_model({}, 3), 1, 0.0f, 1); // built without complaint
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(1);
    const GameState g = GameState::random_deal(0, rng);
    try {
        p.init_deal(g);
        ADD_FAILURE() << "a version-3 model was accepted";
    } catch (const Fatal& e) {
        EXPECT_EQ(std::string(e.what()).rfind("playgen v3 (DUVRPG03) ne peut pas", 0), 0u) << e.what();
    }
}

TEST(BidWorlds, PlaygenContextOverTheModel) {
    // worlds.model through the playgen cache: its error, then a context over
    // the model; a version-3 model is refused when the context is built.
    WorldsSpec w;
    w.source = WorldSourceKind::LocalPlaygen;
    w.model = nnref::temp_path("bid_worlds_missing.bin");
    const auto missing = build_bid_worlds(w, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, AgentError::Kind::Model);
    EXPECT_EQ(missing.error().message, *w.model + ": No such file or directory (os error 2)");

    const auto file = [](const std::string& name, int version) {
        const std::vector<float> zeros(pgtest::float_count(version, 8, 1));
        return nnref::write_raw(name, pgtest::model_bytes(version, 8, 1, 2, zeros));
    };
    w.model = file("bid_worlds_v2.bin", 2);
    auto worlds = build_bid_worlds(w, std::nullopt);
    ASSERT_TRUE(worlds) << worlds.error().message;
    ASSERT_NE(worlds->playgen(), nullptr);
    EXPECT_FALSE(worlds->uniform());
    const std::string v2 = *w.model;
    w.model = file("bid_worlds_v3.bin", 3);
    EXPECT_THROW(build_bid_worlds(w, std::nullopt), Fatal);
    for (const auto& path : {v2, *w.model}) std::remove(path.c_str());
}
