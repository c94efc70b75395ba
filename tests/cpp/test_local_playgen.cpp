// The local playgen world source: its context follows the deal, a sample is
// batches of at most 16 rows of the play-world generator, and its worlds go
// through the consistency filter.
#include <gtest/gtest.h>

#include <vector>

#include "dd/world_filter.hpp"
#include "playgen/play_worlds.hpp"
#include "playgen_test_util.hpp"
#include "test_util.hpp"
#include "worlds/local_playgen.hpp"

using namespace duvrel;
using duvrel::worlds::LocalPlaygenSource;
using engine::GameState;
using engine::Seat;
using search::World;
using testutil::Scripted;

namespace {

// A seeded deal after `cards` cards, every action told to the source.
GameState followed(LocalPlaygenSource& src, Seat observer, std::uint64_t seed, int cards) {
    return testutil::play_position(seed, cards, false, [&](const GameState& before, int a) {
        if (a < 0)
            src.begin(before, observer);
        else
            src.observe(before, before.current_player, static_cast<std::uint8_t>(a));
    });
}

std::vector<World> worlds_of(search::AgentResult<search::SampledWorlds> r) {
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r->uniform);
    return r->worlds;
}

} // namespace

TEST(LocalPlaygenSource, FollowsTheDealThroughItsContext) {
    LocalPlaygenSource src(pgtest::seeded_model(2, 8, 1, 2, 4), 0.7f);
    EXPECT_STREQ(src.name(), "playgen_local");
    EXPECT_EQ(src.temperature(), 0.7f);
    const GameState g = followed(src, 3, 21, 6);
    EXPECT_EQ(src.context().observer(), 3);
    EXPECT_TRUE(src.context().active());
    // Prefix (10), four auction actions (8), six cards (12).
    EXPECT_EQ(src.context().pending().size(), 30u);
    EXPECT_EQ(src.context().hand() & g.hands[3], g.hands[3]);
    EXPECT_EQ(engine::popcount(src.context().hand()), 8);
}

// Batches of at most 16 rows until 40 worlds are in (16, 16 and 8 when
// every row comes back): the same draws and worlds as those calls of the
// generator, then the filter.
TEST(LocalPlaygenSource, BatchesOfSixteenThenTheFilter) {
    auto model = pgtest::seeded_model(2, 8, 1, 2, 6, 0.5f);
    std::size_t worlds = 0;
    for (const int cards : {31, 24, 12}) {
        SCOPED_TRACE(cards);
        LocalPlaygenSource src(model, 1.0f);
        playgen::PlaygenContext ctx(model);
        const GameState g = followed(src, 1, 40 + cards, cards);
        testutil::play_position(40 + cards, cards, false, [&](const GameState& before, int a) {
            if (a < 0)
                ctx.begin(before, 1);
            else
                ctx.observe(before, before.current_player, static_cast<std::uint8_t>(a));
        });
        auto a = platform::Rng::from_seed(cards), b = platform::Rng::from_seed(cards);
        const std::vector<World> got = worlds_of(src.sample(g, 1, 40, a));
        std::vector<World> want;
        while (want.size() < 40) {
            const auto batch =
                playgen::sample_play_worlds(ctx, g, std::min<std::size_t>(16, 40 - want.size()),
                                            1.0f, b);
            if (batch.empty()) break;
            want.insert(want.end(), batch.begin(), batch.end());
        }
        const search::WorldFilter filter(g, 1);
        std::erase_if(want, [&](const World& w) { return !filter.keeps(w); });
        EXPECT_EQ(got, want);
        if (cards == 31) {
            // One card left: every row comes back as the deal itself.
            ASSERT_EQ(got.size(), 40u);
            for (const World& w : got) EXPECT_EQ(w.hands, g.hands);
        }
        worlds += got.size();
        // The filter serves the observer the caller names: another seat's
        // hand is not the one the worlds keep.
        if (cards != 31) {
            EXPECT_TRUE(worlds_of(src.sample(g, 2, 4, a)).empty());
        }
    }
    EXPECT_GT(worlds, 40u);
}

TEST(LocalPlaygenSource, EmptyWhereNothingCanBeGenerated) {
    Scripted none({});
    // Version 1 before its first card: the context is inactive.
    LocalPlaygenSource v1(pgtest::seeded_model(1, 8, 1, 2, 3), 1.0f);
    const GameState auction = followed(v1, 0, 9, 0);
    EXPECT_TRUE(worlds_of(v1.sample(auction, 0, 10, none)).empty());
    // Every row dies at once (the seat to play has no candidate): one batch,
    // no draw, and no further batch.
    LocalPlaygenSource src(pgtest::seeded_model(2, 8, 1, 2, 3), 1.0f);
    GameState g;
    for (std::uint64_t seed = 9; (g = followed(src, 0, seed, 5)).current_player == 0; ++seed) {
    }
    g.voids[g.current_player] = 0xF;
    EXPECT_TRUE(worlds_of(src.sample(g, 0, 40, none)).empty());
    EXPECT_TRUE(worlds_of(src.sample(g, 0, 0, none)).empty());
    EXPECT_EQ(none.draws(), 0u);
}
