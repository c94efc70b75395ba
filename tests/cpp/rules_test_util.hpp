// Positions written as text for the rule-player, heuristic and bidder tests:
// "JS 9S AS 10S AH" is a hand; a play position is four such hands, the
// contract and the cards already on the trick.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "platform/fatal.hpp"

namespace rules_test {

using namespace duvrel::engine;

inline Card card(std::string_view t) {
    static constexpr std::string_view RANKS[8] = {"7", "8", "9", "J", "Q", "K", "10", "A"};
    static constexpr std::string_view SUITS = "SHDC";
    const std::string_view rank = t.substr(0, t.size() - 1);
    const std::size_t suit = SUITS.find(t.back());
    for (Rank r = 0; r < 8; ++r)
        if (RANKS[r] == rank && suit != std::string_view::npos)
            return make_card(static_cast<Suit>(suit), r);
    ADD_FAILURE() << "bad card " << t;
    return 0;
}

inline CardMask cards(const std::string& text) {
    std::istringstream in(text);
    CardMask m = 0;
    for (std::string w; in >> w;) m |= bit(card(w));
    return m;
}

// A play position under the contract (trump, value code, declaring team):
// hands are what each seat holds before the trick's cards below; `trick`
// lists the cards played from the leader on (each must be in its player's
// hand). The dealer sits before the leader.
inline GameState playing(std::array<std::string, 4> hands, Suit trump, Team team, Seat leader,
                         std::initializer_list<const char*> trick = {}, std::uint8_t value = 8) {
    std::array<CardMask, 4> h;
    for (int s = 0; s < 4; ++s) h[s] = cards(hands[s]);
    GameState g = GameState::from_hands(prev_seat(leader), h);
    g.phase = Phase::Playing;
    g.contract = {trump, value, team, 0};
    g.trick_leader = g.current_player = leader;
    for (const char* c : trick) play_card(g, card(c));
    return g;
}

// An auction position: my hand for the seat to act, the actions so far from
// the dealer's left.
inline GameState bidding(Seat dealer, std::initializer_list<BidAction> actions,
                         const std::string& my_hand) {
    GameState g = GameState::from_hands(dealer, {});
    for (BidAction a : actions) g.step(a);
    g.hands[g.current_player] = cards(my_hand);
    return g;
}

// A named position and the card a policy answers there.
struct CardCase {
    const char* name;
    GameState g;
    const char* expected;
};

// The bid of level code L (8 = 80) in suit s.
constexpr BidAction bid(int level, Suit s) { return static_cast<BidAction>(4 * (level - 8) + s + 1); }

inline constexpr Suit SP = 0, HE = 1, DI = 2, CL = 3;

} // namespace rules_test
