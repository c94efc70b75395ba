// Whole deals from the auction: when there is nothing to generate, the
// attempts and their rows, the drop rules (the auction's length, the room
// left in the stream), and the facts every returned deal keeps.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "engine/bidding.hpp"
#include "counting_rng.hpp"
#include "playgen/auction_deals.hpp"
#include "playgen_test_util.hpp"
#include "test_util.hpp"

using namespace duvrel;
using namespace duvrel::playgen;
using engine::GameState;
using engine::Phase;
using testutil::Scripted;

namespace {

std::array<float, 32> rising_cards() {
    std::array<float, 32> b{};
    for (int i = 0; i < 32; ++i) b[i] = static_cast<float>(i);
    return b;
}

// Bid biases: `best` well above `second`, above every other code.
std::array<float, 43> bids_preferring(engine::BidAction best, engine::BidAction second) {
    std::array<float, 43> b{};
    b[best] = 4.0f;
    b[second] = 2.0f;
    return b;
}

// A bias-only model whose play usually survives: every seat prefers the
// highest card in index order, so the seats mostly follow suit. Its bidding
// opens 80 spades and then passes.
std::shared_ptr<const PlaygenModel> opening_model() {
    static const auto m = pgtest::bias_only_model(2, 8, 1, 2, rising_cards(),
                                                  bids_preferring(1, engine::PASS));
    return m;
}

GameState dealt(std::uint64_t seed) {
    auto rng = platform::Rng::from_seed(seed);
    return GameState::random_deal(static_cast<Seat>(seed & 3), rng);
}

void observe_step(PlaygenContext& ctx, GameState& g, engine::BidAction a) {
    ctx.observe(g, g.current_player, a);
    g.step(a);
}

void expect_whole(const Deal& d, CardMask observer_hand, Seat observer) {
    EXPECT_EQ(d[observer], observer_hand);
    CardMask all = 0;
    for (const CardMask h : d) {
        EXPECT_EQ(engine::popcount(h), 8);
        EXPECT_EQ(h & all, 0u) << "a card in two hands";
        all |= h;
    }
}

} // namespace

TEST(AuctionDeals, NothingWhereTheModelOrThePositionDoesNotAllowIt) {
    Scripted none({});
    const GameState g = dealt(1);
    PlaygenContext v1(pgtest::seeded_model(1, 8, 1, 2, 1));
    v1.begin(g, 0);
    EXPECT_FALSE(sample_auction_deals(v1, g, 4, 1.0f, none));

    PlaygenContext ctx(opening_model());
    EXPECT_FALSE(sample_auction_deals(ctx, g, 4, 1.0f, none)) << "no deal begun";
    ctx.begin(g, 2);
    EXPECT_FALSE(sample_auction_deals(ctx, g, 0, 1.0f, none));
    GameState play = g;
    for (engine::BidAction a : {1, 0, 0, 0}) play.step(a);
    ASSERT_EQ(play.phase, Phase::Playing);
    EXPECT_FALSE(sample_auction_deals(ctx, play, 4, 1.0f, none));
    GameState done = g;
    for (int i = 0; i < 4; ++i) done.step(engine::PASS);
    EXPECT_FALSE(sample_auction_deals(ctx, done, 4, 1.0f, none));
    // The 25th auction action overflows the stream.
    for (int i = 0; i < 25; ++i) ctx.observe(g, g.current_player, engine::PASS);
    ASSERT_TRUE(ctx.overflow());
    EXPECT_FALSE(sample_auction_deals(ctx, g, 4, 1.0f, none));
    EXPECT_EQ(none.draws(), 0u);
}

TEST(AuctionDeals, DealsAreWholeKeepTheObserverHandAndRepeat) {
    std::size_t kept = 0, asked = 0;
    for (int seed = 0; seed < 3 * testutil::scale(); ++seed) {
        SCOPED_TRACE(seed);
        const Seat observer = static_cast<Seat>(seed & 3);
        PlaygenContext ctx(opening_model());
        GameState g = dealt(seed);
        ctx.begin(g, observer);
        if (seed % 3 == 1) observe_step(ctx, g, 5); // 90 spades, then the model goes on
        const std::size_t length = ctx.committed().size() + ctx.pending().size();
        auto a = platform::Rng::from_seed(seed), b = platform::Rng::from_seed(seed);
        const auto first = sample_auction_deals(ctx, g, 6, 1.0f, a);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(ctx.pending().empty());
        EXPECT_EQ(ctx.committed().size(), length);
        EXPECT_EQ(ctx.cache().length(), length);
        EXPECT_LE(first->size(), 6u);
        for (const Deal& d : *first) expect_whole(d, ctx.hand(), observer);
        asked += 6;
        kept += first->size();

        // The position's other hands are never read: changing them changes
        // nothing, and the same generator gives the same deals.
        GameState other = g;
        const Seat x = (observer + 1) & 3, y = (observer + 2) & 3;
        std::swap(other.hands[x], other.hands[y]);
        EXPECT_EQ(sample_auction_deals(ctx, other, 6, 1.0f, b), first);
        EXPECT_EQ(a.next_u32(), b.next_u32());
    }
    EXPECT_GT(kept, asked / 2);
}

// A model that always passes: every row is passed out after four bids, in
// each of the four attempts, which all run every row still missing.
TEST(AuctionDeals, FourAttemptsOfTheMissingRows) {
    auto model = pgtest::bias_only_model(2, 8, 1, 2, rising_cards(),
                                         bids_preferring(engine::PASS, 1));
    PlaygenContext ctx(model);
    const GameState g = dealt(3);
    ctx.begin(g, 1);
    seeded::CountingRng rng;
    const auto deals = sample_auction_deals(ctx, g, 3, 0.0f, rng);
    ASSERT_TRUE(deals.has_value());
    EXPECT_TRUE(deals->empty());
    EXPECT_EQ(rng.draws, 4u * 3u * 4u);

    // With the auction already at 24 actions no row may bid: all dropped
    // before their first draw.
    PlaygenContext full(model);
    full.begin(g, 1);
    for (int i = 0; i < 24; ++i) full.observe(g, g.current_player, engine::PASS);
    ASSERT_FALSE(full.overflow());
    Scripted none({});
    const auto nothing = sample_auction_deals(full, g, 5, 1.0f, none);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->empty());
    EXPECT_EQ(none.draws(), 0u);
}

// A version-2 stream holds 122 positions: the prefix (10), 24 auction
// actions (48) and 31 cards (62) leave the last card's marker at position
// 120, and the last card's own token is never run. Such a row completes.
TEST(AuctionDeals, AnAuctionOfTwentyFourActionsCanComplete) {
    // The 24th action, surcoinche, is the only one the model would make.
    auto model = pgtest::bias_only_model(2, 8, 1, 2, rising_cards(),
                                         bids_preferring(engine::SURCOINCHE, engine::PASS));
    std::size_t found = 0;
    for (int seed = 0; seed < 200 && found == 0; ++seed) {
        PlaygenContext ctx(model);
        GameState g = dealt(seed);
        const Seat observer = static_cast<Seat>(seed & 3);
        ctx.begin(g, observer);
        // Seven bids each followed by two passes, a bid and a coinche: 23.
        for (int level = 0; level < 7; ++level) {
            observe_step(ctx, g, static_cast<engine::BidAction>(1 + 4 * level));
            observe_step(ctx, g, engine::PASS);
            observe_step(ctx, g, engine::PASS);
        }
        observe_step(ctx, g, 29); // 150 spades
        observe_step(ctx, g, engine::COINCHE);
        ASSERT_EQ(ctx.auction_count(), 23u);
        ASSERT_EQ(g.phase, Phase::Bidding);
        ASSERT_EQ(engine::legal_bid_mask(g), 1u | std::uint64_t{1} << engine::SURCOINCHE);
        auto rng = platform::Rng::from_seed(seed);
        const auto deals = sample_auction_deals(ctx, g, 2, 0.0f, rng);
        ASSERT_TRUE(deals.has_value());
        ASSERT_EQ(ctx.cache().length(), 10u + 46u);
        for (const Deal& d : *deals) expect_whole(d, ctx.hand(), observer);
        found += deals->size();
    }
    EXPECT_GT(found, 0u);
}
