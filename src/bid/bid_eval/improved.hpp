// The improved rule-based bidders: the earlier rules (improved_bid), the
// parameterised default (improved_v2_bid with "v2_def_l1") and its variant
// with a stronger weight on the J and the 9 for choosing a suit
// (improved_v3_bid), with the raise and overcall steps they share.
#pragma once

#include <cstdint>

#include "bid/bid_eval/eval_helpers.hpp"

namespace duvrel::bid {

struct ImprovedV2Params {
    const char* name;
    std::uint32_t coinche_min_aces;    // void in their trump with this many aces: coinche; 0 off
    std::uint16_t opening_team_bonus;  // added to an opening when my side speaks first
    std::uint16_t fourth_seat_min;     // minimum strength after three passes; 0 off
    std::uint16_t j_support_bonus;     // raise: J of partner's suit
    std::uint16_t nine_support_bonus;  // raise: 9 and another card of partner's suit
    std::int16_t side_ace_bonus;       // raise: per side ace
    std::uint16_t three_trump_bonus;   // raise: three cards of partner's suit
    std::int16_t void_in_partner_suit; // raise: no card of partner's suit
    bool v2_raise;                     // false: raises use improved_raise
};

inline constexpr ImprovedV2Params V2_DEF_L1 = {"v2_def_l1", 3, 1, 15, 0, 0, 0, 0, -3, true};

// Level tables, strength to level code; 0 = pass.
int improved_level(int v); // 80 from 10 up to 120 from 25
int new_suit_level(int v); // 90 from 16
int overcall_level(int v); // 90 from 13

// Partner holds the bid (bv, s): raise it, or bid a new suit.
BidAction improved_raise(std::uint8_t bid_value, Suit bid_suit, CardMask hand, std::uint64_t legal);
// An opponent (or I) holds the bid (bv, s): a suit of mine above it.
BidAction improved_overcall(std::uint8_t bid_value, Suit bid_suit, CardMask hand,
                            std::uint64_t legal);

BidAction improved_bid(const GameState& g);
BidAction improved_v2_bid(const GameState& g, const ImprovedV2Params& p);
BidAction improved_v3_bid(const GameState& g);

} // namespace duvrel::bid
