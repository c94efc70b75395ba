#include "engine/play.hpp"

namespace duvrel::engine {

namespace {

// The seat that played card c in this deal, or 4 when it is not found.
Seat seat_that_played(const GameState& g, Card c) {
    for (Seat s = 0; s < 4; ++s)
        if (g.current_trick[s] == c) return s;
    const int done = g.completed_tricks();
    for (int t = 0; t < done && t < 8; ++t)
        for (Seat s = 0; s < 4; ++s)
            if (g.history[t][s] == c) return s;
    return 4;
}

} // namespace

BeloteInference belote_inference(const GameState& g) {
    BeloteInference out;
    if (g.phase == Phase::Bidding) return out;
    const Suit trump = g.contract.trump;
    const Card q = make_card(trump, QUEEN), k = make_card(trump, KING);
    const bool q_played = g.played & bit(q), k_played = g.played & bit(k);
    // With both cards out there is nothing left to locate.
    if (q_played == k_played) return out;
    const Card rest = q_played ? k : q;
    for (Team t = 0; t < 2; ++t) {
        if (g.belote[t] != 1) continue;
        const Seat announcer = g.belote_seat[t];
        for (Seat s = 0; s < 4; ++s) {
            if (s == announcer) out.must_hold[s] |= bit(rest);
            else out.cannot_hold[s] |= bit(rest);
        }
    }
    const Seat player = seat_that_played(g, q_played ? q : k);
    if (player < 4 && g.belote[team_of(player)] == 0) out.cannot_hold[player] |= bit(rest);
    return out;
}

} // namespace duvrel::engine
