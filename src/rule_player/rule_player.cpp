/*
 * Chooses a card by fixed rules from public knowledge, where the heuristic policy looks into the
 * other hands. rule_play finds the legal cards, returns a forced card at once, and otherwise hands
 * over to follow when the trick has begun or to lead when it is empty. In place of the opponents'
 * hands, lead treats cards neither held nor played as possible threats, and follow relies on the
 * void record. Choices by points or trump strength come from the heuristic's helpers, which look
 * at just the set they are given.
 */
#include "rule_player/rule_player.hpp"

#include <bit>

#include <fmt/format.h>

#include "engine/play.hpp"
#include "platform/fatal.hpp"
#include "rule_player/heuristic.hpp"

namespace duvrel::rule_player {
namespace {

using engine::CardMask;
using engine::make_card;
using engine::NO_CARD;
using engine::Seat;
using engine::Suit;
using engine::suit_byte;
using engine::suit_mask;
using search::highest_point_card;
using search::lowest_point_card;

// -1 for an empty byte, which master_side_card depends on: with no unseen card left in a suit,
// even a lone 7 (rank 0) counts as its master.
constexpr int top_rank(unsigned byte) { return std::bit_width(byte) - 1; }

// The set must hold a card of s: for an empty suit top_rank gives -1, which is no rank.
Card top_card(CardMask cards, Suit s) {
    return make_card(s, static_cast<engine::Rank>(top_rank(suit_byte(cards, s))));
}

// Rule 5: a side suit's top card that no unseen card of the suit outranks.
Card master_side_card(CardMask hand, CardMask unseen, Suit trump) {
    for (Suit s = 0; s < 4; ++s) {
        const unsigned own = suit_byte(hand, s);
        if (s == trump || !own) continue;
        if (top_rank(suit_byte(unseen, s)) < top_rank(own)) return top_card(hand, s);
    }
    return engine::NO_CARD;
}

// The longest (or shortest) side suit that the hand holds, ties to the first;
// 4 when the hand holds no side card.
Suit side_suit_by_length(CardMask hand, Suit trump, bool longest) {
    Suit pick = 4;
    int best = 0;
    for (Suit s = 0; s < 4; ++s) {
        const int n = engine::popcount(hand & suit_mask(s));
        if (s == trump || n == 0) continue;
        // While pick is 4 no suit has been taken, so the first one held enters whatever its
        // length; after that only a strictly better length replaces it.
        if (pick == 4 || (longest ? n > best : n < best)) {
            pick = s;
            best = n;
        }
    }
    return pick;
}

Card follow(const GameState& g, Seat m, CardMask legal) {
    const Suit trump = g.contract.trump;
    const Suit led = engine::suit_of(g.current_trick[g.trick_leader]);
    const CardMask f = legal & suit_mask(led);
    const bool trump_on_table = engine::highest_trump_on_table(g) != NO_CARD;
    const Seat winner = engine::current_trick_winner(g);
    // With fewer than two cards down the partner has not played yet.
    const bool partner_wins = g.trick_count >= 2 && winner == engine::partner(m);
    const bool fourth = g.trick_count == 3;
    if (f) {
        if (led == trump) return search::weakest_trump(f, trump);
        // If a plain suit was trumped and the partner is winning, the partner's own trump holds
        // the trick, so points are added even with an opponent to come. Without a trump, they are
        // added only from the fourth seat.
        if (partner_wins)
            return fourth || trump_on_table ? highest_point_card(f, trump)
                                            : lowest_point_card(f, trump);
        if (trump_on_table) return lowest_point_card(f, trump);
        int top = -1;
        for (Card c : g.current_trick)
            if (c != NO_CARD && engine::suit_of(c) == led && engine::rank_of(c) > top)
                top = engine::rank_of(c);
        // The leader's card puts top at 0 or more. With a 10 (rank 6) on the table the mask clears
        // bits 0 to 6, so only the ace can go above it; of several winners the lowest is spent.
        const unsigned above = suit_byte(f, led) & ~((2u << top) - 1);
        if (above) return make_card(led, static_cast<engine::Rank>(std::countr_zero(above)));
        return lowest_point_card(f, trump);
    }
    if (partner_wins) {
        // Nobody plays after the fourth seat, so the partner's win is settled; from the third seat
        // the void record has to prove it.
        bool safe = fourth;
        if (!safe) {
            // Every opponent still to play has shown out of the led suit and
            // of trumps (of trumps alone when trumps were led).
            const unsigned needed = (1u << led) | (1u << trump);
            // With led suit 1 and trump 2, needed is 0b110: an opponent known to be out of trumps
            // alone (0b100) may still follow with a higher card, so that is not enough.
            safe = true;
            for (int i = g.trick_count + 1; i < 4; ++i) {
                const Seat s = static_cast<Seat>((g.trick_leader + i) & 3);
                if (engine::team_of(s) != engine::team_of(m) && (g.voids[s] & needed) != needed)
                    safe = false;
            }
        }
        return safe ? highest_point_card(legal, trump) : lowest_point_card(legal, trump);
    }
    if (legal & suit_mask(trump)) return search::weakest_trump(legal, trump);
    return lowest_point_card(legal, trump);
}

Card lead(const GameState& g, Seat m, CardMask hand) {
    const Suit trump = g.contract.trump;
    // The trick is empty at the lead, so these cards are in the other three hands. The partner's
    // are among them and count as threats, because the mover cannot tell them apart.
    const CardMask unseen = ~(hand | g.played);
    const CardMask trumps = suit_mask(trump);
    if (engine::team_of(m) == g.contract.team) {
        const CardMask unseen_trumps = unseen & trumps;
        if ((hand & trumps) && unseen_trumps) {
            const Card top = search::strongest_trump(hand, trump);
            // Ranks the mover's best trump together with the unseen ones: a J against 9 and ace
            // comes back as the J and is led; a 9 with the J unseen gives the J, and the rule
            // passes.
            if (top == search::strongest_trump(engine::bit(top) | unseen_trumps, trump))
                return top;
        }
        if (const Card c = master_side_card(hand, unseen, trump); c != NO_CARD) return c;
        // No other seat holds a trump, so the long suit can be led with its most valuable card
        // without being ruffed.
        if (!unseen_trumps)
            if (const Suit s = side_suit_by_length(hand, trump, true); s < 4)
                return highest_point_card(hand & suit_mask(s), trump);
        if (const Suit s = side_suit_by_length(hand, trump, false); s < 4)
            return lowest_point_card(hand & suit_mask(s), trump);
        // The hand is all trumps here, and either a stronger one is unseen or no trump is unseen
        // at all.
        return lowest_point_card(hand, trump);
    }
    if (const Card c = master_side_card(hand, unseen, trump); c != NO_CARD) return c;
    // Defenders lead low from length, where the declaring side goes to its shortest suit while
    // trumps are out.
    if (const Suit s = side_suit_by_length(hand, trump, true); s < 4)
        return lowest_point_card(hand & suit_mask(s), trump);
    // No side card is held, so the hand is all trumps and a weakest one exists.
    return search::weakest_trump(hand, trump);
}

} // namespace

Card rule_play(const GameState& g) {
    if (g.current_player > 3)
        fatal(fmt::format("rule_play: seat to act {} out of range", g.current_player));
    const Seat m = g.current_player;
    const CardMask legal = engine::legal_moves(g);
    if (legal == 0) fatal(fmt::format("rule_play: seat {} has no legal card", m));
    if ((legal & (legal - 1)) == 0) return engine::lowest_card(legal);
    // On an empty trick the legal cards are the whole hand, so lead can take them as such.
    return g.trick_count > 0 ? follow(g, m, legal) : lead(g, m, legal);
}

search::AgentResult<search::Decision> RulePlayer::act(const GameState& position,
                                                      const search::DealContext&) {
    search::Decision d;
    d.source = "rule";
    d.action = rule_play(position);
    return d;
}

} // namespace duvrel::rule_player
