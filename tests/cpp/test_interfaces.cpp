/*
 * Pins the exact strings an error renders in its display and debug forms, and the value each play
 * objective counts as neutral.
 */
#include <gtest/gtest.h>

#include "interfaces/interfaces.hpp"

using namespace duvrel::search;

TEST(AgentError, DisplayAndDebugForms) {
    EXPECT_EQ(AgentError::model("bad file").display(), "model error: bad file");
    EXPECT_EQ(AgentError::world_source("x").display(), "world source error: x");
    EXPECT_EQ(AgentError::unsupported("y").display(), "unsupported: y");
    EXPECT_EQ(AgentError::config("z").display(), "config error: z");
    EXPECT_EQ(AgentError::config("a \"b\"\n").debug(), "Config(\"a \\\"b\\\"\\n\")");
    // Passing true selects the multi-line form, with an indented message and a trailing comma.
    EXPECT_EQ(AgentError::model("m").debug(true), "Model(\n    \"m\",\n)");
}

TEST(PlayObjective, NeutralValues) {
    EXPECT_EQ(neutral_value(PlayObjective::CardPoints), 81.0);
    EXPECT_EQ(neutral_value(PlayObjective::DealScore), 0.0);
}
