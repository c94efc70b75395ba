/*
 * Bids from fixed levels read off a suit's honours, its length and the losers beside it, and
 * chooses cards by fixed rules. maxi_bid rates suits through best_maxi_suit for an opening, an
 * overcall or a new suit, and uses support_value to raise partner's contract. maxi_play returns a
 * lone legal card at once, leaves play after the lead to heuristic_card, and picks leads by
 * separate rules for the declaring side and the defence. The order of the tests is their priority,
 * so moving one changes the choice.
 */
#include "bid/maxi.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

#include "bid/bid_eval/eval_helpers.hpp"
#include "engine/play.hpp"
#include "platform/fatal.hpp"
#include "rule_player/heuristic.hpp"

namespace duvrel::bid {
namespace {

using engine::make_card;
using engine::suit_byte;
using engine::suit_mask;
using search::card_is_safe;
using search::lowest_point_card;

constexpr Card NONE = 32;

Card top_card(CardMask cards, Suit s) {
    // The suit must not be empty: the highest set bit of its byte gives the rank. For 9 and K the
    // byte is 0b100100, its width 6, and the result rank 5, the K. The rank order puts the 10 and
    // the A on top, which fits side suits and not trumps.
    return make_card(s, static_cast<engine::Rank>(std::bit_width(unsigned{suit_byte(cards, s)}) - 1));
}

// The record without its strength.
MaxiSuit honours(CardMask hand, Suit s) {
    MaxiSuit r;
    r.len = static_cast<std::uint32_t>(suit_len(hand, s));
    r.jack = holds(hand, s, engine::JACK);
    r.nine = holds(hand, s, engine::NINE);
    r.ace = holds(hand, s, engine::ACE);
    r.ten = holds(hand, s, engine::TEN);
    r.king = holds(hand, s, engine::KING);
    r.queen = holds(hand, s, engine::QUEEN);
    r.king_queen = r.king && r.queen;
    return r;
}

// Losers outside suit s for a hand holding its J and 9.
int losers(CardMask hand, Suit s) {
    int n = 0;
    for (Suit t = 0; t < 4; ++t) {
        if (t == s) continue;
        const int len = suit_len(hand, t);
        if (len == 0 || holds(hand, t, engine::ACE)) continue;
        // One loser for lacking the ace, a second in a suit of three or more that lacks the 10
        // too: K Q 7 counts 2, K 10 7 counts 1, and a void or a suit with its ace counts 0.
        n += 1;
        if (len >= 3 && !holds(hand, t, engine::TEN)) n += 1;
    }
    return n;
}

struct Choice {
    Suit suit = 0;
    int level = 0; // 0: no suit
};

// The suit with the highest maxi level, ties to the strictly stronger suit;
// suits of fewer than two cards and the suit `skip` are not candidates.
Choice best_maxi_suit(CardMask hand, std::uint8_t passes, Suit skip = 255) {
    Choice best;
    std::uint16_t best_strength = 0;
    const std::array<std::uint16_t, 4> strengths = suit_strengths(hand);
    for (Suit s = 0; s < 4; ++s) {
        if (s == skip || suit_len(hand, s) < 2) continue;
        MaxiSuit rec = honours(hand, s);
        rec.strength = strengths[s];
        const int level = maxi_suit_level(hand, s, rec, passes);
        if (level == 0) continue;
        if (level > best.level || (level == best.level && rec.strength > best_strength)) {
            best = {s, level};
            best_strength = rec.strength;
        }
    }
    return best;
}

// Partner's support for a raise of partner's contract (t, v); no value means
// no support.
std::optional<int> support_value(CardMask hand, Suit t, int v) {
    const int n = suit_len(hand, t);
    const bool jack = holds(hand, t, engine::JACK), nine = holds(hand, t, engine::NINE);
    const bool kq = holds(hand, t, engine::KING) && holds(hand, t, engine::QUEEN);
    const int aces = side_aces(hand, t);
    // In points, ten to a level of raise. At level 8, the J, the 9, a third trump and one side ace
    // give 20 + 10 + 10 + 10 = 50, so maxi_bid goes from 8 to 13.
    auto base = [&] { return (jack ? 20 : 0) + (nine ? 10 : 0) + 10 * aces + (n >= 3 ? 10 : 0); };
    if (v == 8) {
        if (n <= 1) return (jack ? 20 : 0) - 10;
        int value = base();
        if (aces >= 1 && n >= 4 && !jack && !nine) value = std::max(value, kq ? 30 : 20);
        return value;
    }
    if (v == 9) {
        if (n == 0) return std::nullopt;
        if (n == 1) return (jack ? 20 : 0) - 10;
        if (n >= 4 && !jack && !nine && !kq) return 10;
        return base();
    }
    // At the other levels trump length no longer counts: side aces do, and with the J or the 9 of
    // trumps an ace beside its 10 counts twice.
    int count = aces;
    if (jack || nine)
        for (Suit u = 0; u < 4; ++u)
            if (u != t && holds(hand, u, engine::ACE) && holds(hand, u, engine::TEN)) ++count;
    return 10 * count;
}

} // namespace

MaxiSuit maxi_suit(CardMask hand, Suit s) {
    MaxiSuit r = honours(hand, s);
    r.strength = suit_strength(hand, s); // checks the suit
    return r;
}

int maxi_suit_level(CardMask hand, Suit s, const MaxiSuit& rec, std::uint8_t passes) {
    if (s > 3) fatal(fmt::format("maxi_suit_level: suit {} out of range", s));
    const int len = static_cast<int>(rec.len);
    const int aces = side_aces(hand, s);
    const int p = passes;
    // This block returns for every suit with both J and 9, so the rules below see at most one of
    // them. J 9 7 with side suits K 7, Q 8 7 and a void has 1 + 2 = 3 losers, three trumps and no
    // side ace: level 9.
    if (rec.jack && rec.nine) {
        const int l = losers(hand, s);
        if (l <= 1) return 13;
        if (l == 2) return 12;
        if (l == 3) {
            if (len >= 4 || aces >= 1) return 11;
            return len == 3 ? 9 : 0;
        }
        if (len >= 4) return (rec.ace || rec.ten || (len >= 5 && aces >= 1)) ? 10 : 9;
        return len == 2 && aces == 0 ? 0 : 9;
    }
    if (len >= 4 && (rec.jack || rec.nine) && (rec.ace || rec.ten)) return 10;
    if (len >= 5 && aces >= 1) return 10;
    if (len == 2) return 0;
    if (rec.jack) {
        if (rec.ace || rec.ten) return p >= 2 || aces >= 1 ? 8 : 0;
        return rec.king_queen ? 8 : 0;
    }
    if (rec.nine && rec.ace) return p >= 2 || aces >= 1 ? 8 : 0;
    if (rec.ace && rec.ten) {
        if (len >= 4 && (rec.king || rec.queen)) return p >= 3 || aces >= 2 ? 8 : 0;
        return 0;
    }
    return 0;
}

BidAction maxi_bid(const GameState& g) {
    const CardMask hand = mover_hand(g, "maxi_bid");
    const std::uint64_t legal = engine::legal_actions(g);
    if (g.auction_coinche != 0) return engine::PASS;
    if (g.bid_value == 0) {
        const Choice best = best_maxi_suit(hand, g.passes);
        if (best.level == 0) return engine::PASS;
        int level = best.level;
        const Suit s = best.suit;
        // K and Q add one level, capped at 13, except when the suit has the 9 without the J: level
        // 8 becomes 9, while 13 stays 13.
        if (holds(hand, s, engine::KING) && holds(hand, s, engine::QUEEN) &&
            (holds(hand, s, engine::JACK) || !holds(hand, s, engine::NINE)))
            level = std::min(level, 12) + 1;
        return if_legal(bid_of(level, s), legal);
    }
    const int d = bid_distance(g);
    if (d == 0) return engine::PASS;
    const Suit t = g.bid_suit;
    const int v = g.bid_value;
    if (d & 1) {
        if (is_legal(engine::COINCHE, legal) && coinche_hand(hand, t, 3)) return engine::COINCHE;
        const Choice best = best_maxi_suit(hand, g.passes);
        if (best.level == 0) return engine::PASS;
        // One step over the opponents is allowed even when v equals the suit's own level: a suit
        // of level 10 bids 11 over 10.
        if (v + 1 <= 13 && v <= best.level) return if_legal(bid_of(v + 1, best.suit), legal);
        // K and Q stretch that limit by one more level: a suit of level 9 bids 11 over 10, but
        // passes over 11.
        const int jump = std::min(best.level, 11) + 2;
        if (holds(hand, best.suit, engine::KING) && holds(hand, best.suit, engine::QUEEN) && v < jump)
            return if_legal(bid_of(jump, best.suit), legal);
        return engine::PASS;
    }
    if (const auto value = support_value(hand, t, v); value && *value > 0) {
        const int raise = std::min(13, v + *value / 10);
        // Positive support settles the answer here, so a new suit is tried below just when support
        // is missing or not positive.
        return v < raise ? if_legal(bid_of(raise, t), legal) : engine::PASS;
    }
    const Choice best = best_maxi_suit(hand, g.passes, t);
    if (best.level > v) return if_legal(bid_of(best.level, best.suit), legal);
    return engine::PASS;
}

Card lowest_in_shortest_suit(Suit skipped, Suit trump, CardMask cards) {
    // Nine is above the eight cards a suit can have, so it also marks that no suit but the skipped
    // one was found; the choice then falls on all the cards.
    int shortest = 9;
    Suit pick = 0;
    for (Suit s = 0; s < 4; ++s) {
        const int n = suit_len(cards, s);
        if (s != skipped && n > 0 && n < shortest) {
            shortest = n;
            pick = s;
        }
    }
    if (shortest < 9) return lowest_point_card(cards & suit_mask(pick), trump);
    return lowest_point_card(cards, trump);
}

Card maxi_side_lead(Suit trump, CardMask cards) {
    for (Suit s = 0; s < 4; ++s)
        if (s != trump && holds(cards, s, engine::ACE) && holds(cards, s, engine::QUEEN) &&
            !holds(cards, s, engine::KING))
            return make_card(s, engine::QUEEN);
    int longest = 0;
    Suit pick = 0;
    for (Suit s = 0; s < 4; ++s) {
        const int n = suit_len(cards, s);
        if (s != trump && n > longest) {
            longest = n;
            pick = s;
        }
    }
    if (longest > 0) return lowest_point_card(cards & suit_mask(pick), trump);
    return lowest_point_card(cards, trump);
}

Card maxi_play(const GameState& g) {
    if (g.current_player > 3)
        fatal(fmt::format("maxi_play: seat to act {} out of range", g.current_player));
    const engine::Seat m = g.current_player;
    const CardMask legal = engine::legal_moves(g);
    if (legal == 0) fatal(fmt::format("maxi_play: seat {} has no legal card", m));
    // Clearing the lowest set bit leaves zero for a single card. An empty set would pass this test
    // too, so it is refused first.
    if ((legal & (legal - 1)) == 0) return engine::lowest_card(legal);
    if (g.trick_count > 0) return search::heuristic_card(g);

    const CardMask hand = legal;
    const Suit trump = g.contract.trump;
    const int value = g.contract.value;
    const CardMask own_trumps = hand & suit_mask(trump);
    const int n_trumps = std::popcount(own_trumps);
    const CardMask side = hand & ~suit_mask(trump);

    if (engine::team_of(m) == g.contract.team) {
        // Holding both, the parity of the trump count picks the card: K Q J 9 is four trumps, so
        // the K; K Q J is three, so the Q. Being first, the rule applies even when the opponents
        // have no trump left.
        if (holds(hand, trump, engine::KING) && holds(hand, trump, engine::QUEEN))
            return make_card(trump, n_trumps % 2 == 0 ? engine::KING : engine::QUEEN);
        const CardMask opp_trumps =
            (g.hands[engine::next_seat(m)] | g.hands[engine::prev_seat(m)]) & suit_mask(trump);
        if (own_trumps && opp_trumps) {
            if (value <= 10) {
                if (holds(hand, trump, engine::JACK)) return search::weakest_trump(own_trumps, trump);
                // Without the J, a trump is led from the 7, 8 or Q alone; a seat whose trumps are
                // all among 9, K, 10 and A leads a side suit if it has one.
                const CardMask low = own_trumps & (engine::bit(make_card(trump, engine::SEVEN)) |
                                                   engine::bit(make_card(trump, engine::EIGHT)) |
                                                   engine::bit(make_card(trump, engine::QUEEN)));
                if (low) return search::weakest_trump(low, trump);
                return lowest_in_shortest_suit(trump, trump, hand);
            }
            const Card top = search::strongest_trump(own_trumps, trump);
            return card_is_safe(g, m, top) ? top : search::weakest_trump(own_trumps, trump);
        }
        if (value >= 12)
            for (Suit s = 0; s < 4; ++s) {
                if (s == trump || !suit_byte(hand, s)) continue;
                const Card c = top_card(hand, s);
                if (card_is_safe(g, m, c)) return c;
            }
        return maxi_side_lead(trump, hand);
    }

    // Defence. With three trumps or more and no side card there is no suit
    // to lead from: the cheapest card below.
    if (n_trumps >= 3 && side) {
        int longest = 0;
        Suit pick = 0;
        bool pick_ace = false;
        for (Suit s = 0; s < 4; ++s) {
            const int n = suit_len(hand, s);
            if (s == trump || n == 0) continue;
            const bool ace = holds(hand, s, engine::ACE);
            if (n > longest || (n == longest && ace && !pick_ace)) {
                longest = n;
                pick = s;
                pick_ace = ace;
            }
        }
        return top_card(hand, pick);
    }
    // A lone side card that is neither 10 nor A is led, which leaves the seat void in that suit
    // while it still has a trump.
    if (n_trumps == 1 || n_trumps == 2)
        for (Suit s = 0; s < 4; ++s) {
            const unsigned byte = suit_byte(hand, s);
            if (s != trump && std::popcount(byte) == 1 && !(byte & ((1u << engine::TEN) | (1u << engine::ACE))))
                return make_card(s, static_cast<engine::Rank>(std::countr_zero(byte)));
        }
    // Lone side cards left at this point are 10s and aces, as the loop above returns for others.
    // If no side suit has two cards, the seat leads its single trump.
    if (value <= 10 && n_trumps == 1) {
        bool long_side = false;
        for (Suit s = 0; s < 4; ++s)
            if (s != trump && suit_len(hand, s) >= 2) long_side = true;
        if (!long_side) return engine::lowest_card(own_trumps);
    }
    for (Suit s = 0; s < 4; ++s) {
        if (s == trump || !suit_byte(hand, s)) continue;
        const Card c = top_card(hand, s);
        if (card_is_safe(g, m, c)) return c;
    }
    // Also the end for a hand of trumps alone, where the loop above finds no suit and the helper
    // falls back to all the cards.
    return lowest_in_shortest_suit(trump, trump, hand);
}

} // namespace duvrel::bid
