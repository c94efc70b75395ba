/*
 * Bids from a few rules on the J, the 9, trump length and aces, using strength mainly to choose
 * between suits. An undoubled auction without a bid tries a J-or-9 opening and then an opening on
 * aces. Otherwise the reply depends on who holds the bid: a single raise for partner, a pass on
 * its own bid, and a coinche or a low overcall against an opponent.
 */
#include "bid/bid_eval/smart.hpp"

#include <optional>

namespace duvrel::bid {
namespace {

// An opening with a J-or-9 suit, or nothing for the fallback.
std::optional<BidAction> jack_nine_opening(CardMask hand, std::uint64_t legal) {
    bool found = false;
    Suit c = 0;
    TrumpEval best;
    for (Suit t = 0; t < 4; ++t) {
        const TrumpEval e = trump_eval(hand, t);
        if (!(e.jack || e.nine)) continue;
        // Only the strongest such suit is kept, ties going to the lower one. If it then fails the
        // level rules, a weaker J-or-9 suit is not tried.
        if (!found || e.strength > best.strength) {
            c = t;
            best = e;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    int level;
    if (best.jack && best.nine) {
        const int side = side_aces(hand, c);
        // With both J and 9, two side aces or a fourth trump give 100, one side ace gives 90 and
        // none gives 80.
        level = side >= 2 || best.len >= 4 ? 10 : side == 1 ? 9 : 8;
    } else if (best.len >= 3) {
        level = 8;
    } else {
        return std::nullopt;
    }
    // Returning nothing, rather than a pass, lets the caller still try the opening on aces.
    if (!is_legal(bid_of(level, c), legal)) return std::nullopt;
    return bid_of(level, c);
}

} // namespace

BidAction smart_bid(const GameState& g) {
    const CardMask hand = mover_hand(g, "smart_bid");
    if (g.auction_coinche != 0) return engine::PASS;
    const std::uint64_t legal = engine::legal_actions(g);
    if (g.bid_value == 0) {
        if (const auto bid = jack_nine_opening(hand, legal)) return *bid;
        if (aces(hand) <= 1) return engine::PASS;
        return if_legal(bid_of(8, best_suit(hand).suit), legal);
    }
    const int d = bid_distance(g);
    const Suit t = g.bid_suit;
    if (d == 2) {
        // t + 5 equals bid_of(9, t), so this lifts partner's 80 to 90 and leaves higher bids
        // alone.
        if (g.bid_value == 8 && (holds(hand, t, engine::JACK) || holds(hand, t, engine::NINE)))
            return if_legal(static_cast<BidAction>(t + 5), legal);
        return engine::PASS;
    }
    if (d == 0) return engine::PASS;
    const TrumpEval e = trump_eval(hand, t);
    if (is_legal(engine::COINCHE, legal)) {
        // Four trumps are enough here without the side ace that coinche_hand asks for. Three with
        // a side ace count only from 120 up.
        if (e.len >= 4 || (e.jack && e.nine)) return engine::COINCHE;
        if (g.bid_value >= 12 && e.len >= 3 && side_aces(hand, t) >= 1) return engine::COINCHE;
    }
    if (g.bid_value > 9) return engine::PASS;
    const int level = g.bid_value + 1;
    // Takes the first suit that qualifies in suit order, not the strongest, and always one level
    // up, so an overcall is at most 100.
    for (Suit u = 0; u < 4; ++u) {
        if (u == t) continue;
        if (holds(hand, u, engine::JACK) && holds(hand, u, engine::NINE) && suit_strength(hand, u) >= 14 &&
            is_legal(bid_of(level, u), legal))
            return bid_of(level, u);
    }
    return engine::PASS;
}

} // namespace duvrel::bid
