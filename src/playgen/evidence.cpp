/*
 * Applies the trick rules in two directions. Forwards, they give the cards a known hand may play;
 * backwards, they turn a card already played into facts about what its player cannot hold. Playing
 * a card in a row stores those facts as bits per seat, and the candidate mask for a hidden seat
 * then leaves the excluded cards out. A duty changed on one side has to be matched on the other,
 * or the facts would no longer follow from the rules.
 */
#include "playgen/evidence.hpp"

#include "engine/trick.hpp"

namespace duvrel::playgen {

using engine::NO_CARD;
using engine::rank_of;
using engine::suit_mask;
using engine::suit_of;
using engine::TRUMP_BEATS;
using engine::TRUMP_STRENGTH;

namespace {

// The strongest trump among the `count` cards played from `leader` on.
Card strongest_trump(const std::array<Card, 4>& trick, Seat leader, std::uint8_t count,
                     Suit trump) {
    Card best = NO_CARD;
    for (int i = 0; i < count; ++i) {
        const Card c = trick[(leader + i) & 3];
        if (c == NO_CARD || suit_of(c) != trump) continue;
        if (best == NO_CARD || TRUMP_STRENGTH[rank_of(c)] > TRUMP_STRENGTH[rank_of(best)]) best = c;
    }
    return best;
}

// The seat winning the cards on the table: from the leader's card, a trump
// beats the best so far unless that is a trump at least as strong; a card
// of the led suit beats it only while no trump is winning and its rank is
// higher.
Seat winner_so_far(const std::array<Card, 4>& trick, Seat leader, std::uint8_t count, Suit trump) {
    Seat best_seat = leader;
    Card best = trick[leader];
    const Suit led = suit_of(best);
    for (int i = 1; i < count; ++i) {
        const Seat s = static_cast<Seat>((leader + i) & 3);
        const Card c = trick[s];
        if (c == NO_CARD) continue;
        const bool best_trump = suit_of(best) == trump;
        bool wins;
        if (suit_of(c) == trump)
            wins = !best_trump || TRUMP_STRENGTH[rank_of(c)] > TRUMP_STRENGTH[rank_of(best)];
        else
            wins = !best_trump && suit_of(c) == led && rank_of(c) > rank_of(best);
        if (wins) {
            best = c;
            best_seat = s;
        }
    }
    return best_seat;
}

// The trumps of `hand` that beat a trump of rank r.
CardMask trumps_over(CardMask hand, Suit trump, engine::Rank r) {
    // Each suit takes 8 bits of the mask, so the rank bits move up by 8 * trump: 16 places for
    // suit 2. Widening to CardMask comes before the shift to make room for them.
    return (CardMask{TRUMP_BEATS[r]} << (8 * trump)) & hand;
}

std::uint8_t suit_bit(Suit s) { return static_cast<std::uint8_t>(1u << s); }

} // namespace

Evidence trick_evidence(const std::array<Card, 4>& trick, Seat leader, std::uint8_t count,
                        Suit trump, Seat seat, Card card) {
    if (count == 0 || trick[leader] == NO_CARD) return {};
    const Suit led = suit_of(trick[leader]);
    const Card top = strongest_trump(trick, leader, count, trump);
    const std::uint8_t beats_top = top == NO_CARD ? 0 : TRUMP_BEATS[rank_of(top)];
    const bool trump_card = suit_of(card) == trump;
    if (suit_of(card) == led) {
        // Following a trump lead below the top trump: it could not overtrump.
        if (led == trump && TRUMP_STRENGTH[rank_of(card)] < TRUMP_STRENGTH[rank_of(top)])
            return {0, beats_top};
        return {};
    }
    const std::uint8_t void_led = suit_bit(led);
    // With the partner winning there is no duty to trump, so the card says nothing about trumps. A
    // single card on the table comes from the seat just before, not from the partner, hence the
    // test for two.
    if (count >= 2 && winner_so_far(trick, leader, count, trump) == engine::partner(seat))
        return {void_led, 0};
    if (!trump_card) {
        // No trump on the table and still none played: the seat had to trump if it could, so it
        // has none. With suit 1 led and trump 3 the bits are 2 | 8 = 10.
        if (top == NO_CARD) return {static_cast<std::uint8_t>(void_led | suit_bit(trump)), 0};
        // A trump is on the table, and a seat that cannot beat it may discard. Lower trumps may
        // remain in the hand, so only the ranks above the top one are excluded.
        return {void_led, beats_top};
    }
    if (top == NO_CARD || TRUMP_STRENGTH[rank_of(card)] >= TRUMP_STRENGTH[rank_of(top)])
        return {void_led, 0};
    return {void_led, beats_top}; // under-trumped
}

std::pair<bool, engine::Rank> RowPlayState::highest_trump() const {
    const Card top = strongest_trump(trick, leader, count, trump());
    return top == NO_CARD ? std::pair<bool, engine::Rank>{false, 0}
                          : std::pair<bool, engine::Rank>{true, rank_of(top)};
}

Seat RowPlayState::current_winner() const { return winner_so_far(trick, leader, count, trump()); }

void RowPlayState::play(Card card) {
    const Seat g = to_act;
    // Must come first: the deduction needs the trick without this card, and count before it grows.
    const Evidence e = trick_evidence(trick, leader, count, trump(), g, card);
    voids[g] |= e.voids;
    trump_excl[g] |= e.trump_excl;
    trick[g] = card;
    ++count;
    played |= engine::bit(card);
    --left[g];
    ++played_count;
    if (count == 4) {
        // The winner is read before the table is cleared, then both leads and acts.
        const Seat w = engine::trick_winner(trick, leader, trump());
        trick.fill(NO_CARD);
        leader = to_act = w;
        count = 0;
    } else {
        to_act = engine::next_seat(g);
    }
}

CardMask sampler_legal_cards(const RowPlayState& row, CardMask hand, Seat seat) {
    if (row.count == 0 || row.trick[row.leader] == NO_CARD) return hand;
    const Suit trump = row.trump();
    const Suit led = suit_of(row.trick[row.leader]);
    const CardMask trumps = hand & suit_mask(trump);
    const auto [found, top] = row.highest_trump();
    if (led == trump) {
        if (!trumps) return hand;
        const CardMask over = found ? trumps_over(hand, trump, top) : 0;
        return over ? over : trumps;
    }
    const CardMask follow = hand & suit_mask(led);
    if (follow) return follow;
    if (row.count >= 2 && row.current_winner() == engine::partner(seat)) {
        if (hand & ~trumps) return hand;
        const Card partner_card = row.trick[engine::partner(seat)];
        if (suit_of(partner_card) != trump) return hand;
        // Only trumps left and the partner has trumped: overtrump it if possible.
        const CardMask over = found ? trumps_over(hand, trump, top) : 0;
        return over ? over : trumps;
    }
    if (!trumps) return hand;
    if (!found) return trumps;
    const CardMask over = trumps_over(hand, trump, top);
    // Unable to overtrump, the seat is not held to a lower trump; trick_evidence relies on this
    // when it reads a discard.
    return over ? over : hand;
}

CardMask candidate_cards(const RowPlayState& row, CardMask context_hand, Seat seat) {
    CardMask excluded = row.played | context_hand | row.cannot_hold[seat];
    for (Suit s = 0; s < 4; ++s)
        if (row.voids[seat] & suit_bit(s)) excluded |= suit_mask(s);
    // One byte of rank bits placed on the trump suit: with trump 1, excluded rank 4 removes card
    // bit 12.
    excluded |= CardMask{row.trump_excl[seat]} << (8 * row.trump());
    return ~excluded;
}

} // namespace duvrel::playgen
