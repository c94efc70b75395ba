// Double-dummy solver: the exact North-South card points of the rest of a
// deal with all four hands known and perfect play on both sides (North-South
// maximise, East-West minimise). Fail-soft alpha-beta with null windows, a
// caller-owned transposition table, killers, history, an equivalence
// reduction of low cards and, near the root, ordering by a short look-ahead.
//
// Every entry point takes a position that passed the door: accepted by
// engine::unplayable_field (and, for the searches, by
// engine::unsearchable_hands) and in the play phase (a finished deal is valued
// by its points); anything else is a broken invariant and fatal. A
// CheckedPosition has passed the first two: only its phase is checked. The search
// allocates nothing: each solve keeps its context on the stack and the table
// belongs to the caller, so several threads may solve at once, each with its
// own table.
#pragma once

#include <array>
#include <cstdint>

#include "dd/transposition_table.hpp"
#include "engine/game.hpp"
#include "interfaces/checked_position.hpp"

namespace duvrel::search {

using engine::Card;
using engine::CardMask;
using engine::GameState;

struct SearchStats {
    std::uint64_t nodes = 0;         // nodes of the full-window search
    std::uint64_t shallow_nodes = 0; // nodes of the look-ahead that orders moves
};

struct RootMove {
    Card card = 0;
    std::int16_t score = 0; // North-South final card points after the card
};

struct RootMoves {
    std::array<RootMove, 8> moves{}; // in root-list order; those past count are zero
    unsigned count = 0;              // 0 when the mover has no card
    Card best = engine::NO_CARD;
};

// Every legal card of the mover with its exact value, in the static root
// order, and the best card (ties: fewer card points, then lower index).
// Without a table a fresh one is built for the call.
RootMoves solve_root_moves(const GameState& g, TranspositionTable* table = nullptr,
                           SearchStats* stats = nullptr);
inline RootMoves solve_root_moves(const GameState& g, TranspositionTable& table,
                                  SearchStats* stats = nullptr) {
    return solve_root_moves(g, &table, stats);
}
RootMoves solve_root_moves(const CheckedPosition& p, TranspositionTable& table,
                           SearchStats* stats = nullptr);

// The best card with a fresh table, every root card on the full window.
// NO_CARD when the mover has no card.
Card best_move(const GameState& g, SearchStats* stats = nullptr);

// The legal cards of the player to move with equivalent low cards dropped,
// as the search plays them: the trump 7 when the trump 8 is legal too, and
// among a plain suit's legal 7, 8 and 9 all but the highest of a run in
// which no card of another seat lies between (a card on the current trick
// counts as another seat's). 0 in a finished deal.
CardMask reduce_equivalent(const GameState& g);

// The North-South final card points of the position with perfect play.
std::int16_t solve_position(const GameState& g, TranspositionTable& table,
                            SearchStats* stats = nullptr);

} // namespace duvrel::search
