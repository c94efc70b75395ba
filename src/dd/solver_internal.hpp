// The solver's inner entries, for its tests: one search from a position in
// a window on a caller's context, the look-ahead, the equivalence reduction
// and the move ordering. The searches check their position as the public
// entries do.
#pragma once

#include <array>
#include <cstdint>

#include "dd/ordering.hpp"
#include "dd/solver.hpp"

namespace duvrel::search {

using detail::MoveList;
using detail::NO_SUIT;
using detail::ScoredMove;
using detail::sort_scored_moves;
using engine::Suit;

// What one solve shares between all its nodes.
struct SearchContext {
    TranspositionEntry* table = nullptr;
    std::uint64_t mask = 0; // table length - 1
    std::uint16_t tag = 0;
    std::array<std::array<std::int32_t, 32>, 2> history{}; // [mover & 1][card]
    std::array<std::array<Card, 2>, 32> killers{};         // [cards played]; 255 = none
    std::uint8_t root_ply = 0;                              // cards played at the root
    SearchStats stats;

    // Starts a solve on the table (generation step) rooted at the position.
    SearchContext(TranspositionTable& t, const GameState& root);
};

// Value of the node, fail-soft in the window (alpha, beta): a result strictly
// inside is exact, v <= alpha bounds the true value from above, v >= beta
// from below. (0, 252) gives the exact value.
std::int16_t dd_search(const GameState& node, std::int16_t alpha, std::int16_t beta,
                       SearchContext& ctx);

// Plain fail-soft alpha-beta to a depth, without table, killers or history;
// leaves count the cards on the table for the side winning the trick.
std::int16_t shallow_search(const GameState& node, std::int16_t alpha, std::int16_t beta,
                            std::uint8_t depth);

// reduce_equivalent of explicit sets: `played` includes the trick,
// `on_table` names its cards (a card on the trick counts as another seat's).
CardMask reduce_equivalent(CardMask legal, Suit trump, CardMask hand, CardMask played,
                           CardMask on_table);

// Orders the moves (at most 8): the table card, the killers, then the rest
// by descending history + hint or static score, ties in ascending card order.
// `led` is the led suit, NO_SUIT when leading; `killers` may be null (none),
// `hints` null (static scores).
MoveList order_moves(CardMask moves, Suit trump, Suit led, Card table_card,
                     const std::array<Card, 2>* killers,
                     const std::array<std::int32_t, 32>& history, const MoveList* hints);

} // namespace duvrel::search
