#include <gtest/gtest.h>

#include "search/is_dd.hpp"

using namespace duvrel::engine;
using duvrel::search::is_dd::world_value;

TEST(WorldValue, DealScoreMarginOfASolvedWorld) {
    GameState g = GameState::from_hands(0, {});
    g.phase = Phase::Playing;
    g.contract = {1, 10, 0, 0}; // NS 100 hearts
    const std::array<CardMask, 4> none{};
    EXPECT_EQ(world_value(g, 120, none), 220 - 42);
    EXPECT_EQ(world_value(g, 80, none), -262);
    // North holds the queen, has played the king of hearts: NS belote counts.
    g.hands[0] = bit(make_card(1, QUEEN));
    std::array<CardMask, 4> played{};
    played[0] = bit(make_card(1, KING));
    EXPECT_EQ(world_value(g, 90, played), 210 - 72);
    // v = 0 before North-South took a trick means an East-West capot: 252.
    g.hands = {};
    g.contract = {1, 8, 1, 1}; // EW 80 coinched
    EXPECT_EQ(world_value(g, 0, none), -(252 + 160));
    g.tricks_won[0] = 1;
    EXPECT_EQ(world_value(g, 0, none), -(162 + 160));
    g.contract = {1, 25, 0, 0}; // NS capot
    EXPECT_EQ(world_value(g, 252, none), 502);
    EXPECT_EQ(world_value(g, 251, none), -412);
}
