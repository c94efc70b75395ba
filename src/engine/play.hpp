// Card play: the legal cards of the seat to act, playing a card, and what
// the public record proves about the trump queen and king. None of them
// checks legality; the state is trusted.
#pragma once

#include "engine/game.hpp"
#include "engine/trick.hpp"

namespace duvrel::engine {

// The highest trump among the cards played to the current trick, or NO_CARD.
inline Card highest_trump_on_table(const GameState& g) {
    const Suit trump = g.contract.trump;
    Card best = NO_CARD;
    for (int i = 0; i < g.trick_count; ++i) {
        const Card c = g.current_trick[(g.trick_leader + i) & 3];
        if (suit_of(c) == trump &&
            (best == NO_CARD || TRUMP_STRENGTH[rank_of(c)] > TRUMP_STRENGTH[rank_of(best)]))
            best = c;
    }
    return best;
}

// The seat currently winning the trick on the table (at least one card).
inline Seat current_trick_winner(const GameState& g) {
    const Suit trump = g.contract.trump;
    Seat best = g.trick_leader;
    Card top = g.current_trick[best];
    const Suit led = suit_of(top);
    for (int i = 1; i < g.trick_count; ++i) {
        const Seat s = static_cast<Seat>((g.trick_leader + i) & 3);
        if (beats(g.current_trick[s], top, led, trump)) {
            best = s;
            top = g.current_trick[s];
        }
    }
    return best;
}

inline CardMask legal_moves(const GameState& g) {
    const Seat p = g.current_player;
    const CardMask hand = g.hands[p];
    if (g.trick_count == 0) return hand;
    const Suit trump = g.contract.trump;
    const Suit led = suit_of(g.current_trick[g.trick_leader]);
    const CardMask trumps = hand & suit_mask(trump);
    if (led == trump) {
        if (!trumps) return hand;
        const Card top = highest_trump_on_table(g);
        const CardMask over = (CardMask{TRUMP_BEATS[rank_of(top)]} << (8 * trump)) & hand;
        return over ? over : trumps;
    }
    const CardMask follow = hand & suit_mask(led);
    if (follow) return follow;
    // Void in a led plain suit: a seat whose partner wins may play anything.
    if (g.trick_count >= 2 && current_trick_winner(g) == partner(p)) return hand;
    if (!trumps) return hand;
    const Card top = highest_trump_on_table(g);
    if (top == NO_CARD) return trumps;
    const CardMask over = (CardMask{TRUMP_BEATS[rank_of(top)]} << (8 * trump)) & hand;
    return over ? over : hand; // no duty to under-trump
}

inline void play_card(GameState& g, Card card) {
    const Seat p = g.current_player;
    const Suit trump = g.contract.trump;
    g.hands[p] &= ~bit(card);
    g.played |= bit(card);
    g.current_trick[p] = card;
    if (g.trick_count > 0) {
        const Suit led = suit_of(g.current_trick[g.trick_leader]);
        if (suit_of(card) != led) g.voids[p] |= static_cast<std::uint8_t>(1u << led);
    }
    ++g.trick_count;

    if (suit_of(card) == trump && (rank_of(card) == QUEEN || rank_of(card) == KING)) {
        const Team t = team_of(p);
        const Card other = make_card(trump, rank_of(card) == QUEEN ? KING : QUEEN);
        if (g.belote[t] == 1 && g.belote_seat[t] == p) {
            g.belote[t] = 2;
        } else if (g.belote[t] == 0 && (g.hands[p] & bit(other))) {
            g.belote[t] = 1;
            g.belote_seat[t] = p;
        }
    }

    if (g.trick_count < 4) {
        g.current_player = next_seat(p);
        return;
    }
    const int done = g.completed_tricks();
    g.history[done] = g.current_trick;
    const Seat w = trick_winner(g.current_trick, g.trick_leader, trump);
    const Team wt = team_of(w);
    int pts = 0;
    for (Card c : g.current_trick) pts += card_points(c, trump);
    g.points[wt] = static_cast<std::uint8_t>(g.points[wt] + pts);
    ++g.tricks_won[wt];
    if (done + 1 == 8) {
        g.points[wt] = static_cast<std::uint8_t>(g.points[wt] + (g.tricks_won[wt] == 8 ? 100 : 10));
        g.phase = Phase::Done;
        return;
    }
    g.trick_leader = g.current_player = w;
    g.trick_count = 0;
    g.current_trick.fill(NO_CARD);
}

struct BeloteInference {
    std::array<CardMask, 4> must_hold{};
    std::array<CardMask, 4> cannot_hold{};
};

BeloteInference belote_inference(const GameState& g);

} // namespace duvrel::engine
