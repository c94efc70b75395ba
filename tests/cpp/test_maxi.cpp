#include <gtest/gtest.h>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/maxi.hpp"
#include "rules_test_util.hpp"

using namespace duvrel::bid;
using namespace rules_test;

namespace {

int level_of(const char* hand, Suit s, std::uint8_t passes = 0) {
    const CardMask h = cards(hand);
    return maxi_suit_level(h, s, maxi_suit(h, s), passes);
}

} // namespace

TEST(MaxiSuitLevel, JackAndNineByLosers) {
    // Hand by hand, with the losers counted outside spades.
    EXPECT_EQ(level_of("JS 9S 7S AH 7H AD 7D AC", SP), 13); // none
    EXPECT_EQ(level_of("JS 9S 7S AH 7H AD 7D 7C", SP), 13); // the club singleton: 1
    EXPECT_EQ(level_of("JS 9S 7S 7H 8H AD 7D 7C", SP), 12); // hearts 1, clubs 1
    EXPECT_EQ(level_of("JS 9S 7S 7H 8H 9H AD AC", SP), 12); // three low hearts: 2
    EXPECT_EQ(level_of("JS 9S 7S 8S 7H 8H 9H 7D", SP), 11); // 3, four trumps
    EXPECT_EQ(level_of("JS 9S 7S 7H 8H 9H 7D AC", SP), 11); // 3, a side ace
    EXPECT_EQ(level_of("JS 9S 7S 7H 8H 9H 7D 8D", SP), 9);  // 3, three trumps, no ace
    EXPECT_EQ(level_of("JS 9S 7H 8H 9H 10D 7D 8D", SP), 0); // 3, two trumps, no ace
    EXPECT_EQ(level_of("JS 9S 7S 7H 8H 9H 7D 8C", SP), 9);  // 4, three trumps
    EXPECT_EQ(level_of("JS 9S 7H 8H 9H 7D 8D 7C", SP), 0);  // 4, two trumps, no ace
}

TEST(MaxiSuitLevel, WithoutBothJackAndNine) {
    EXPECT_EQ(level_of("JS AS 7S 8S 7H 8H 7D 8D", SP), 10);    // four, J and A
    EXPECT_EQ(level_of("KS QS 8S 7S 10S AH 7D 8D", SP), 10);   // five and a side ace
    EXPECT_EQ(level_of("JS AS 7H 8H 7D 8D 7C 8C", SP), 0);     // two cards
    EXPECT_EQ(level_of("JS AS 7S 7H 8H 7D 8D 7C", SP), 0);     // J and A: no pass, no ace
    EXPECT_EQ(level_of("JS AS 7S 7H 8H 7D 8D 7C", SP, 2), 8);  //   two passes
    EXPECT_EQ(level_of("JS AS 7S AH 8H 7D 8D 7C", SP), 8);     //   a side ace
    EXPECT_EQ(level_of("JS KS QS 7H 8H 7D 8D 7C", SP), 8);     // J with K and Q
    EXPECT_EQ(level_of("JS KS 7S 7H 8H 7D 8D 7C", SP), 0);
    EXPECT_EQ(level_of("9S AS 7S AH 8H 7D 8D 7C", SP), 8);     // 9 and A, a side ace
    EXPECT_EQ(level_of("AS 10S KS 7S 8H 7D 8D 7C", SP, 3), 8); // A 10 K, four, three passes
    EXPECT_EQ(level_of("AS 10S KS 7S 8H 7D 8D 7C", SP, 2), 0);
    EXPECT_EQ(level_of("AS 10S KS 7S AH AD 8D 7C", SP), 8);    //   two side aces
    EXPECT_EQ(level_of("AS 10S 8S 7S AH AD 8D 7C", SP), 0);    //   no K or Q
}

TEST(MaxiBid, Openings) {
    // Dealer West: North opens.
    EXPECT_EQ(maxi_bid(bidding(3, {}, "JS 9S 7S AH 7H AD 7D AC")), bid(13, SP));
    // K and Q without the 9 raise the level by one; with the 9 but no J not.
    EXPECT_EQ(maxi_bid(bidding(3, {}, "JS KS QS AS 7H 8H 7D 8D")), bid(11, SP));
    EXPECT_EQ(maxi_bid(bidding(3, {}, "9S KS QS AS 7H 8H 7D 8D")), bid(10, SP));
    // Equal levels: the stronger suit (hearts 26 against spades 25), and
    // with equal strength the earlier suit.
    EXPECT_EQ(maxi_bid(bidding(3, {}, "JS AS 7S 8S 9H 10H 7H AH")), bid(10, HE));
    EXPECT_EQ(maxi_bid(bidding(3, {}, "JS AS 7S 8S 9H 10H 7H 8H")), bid(10, SP));
    EXPECT_EQ(maxi_bid(bidding(3, {}, "7S 8S 7H 8H 7D 8D 7C 8C")), PASS);
}

TEST(MaxiBid, Competition) {
    // Opponents at 80 hearts, best own level 8: 90 in spades.
    const char* level8 = "JS AS 7S AH 7D 8D 7C 8C";
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, HE)}, level8)), bid(9, SP));
    // At 130 no overcall; K and Q jump only while below the best level + 2.
    EXPECT_EQ(maxi_bid(bidding(3, {bid(13, HE)}, level8)), PASS);
    EXPECT_EQ(maxi_bid(bidding(3, {bid(10, HE)}, "JS KS QS AS 7H 7D 8D 7C")), bid(11, SP));
    EXPECT_EQ(maxi_bid(bidding(3, {bid(11, HE)}, "JS KS QS AS 7H 7D 8D 7C")), bid(12, SP));
    // Coinche with J and 9 of their suit, with four of it and a side ace,
    // with none of it and three aces.
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, HE)}, "JH 9H 7S 8S 7D 8D 7C 8C")), COINCHE);
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, HE)}, "7H 8H QH KH AS 8D 7C 8C")), COINCHE);
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, HE)}, "AS AD AC 8S 7D 8D 7C 8C")), COINCHE);
    // A coinched auction: pass whatever the hand.
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, HE), COINCHE}, "JS 9S 7S AH 7H AD 7D AC")), PASS);
}

TEST(MaxiBid, SupportingPartner) {
    // Partner North at 80 spades: J, 9, two more and a side ace is worth 50,
    // a raise to 130.
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, SP), PASS}, "JS 9S 7S 8S AH 7D 8D 7C")), bid(13, SP));
    // A singleton without the J: -10, no support; the best other suit instead.
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, SP), PASS}, "7S JH 9H 7H AD 8D 7C 8C")), bid(12, HE));
    // Four trumps and an ace but neither J nor 9: at least 20 (30 with K Q).
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, SP), PASS}, "7S 8S QS 10S AH 7D 8D 7C")), bid(10, SP));
    EXPECT_EQ(maxi_bid(bidding(3, {bid(8, SP), PASS}, "KS QS 7S 8S AH 7D 8D 7C")), bid(11, SP));
    // At 90, the same four without J, 9 or K Q: exactly 10.
    EXPECT_EQ(maxi_bid(bidding(3, {bid(9, SP), PASS}, "7S 8S 10S AS AH 7D 8D 7C")), bid(10, SP));
    // At 100 and above: aces, and A-10 suits when holding the J or 9.
    EXPECT_EQ(maxi_bid(bidding(3, {bid(10, SP), PASS}, "JS 7S AH 10H AD 7D 8C 7C")), bid(13, SP));
    EXPECT_EQ(maxi_bid(bidding(3, {bid(10, SP), PASS}, "QS 7S AH 10H AD 7D 8C 7C")), bid(12, SP));
}

TEST(MaxiPlay, DeclarerLeads) {
    // Clubs trump, North-South declare, North leads.
    const CardCase cases[] = {
        {"K Q and two more: the K",
         playing({"KC QC 7C 8C AS", "JC 7S", "7H", "8H"}, CL, 0, 0), "KC"},
        {"K Q and one more: the Q", playing({"KC QC 7C AS", "JC 7S", "7H", "8H"}, CL, 0, 0), "QC"},
        {"up to 100, holding the J: the weakest trump",
         playing({"JC 9C AS", "AC 7S", "7H", "8H"}, CL, 0, 0), "9C"},
        {"up to 100, the 8 of trumps", playing({"9C 8C 10C AS", "AC 7S", "7H", "8H"}, CL, 0, 0),
         "8C"},
        {"up to 100, no low trump: cheapest of the shortest side suit",
         playing({"9C 10C AS KS 8D", "AC 7S", "7H", "8H"}, CL, 0, 0), "8D"},
        {"110: the strongest trump when safe",
         playing({"JC 7C AS", "AC 7S", "7H", "8H"}, CL, 0, 0, {}, 11), "JC"},
        {"110: else the weakest", playing({"9C 7C AS", "JC 7S", "7H", "8H"}, CL, 0, 0, {}, 11),
         "7C"},
        {"120, no trump out: a safe side top card",
         playing({"9C AH 7H 8D", "7S", "8H", "9H"}, CL, 0, 0, {}, 12), "AH"},
        {"side lead: the queen under the ace",
         playing({"9C AH QH 7D 8D 9D", "7S", "8H", "9H"}, CL, 0, 0), "QH"},
        {"side lead: the cheapest of the longest side suit",
         playing({"9C AH JH 7D 8D 9D", "7S", "8H", "9H"}, CL, 0, 0), "7D"},
    };
    for (const CardCase& k : cases) EXPECT_EQ(maxi_play(k.g), card(k.expected)) << k.name;
}

TEST(MaxiPlay, DefenceLeads) {
    // Clubs trump, East-West declare, North leads.
    const CardCase cases[] = {
        {"three trumps: top of the longest side suit, the ace's among equals",
         playing({"7C 8C 9C KS QS 10H AH", "JC", "7S", "8S"}, CL, 1, 0), "AH"},
        {"three trumps and no side card: the cheapest card",
         playing({"9C 7C 8C", "JC", "7S", "8S"}, CL, 1, 0), "7C"},
        {"90, one trump: the side singleton that is not a 10 or an ace",
         playing({"7C 10S AH 7D", "JC", "7S", "8S"}, CL, 1, 0, {}, 9), "7D"},
        {"90, one trump, singletons 10 and A only: the trump",
         playing({"7C 10S AH", "JC", "7S", "8S"}, CL, 1, 0, {}, 9), "7C"},
        {"a safe side top card", playing({"7C 8C AS KS AH KH", "QS", "7S", "8S"}, CL, 1, 0), "AS"},
        {"nothing safe: cheapest of the shortest side suit",
         playing({"KS QS KH", "AS AH 7C", "7S", "8S"}, CL, 1, 0), "KH"},
    };
    for (const CardCase& k : cases) EXPECT_EQ(maxi_play(k.g), card(k.expected)) << k.name;
}

TEST(MaxiPlay, FollowingUsesTheHeuristicCard) {
    // Partner North's ace wins, South is fourth: the most points of the suit.
    const GameState g = playing({"AH 7S", "8H 7D", "10H JH 7H 8S", "KH 9S"}, CL, 0, 3, {"KH", "AH", "8H"});
    EXPECT_EQ(maxi_play(g), card("10H"));
}

TEST(MaxiPlay, Auxiliaries) {
    // The shortest suit the cards hold, the skipped suit aside.
    EXPECT_EQ(lowest_in_shortest_suit(CL, CL, cards("KS QS 7H 8H 9H 7C")), card("QS"));
    EXPECT_EQ(lowest_in_shortest_suit(CL, CL, cards("7C 8C")), card("7C"));
    EXPECT_EQ(lowest_in_shortest_suit(CL, CL, 0), 32);
    EXPECT_EQ(maxi_side_lead(CL, cards("AD QD 7S 8S 9S")), card("QD"));
    EXPECT_EQ(maxi_side_lead(CL, cards("AD KD QD 7S 8S 9S 10S")), card("7S"));
    EXPECT_EQ(maxi_side_lead(CL, cards("JC 7C")), card("7C"));
}
