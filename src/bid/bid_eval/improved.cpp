/*
 * Bids by fixed strength thresholds, with three bidders that share their raise and overcall steps.
 * Each one passes once the auction is doubled, opens when there is no bid yet, and otherwise
 * considers a coinche against an opponent before anything else. After that, partner's bid leads to
 * a raise or a new suit, and other bids to an overcall. A suit is named only if its strength
 * reaches the table, the level is above the current bid and the action is legal.
 */
#include "bid/bid_eval/improved.hpp"

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::bid {
namespace {

// A bid of `level` when it is above the current one and legal, else pass.
BidAction above(int level, int bid_value, Suit s, std::uint64_t legal) {
    if (level == 0 || level <= bid_value) return engine::PASS;
    return if_legal(bid_of(level, s), legal);
}

// True for the seat after the dealer and for its partner, whichever of them is now to act.
bool speaks_first_side(const GameState& g) {
    return engine::team_of(engine::next_seat(g.dealer)) == engine::team_of(g.current_player);
}

void check_suit(Suit s, const char* who) {
    if (s > 3) fatal(fmt::format("{}: suit {} out of range", who, s));
}

} // namespace

// Steeper than heuristic_level at 13, which gives 90 here instead of 80, and capped at 120 however
// strong the hand is. The callers' limits on the current bid follow from that cap.
int improved_level(int v) {
    if (v < 10) return 0;
    if (v <= 12) return 8;
    if (v <= 16) return 9;
    if (v <= 19) return 10;
    if (v <= 24) return 11;
    return 12;
}

// Leaving partner's suit takes more than overcalling an opponent: strengths 13 to 15 give 0 here
// but 90 in overcall_level.
int new_suit_level(int v) {
    if (v <= 15) return 0;
    if (v == 16) return 9;
    if (v <= 19) return 10;
    if (v <= 24) return 11;
    return 12;
}

int overcall_level(int v) {
    if (v <= 12) return 0;
    if (v <= 16) return 9;
    if (v <= 19) return 10;
    if (v <= 24) return 11;
    return 12;
}

BidAction improved_raise(std::uint8_t bv, Suit s, CardMask hand, std::uint64_t legal) {
    check_suit(s, "improved_raise");
    if (bv > 12) return engine::PASS;
    const int v = suit_strength(hand, s);
    if (v >= 10) {
        const int level = improved_level(v);
        // A raise that is too low or illegal doesn't end the search. With partner at 90 and a
        // strength of 14, the table gives only 90, so the code goes on to the other suits, where
        // an 18 with trump quality bids 100.
        if (level > bv && is_legal(bid_of(level, s), legal)) return bid_of(level, s);
    }
    // Partner's suit is skipped, as it has just been tried.
    const BestSuit t = best_suit(hand, TRUMP_EVAL_POINTS, s);
    if (t.value <= 15 || !trump_quality(hand, t.suit)) return engine::PASS;
    return above(new_suit_level(t.value), bv, t.suit, legal);
}

BidAction improved_overcall(std::uint8_t bv, Suit s, CardMask hand, std::uint64_t legal) {
    check_suit(s, "improved_overcall");
    // At 120 or more nothing in overcall_level can go higher; over 110 a strength of 25 still bids
    // 120.
    if (bv > 11) return engine::PASS;
    const BestSuit t = best_suit(hand, TRUMP_EVAL_POINTS, s);
    if (t.value <= 12 || !trump_quality(hand, t.suit)) return engine::PASS;
    return above(overcall_level(t.value), bv, t.suit, legal);
}

BidAction improved_bid(const GameState& g) {
    const CardMask hand = mover_hand(g, "improved_bid");
    if (g.auction_coinche != 0) return engine::PASS;
    const std::uint64_t legal = engine::legal_actions(g);
    if (g.bid_value == 0) {
        const BestSuit s = best_suit(hand);
        if (!trump_quality(hand, s.suit)) return engine::PASS;
        return above(improved_level(s.value), 0, s.suit, legal);
    }
    const int d = bid_distance(g);
    // An odd distance means an opponent holds the bid. The 0 turns off the void-with-aces reason,
    // leaving J and 9, or four cards with a side ace.
    if ((d & 1) && is_legal(engine::COINCHE, legal) && coinche_hand(hand, g.bid_suit, 0))
        return engine::COINCHE;
    if (d == 2) return improved_raise(g.bid_value, g.bid_suit, hand, legal);
    // Also reached when the distance is 0 and the standing bid is the mover's own.
    return improved_overcall(g.bid_value, g.bid_suit, hand, legal);
}

BidAction improved_v2_bid(const GameState& g, const ImprovedV2Params& p) {
    const CardMask hand = mover_hand(g, "improved_v2_bid");
    if (g.auction_coinche != 0) return engine::PASS;
    const std::uint64_t legal = engine::legal_actions(g);
    if (g.bid_value == 0) {
        const BestSuit s = best_suit(hand);
        // Tests the raw strength, before the opening bonus is added below. In fourth position a J
        // or a 9 is required, so the ace, the 10 or length alone, which trump_quality would
        // accept, is not enough.
        if (p.fourth_seat_min != 0 && g.passes == 3 &&
            (s.value < p.fourth_seat_min ||
             !(holds(hand, s.suit, engine::JACK) || holds(hand, s.suit, engine::NINE))))
            return engine::PASS;
        if (!trump_quality(hand, s.suit)) return engine::PASS;
        int v = s.value;
        // With V2_DEF_L1 the bonus of 1 turns a 12 into 13 and an opening of 80 into 90.
        if (p.opening_team_bonus != 0 && speaks_first_side(g)) v += p.opening_team_bonus;
        return above(improved_level(v), 0, s.suit, legal);
    }
    const int d = bid_distance(g);
    const Suit t = g.bid_suit;
    if ((d & 1) && is_legal(engine::COINCHE, legal) && coinche_hand(hand, t, p.coinche_min_aces))
        return engine::COINCHE;
    if (d != 2) return improved_overcall(g.bid_value, t, hand, legal);
    if (!p.v2_raise) return improved_raise(g.bid_value, t, hand, legal);
    if (g.bid_value > 12) return engine::PASS;
    const int n = suit_len(hand, t);
    // Signed, because the adjustments can be negative. They come on top of what suit_strength has
    // already counted for the J, the 9, length and side aces.
    std::int16_t c = static_cast<std::int16_t>(suit_strength(hand, t));
    if (holds(hand, t, engine::JACK)) c = static_cast<std::int16_t>(c + p.j_support_bonus);
    // With V2_DEF_L1 this takes off 3: a void hand worth 11 drops to 8, below the 10 a raise
    // needs, and the search moves on to another suit.
    if (n == 0) c = static_cast<std::int16_t>(c + p.void_in_partner_suit);
    if (holds(hand, t, engine::NINE) && n >= 2) c = static_cast<std::int16_t>(c + p.nine_support_bonus);
    c = static_cast<std::int16_t>(c + side_aces(hand, t) * p.side_ace_bonus);
    if (n >= 3) c = static_cast<std::int16_t>(c + p.three_trump_bonus);
    if (c > 9) {
        const int level = improved_level(c);
        if (level > g.bid_value && is_legal(bid_of(level, t), legal)) return bid_of(level, t);
    }
    const BestSuit other = best_suit(hand, TRUMP_EVAL_POINTS, t);
    if (other.value <= 15 || !trump_quality(hand, other.suit)) return engine::PASS;
    return above(new_suit_level(other.value), g.bid_value, other.suit, legal);
}

BidAction improved_v3_bid(const GameState& g) {
    const CardMask hand = mover_hand(g, "improved_v3_bid");
    if (g.auction_coinche != 0) return engine::PASS;
    const std::uint64_t legal = engine::legal_actions(g);
    if (g.bid_value == 0) {
        const Suit s = best_suit(hand, TRUMP_EVAL_POINTS_V3).suit;
        // The heavier table only picks the suit. The strength is measured again with the default
        // table, since the thresholds and level tables are the same ones improved_bid uses; the
        // heavier table would add up to 4 for the J and the 9.
        int v = suit_strength(hand, s);
        if (!trump_quality(hand, s)) return engine::PASS;
        if (g.passes == 3 && (v < 15 || !(holds(hand, s, engine::JACK) || holds(hand, s, engine::NINE))))
            return engine::PASS;
        if (speaks_first_side(g)) v += 1;
        return above(improved_level(v), 0, s, legal);
    }
    const int d = bid_distance(g);
    const Suit t = g.bid_suit;
    if ((d & 1) && is_legal(engine::COINCHE, legal) && coinche_hand(hand, t, 3))
        return engine::COINCHE;
    if (d == 2) return improved_raise(g.bid_value, t, hand, legal);
    // Same limits as improved_overcall, but the suit is chosen with the V3 table, so it may not be
    // the one with the highest default strength.
    if (g.bid_value > 11) return engine::PASS;
    const Suit o = best_suit(hand, TRUMP_EVAL_POINTS_V3, t).suit;
    const int v = suit_strength(hand, o);
    if (v <= 12 || !trump_quality(hand, o)) return engine::PASS;
    return above(overcall_level(v), g.bid_value, o, legal);
}

} // namespace duvrel::bid
