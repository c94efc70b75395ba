#include <gtest/gtest.h>

#include "rule_player/rule_player.hpp"
#include "rules_test_util.hpp"

using namespace duvrel::rule_player;
using namespace rules_test;

namespace {

// The position with `cards` marked played (gone in earlier tricks).
GameState with_played(GameState g, const std::string& gone) {
    g.played |= cards(gone);
    return g;
}

} // namespace

TEST(RulePlay, Following) {
    // Clubs trump. North leads the ace of hearts, East follows, South is
    // void in hearts and has no trump; West still to play.
    GameState partner_wins = playing({"AH 7S", "7H 8D", "10S 7D 8S", "9D 8H"}, CL, 0, 0, {"AH", "7H"});
    GameState west_shown_out = partner_wins;
    west_shown_out.voids[3] = (1u << HE) | (1u << CL);
    GameState west_hearts_only = partner_wins;
    west_hearts_only.voids[3] = 1u << HE;
    const CardCase cases[] = {
        {"partner wins, West void in hearts and clubs: most points", west_shown_out, "10S"},
        {"partner wins, West may still ruff: fewest points", west_hearts_only, "8S"},
        {"partner wins, nothing shown: fewest points", partner_wins, "8S"},
        // Second to play: the lowest card above the led card, else the cheapest.
        {"second, a card above", playing({"KH AH 7H", "7S", "8S", "10H 9S"}, CL, 0, 3, {"10H"}), "AH"},
        {"second, nothing above", playing({"KH 7H 8S", "7S", "8D", "AH 9S"}, CL, 0, 3, {"AH"}), "7H"},
        // Fourth, partner wins: the most points of the suit.
        {"fourth, partner wins", playing({"QH", "9H", "8H AH 10H", "7H"}, CL, 0, 3, {"7H", "QH", "9H"}),
         "AH"},
        // Third, partner wins with no trump on the trick: the fewest points.
        {"third, partner wins", playing({"QH", "9H", "8H AH 10H", "7H"}, CL, 0, 0, {"QH", "9H"}), "8H"},
        // An opponent ruffed: the cheapest card of the suit.
        {"opponent ruffed", playing({"QH", "7C", "8H AH 10H", "7H"}, CL, 0, 0, {"QH", "7C"}), "8H"},
        {"trump led: the weakest that may be played",
         playing({"QC", "KC", "8C 10C AC", "7H"}, CL, 0, 0, {"QC", "KC"}), "10C"},
        // Void, an opponent wins: the weakest trump.
        {"void, ruff low", playing({"7H", "AH", "KC JC 7S", "8H"}, CL, 0, 0, {"7H", "AH"}), "KC"},
    };
    for (const CardCase& k : cases) EXPECT_EQ(rule_play(k.g), card(k.expected)) << k.name;
}

TEST(RulePlay, Leading) {
    // Clubs trump, North leads; the other hands do not matter.
    const GameState master = playing({"JC 7C KH 8H 7H QD", "", "", ""}, CL, 0, 0);
    const GameState no_trump_out =
        with_played(master, "8C 9C QC KC 10C AC"); // every other trump is gone
    const CardCase cases[] = {
        {"declarer, the master trump while trumps are out", master, "JC"},
        {"declarer, no trump out: most points of the longest side suit", no_trump_out, "KH"},
        {"declarer, the last card of a suit is its master",
         with_played(playing({"7D 8S 9S", "", "", ""}, CL, 0, 0), "8D 9D JD QD KD 10D AD"), "7D"},
        {"declarer, a side ace", playing({"AH 7H 9C 8S", "", "", ""}, CL, 0, 0), "AH"},
        {"declarer, trumps out, no master: cheapest of the shortest side suit",
         playing({"9C KH 9S 8S 7S", "", "", ""}, CL, 0, 0), "KH"},
        {"declarer, equally short side suits: the first",
         playing({"9C KH QH 8S 7S", "", "", ""}, CL, 0, 0), "7S"},
        {"declarer, trumps only", playing({"9C 8C", "", "", ""}, CL, 0, 0), "8C"},
        {"defence, a side ace", playing({"AH 7H 9C 8S", "", "", ""}, CL, 1, 0), "AH"},
        {"defence, cheapest of the longest side suit",
         playing({"KH 9H 8S 9C", "", "", ""}, CL, 1, 0), "9H"},
        // Side suits of equal length: the first in suit order, for the
        // defence (rule 10) and for the declarer once no trump is out (rule 6).
        {"defence, equally long side suits: the first",
         playing({"", "7S 8S 7H 8H 7D 8D 7C 8C", "", ""}, SP, 0, 1), "7H"},
        {"declarer, no trump out, equally long side suits: the first",
         with_played(playing({"JC 9H 8H 9D 8D", "", "", ""}, CL, 0, 0), "7C 8C 9C QC KC 10C AC"),
         "9H"},
        {"defence, trumps only: the weakest", playing({"9C AC 8C", "", "", ""}, CL, 1, 0), "8C"},
    };
    for (const CardCase& k : cases) EXPECT_EQ(rule_play(k.g), card(k.expected)) << k.name;
}

TEST(RulePlay, DecisionAndBrokenPositions) {
    const GameState g = playing({"AH 7H 9C 8S", "", "", ""}, CL, 1, 0);
    RulePlayer p;
    const auto d = p.act(g, duvrel::search::DealContext{});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->action, card("AH"));
    EXPECT_STREQ(d->source, "rule");
    EXPECT_TRUE(d->candidates.empty());
    EXPECT_EQ(d->worlds, duvrel::search::WorldCounts{});

    EXPECT_THROW(rule_play(playing({"", "7H", "", ""}, CL, 0, 0)), duvrel::Fatal);
    GameState bad = g;
    bad.current_player = 7;
    EXPECT_THROW(rule_play(bad), duvrel::Fatal);
}
