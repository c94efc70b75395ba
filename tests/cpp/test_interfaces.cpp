#include <gtest/gtest.h>

#include "search/interfaces.hpp"

using namespace duvrel::search;

TEST(AgentError, DisplayAndDebugForms) {
    EXPECT_EQ(AgentError::model("bad file").display(), "model error: bad file");
    EXPECT_EQ(AgentError::world_source("x").display(), "world source error: x");
    EXPECT_EQ(AgentError::unsupported("y").display(), "unsupported: y");
    EXPECT_EQ(AgentError::config("z").display(), "config error: z");
    EXPECT_EQ(AgentError::config("a \"b\"\n").debug(), "Config(\"a \\\"b\\\"\\n\")");
    EXPECT_EQ(AgentError::model("m").debug(true), "Model(\n    \"m\",\n)");
}

TEST(DealContext, StartDealKeepsMatchScores) {
    DealContext ctx;
    ctx.play_order = {1, 2};
    ctx.bid_history = {{0, 1}};
    ctx.played_by[2] = 5;
    ctx.match_scores = {120, -40};
    duvrel::engine::GameState g = duvrel::engine::GameState::from_hands(3, {});
    ctx.start_deal(g);
    EXPECT_TRUE(ctx.play_order.empty());
    EXPECT_TRUE(ctx.bid_history.empty());
    EXPECT_EQ(ctx.played_by, (std::array<CardMask, 4>{}));
    EXPECT_EQ(ctx.dealer, 3);
    EXPECT_EQ(ctx.match_scores, (std::array<std::int32_t, 2>{120, -40}));
    EXPECT_EQ(neutral_value(PlayObjective::CardPoints), 81.0);
    EXPECT_EQ(neutral_value(PlayObjective::DealScore), 0.0);
}
