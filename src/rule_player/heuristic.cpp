/*
 * Picks one card for the seat to act by fixed rules over all four hands, with no random draw.
 * Cards are handled suit by suit as 8-bit rank masks, where the highest bit is the strongest card
 * except in trumps, whose order needs its own helpers. heuristic_card takes the legal moves and
 * splits into following and leading: following asks whether the partner's winning card can still
 * fall, leading asks whether an opponent could beat the card led. The helpers keep no state, and
 * the rule player uses several of them too.
 */
#include "rule_player/heuristic.hpp"

#include <fmt/format.h>

#include "engine/play.hpp"
#include "platform/fatal.hpp"

namespace duvrel::search {
namespace {

using engine::bit;
using engine::make_card;
using engine::NO_CARD;
using engine::suit_byte;
using engine::suit_mask;
using engine::TRUMP_BEATS;

constexpr Card NONE = 32;

// Plain ranks 7, 8, 9, Q, K, 10, A keep their order as trumps; the 9 and the
// J rank above them. Trump points follow the same order as trump strength.
constexpr unsigned TRUMP_MONOTONE = 0xF3;
constexpr unsigned RANK9 = 1u << engine::NINE, RANKJ = 1u << engine::JACK;

// -1 for an empty byte; for 0x90, ranks 4 and 7, bit_width is 8 and the result 7.
constexpr int top_rank(unsigned byte) { return std::bit_width(byte) - 1; }

// Weakest / strongest trump rank of a non-empty suit byte.
constexpr int weakest_rank(unsigned byte) {
    // The other six ranks are weaker than both 9 and J, so those two are looked at last: 0x18 (J
    // and Q) masks to 0x10 and gives the Q, 0x0C masks to 0 and gives the 9.
    if (byte & TRUMP_MONOTONE) return std::countr_zero(byte & TRUMP_MONOTONE);
    return byte & RANK9 ? engine::NINE : engine::JACK;
}
// The reverse order of tests: 0x8C, holding 9, J and ace, gives the J although the ace has the
// higher bit. An empty byte would give -1, which is no rank, so callers test for it first.
constexpr int strongest_rank(unsigned byte) {
    if (byte & RANKJ) return engine::JACK;
    if (byte & RANK9) return engine::NINE;
    return top_rank(byte & TRUMP_MONOTONE);
}

// The seat indexes the hands and the trick afterwards, so a value above 3 stops here; `who` puts
// the calling function in the message.
Seat mover(const GameState& g, const char* who) {
    if (g.current_player > 3)
        fatal(fmt::format("{}: seat to act {} out of range", who, g.current_player));
    return g.current_player;
}

// The highest rank of suit s among the cards on the current trick, -1 if none.
int top_rank_on_table(const GameState& g, Suit s) {
    int top = -1;
    for (Card c : g.current_trick)
        if (c != NO_CARD && engine::suit_of(c) == s && engine::rank_of(c) > top)
            top = engine::rank_of(c);
    return top;
}

bool partner_wins(const GameState& g, Seat m) {
    // The trick is indexed by seat, not by order of play, so an empty slot means the partner has
    // yet to play and cannot be winning.
    const Seat p = engine::partner(m);
    return g.current_trick[p] != NO_CARD && engine::current_trick_winner(g) == p;
}

} // namespace

Card lowest_point_card(CardMask cards, Suit trump) {
    Card best = NONE;
    // Each suit puts up one candidate, and the strict test below keeps the earlier suit on equal
    // points. 1000 only has to exceed what a card can be worth.
    int best_points = 1000;
    for (Suit s = 0; s < 4; ++s) {
        const unsigned byte = suit_byte(cards, s);
        if (!byte) continue;
        // Within a suit the fewest points go with the lowest rank (plain) or
        // the weakest trump, ties already to the lower index.
        const int r = s == trump ? weakest_rank(byte) : std::countr_zero(byte);
        const Card c = make_card(s, static_cast<engine::Rank>(r));
        const int pts = engine::card_points(c, trump);
        if (pts < best_points) {
            best = c;
            best_points = pts;
        }
    }
    return best;
}

Card highest_point_card(CardMask cards, Suit trump) {
    Card best = NONE;
    int best_points = -1;
    // Suits run downward so that the strict test leaves ties with the higher index; the counter is
    // an int because the loop ends at -1. Starting best_points at -1 lets a card worth 0 be taken.
    for (int s = 3; s >= 0; --s) {
        const unsigned byte = suit_byte(cards, static_cast<Suit>(s));
        if (!byte) continue;
        const int r = s == trump ? strongest_rank(byte) : top_rank(byte);
        const Card c = make_card(static_cast<Suit>(s), static_cast<engine::Rank>(r));
        const int pts = engine::card_points(c, trump);
        if (pts > best_points) {
            best = c;
            best_points = pts;
        }
    }
    return best;
}

Card weakest_trump(CardMask cards, Suit trump) {
    // A trump value above 3 names no suit, so it is answered before it can select a byte.
    if (trump > 3) return NONE;
    const unsigned byte = suit_byte(cards, trump);
    return byte ? make_card(trump, static_cast<engine::Rank>(weakest_rank(byte))) : NONE;
}

Card strongest_trump(CardMask cards, Suit trump) {
    if (trump > 3) return NONE;
    const unsigned byte = suit_byte(cards, trump);
    return byte ? make_card(trump, static_cast<engine::Rank>(strongest_rank(byte))) : NONE;
}

bool card_is_safe(const GameState& g, Seat seat, Card card) {
    if (seat > 3) fatal(fmt::format("card_is_safe: seat {} out of range", seat));
    if (card > 31) fatal(fmt::format("card_is_safe: card {} out of range", card));
    const Suit trump = g.contract.trump;
    const Suit s = engine::suit_of(card);
    const CardMask trumps = suit_mask(trump);
    for (Seat opp : {engine::next_seat(seat), engine::prev_seat(seat)}) {
        const CardMask h = g.hands[opp];
        if (s == trump) {
            // TRUMP_BEATS gives the ranks that beat this one as a byte; the shift moves it onto
            // the trump suit's eight bits of the hand, bits 16 to 23 for trump 2.
            if (h & (CardMask{TRUMP_BEATS[engine::rank_of(card)]} << (8 * trump))) return false;
        } else if (const unsigned byte = suit_byte(h, s)) {
            // An opponent holding the suit has to follow it, so its trumps do not count here: a 10
            // is safe against a king and a trump, but not against the ace.
            if (top_rank(byte) > engine::rank_of(card)) return false;
        } else if (h & trumps) {
            return false;
        }
    }
    return true;
}

// heuristic_card asks this only while the partner is winning, so the partner's card is a trump or
// of the led suit, and its rank can be compared with the led suit's cards.
bool partner_can_be_beaten(const GameState& g) {
    const Seat m = mover(g, "partner_can_be_beaten");
    const Card p = g.current_trick[engine::partner(m)];
    if (p == NO_CARD || g.trick_count == 0) return false;
    const Suit trump = g.contract.trump;
    const Suit led = engine::suit_of(g.current_trick[g.trick_leader]);
    const bool trump_on_table = engine::highest_trump_on_table(g) != NO_CARD;
    const CardMask trumps = suit_mask(trump);
    // With one card down the partner has not played and the answer was false above. With two, the
    // partner led and one opponent is left to visit; with three, the loop has no seat.
    for (int i = g.trick_count + 1; i < 4; ++i) {
        const CardMask h = g.hands[(g.trick_leader + i) & 3];
        if (engine::suit_of(p) == trump) {
            if (h & (CardMask{TRUMP_BEATS[engine::rank_of(p)]} << (8 * trump))) return true;
        } else if (const unsigned byte = suit_byte(h, led)) {
            if (top_rank(byte) > engine::rank_of(p) && !trump_on_table) return true;
        } else if (h & trumps) {
            return true;
        }
    }
    return false;
}

Card heuristic_card(const GameState& g) {
    const Seat m = mover(g, "heuristic_card");
    const CardMask legal = engine::legal_moves(g);
    if (legal == 0) fatal(fmt::format("heuristic_card: seat {} has no legal card", m));
    // Clearing the lowest set bit leaves zero when there is just one card, and then no rule is
    // consulted.
    if ((legal & (legal - 1)) == 0) return engine::lowest_card(legal);
    const Suit trump = g.contract.trump;
    const CardMask trumps = suit_mask(trump);

    if (g.trick_count > 0) {
        const Suit led = engine::suit_of(g.current_trick[g.trick_leader]);
        const CardMask follow = legal & suit_mask(led);
        if (follow) {
            if (led == trump) return weakest_trump(follow, trump);
            // A plain-suit card cannot win once the trick has been trumped, so the cheapest goes,
            // whichever side the trump belongs to.
            if (engine::highest_trump_on_table(g) != NO_CARD) return lowest_point_card(follow, trump);
            if (partner_wins(g, m))
                return partner_can_be_beaten(g) ? lowest_point_card(follow, trump)
                                                : highest_point_card(follow, trump);
            const unsigned byte = suit_byte(follow, led);
            // With a Q (rank 4) on the table, (2 << 4) - 1 is 31 and only bits 5 to 7 stay, so
            // from K and ace the K is played, the lowest winner. The leader's card is of this
            // suit, so the top is at least 0 and the shift is valid.
            const unsigned above = byte & ~((2u << top_rank_on_table(g, led)) - 1);
            if (above) return make_card(led, static_cast<engine::Rank>(std::countr_zero(above)));
            return lowest_point_card(follow, trump);
        }
        if (partner_wins(g, m))
            return partner_can_be_beaten(g) ? lowest_point_card(legal, trump)
                                            : highest_point_card(legal, trump);
        // Void in the led suit with the partner not winning: spend the weakest legal trump, or
        // without one shed the fewest points.
        if (legal & trumps) return weakest_trump(legal, trump);
        return lowest_point_card(legal, trump);
    }

    // Leading: the whole hand is legal.
    const CardMask hand = legal;
    const bool declaring = engine::team_of(m) == g.contract.team;
    const CardMask opp_trumps =
        (g.hands[engine::next_seat(m)] | g.hands[engine::prev_seat(m)]) & trumps;
    // Trumps are led only while an opponent still has one and the mover's strongest cannot be
    // beaten; otherwise the side suits are tried.
    if (declaring && (hand & trumps) && opp_trumps) {
        const Card c = strongest_trump(hand, trump);
        if (card_is_safe(g, m, c)) return c;
    }
    for (Suit s = 0; s < 4; ++s) {
        const unsigned byte = suit_byte(hand, s);
        if (s == trump || !byte) continue;
        const Card c = make_card(s, static_cast<engine::Rank>(top_rank(byte)));
        if (card_is_safe(g, m, c)) return c;
    }
    // (Never finds a card that the rule above did not: a suit's lower cards
    // are beaten wherever its top card is.)
    if (!declaring)
        for (Suit s = 0; s < 4; ++s) {
            if (s == trump) continue;
            for (unsigned byte = suit_byte(hand, s); byte; byte &= ~(1u << top_rank(byte))) {
                const Card c = make_card(s, static_cast<engine::Rank>(top_rank(byte)));
                if (card_is_safe(g, m, c)) return c;
            }
        }
    // The shortest side suit that the mover holds: its cheapest card.
    int shortest = 9;
    // A suit has 8 cards, so a `shortest` still at 9 after the loop means that no side suit was
    // found and `pick` is not used. The strict test gives equal lengths to the lower suit.
    Suit pick = 0;
    for (Suit s = 0; s < 4; ++s) {
        const int n = std::popcount(suit_byte(hand, s));
        if (s != trump && n > 0 && n < shortest) {
            shortest = n;
            pick = s;
        }
    }
    if (shortest < 9) return lowest_point_card(hand & suit_mask(pick), trump);
    // Only trumps are left here, so the weakest one goes.
    return lowest_point_card(hand, trump);
}

// The context goes unread, and a position without a legal card ends in fatal, not in an error
// result.
AgentResult<Decision> HeuristicPlayer::act(const GameState& position, const DealContext&) {
    Decision d;
    d.source = "heuristic";
    d.action = heuristic_card(position);
    return d;
}

} // namespace duvrel::search
