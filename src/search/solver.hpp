// Double-dummy solver: the exact North-South card points of the rest of a
// deal with all four hands known and perfect play on both sides (North-South
// maximise, East-West minimise). Fail-soft alpha-beta with null windows, a
// caller-owned transposition table, killers, history, an equivalence
// reduction of low cards and, near the root, ordering by a short look-ahead.
//
// Every entry point takes a position that passed the door: accepted by
// engine::unplayable_field (and, for the searches, by
// engine::card_in_two_places) and in the play phase (a finished deal is valued
// by its points); anything else is a broken invariant and fatal. The search
// allocates nothing: each solve keeps its context on the stack and the table
// belongs to the caller, so several threads may solve at once, each with its
// own table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/game.hpp"

namespace duvrel::search {

using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Suit;

// One 64-bit word: bits 0-15 tag (2 x generation), 16-20 best card,
// 21-23 bound, 24-39 value minus the node's points[NS] (16-bit two's
// complement), 40-63 the top 24 bits of the node's mixed key.
using TranspositionEntry = std::uint64_t;

enum Bound : std::uint8_t { BOUND_EXACT = 0, BOUND_LOWER = 1, BOUND_UPPER = 2 };

class TranspositionTable {
  public:
    static constexpr std::size_t DEFAULT_ENTRIES = 0x40000; // 2 MiB
    static constexpr std::uint32_t MAX_GENERATION = 0x7fff;

    // Zero-filled; `entries` must be a power of two (fatal otherwise).
    explicit TranspositionTable(std::size_t entries = DEFAULT_ENTRIES);

    TranspositionEntry* data() { return entries_.get(); }
    const TranspositionEntry* data() const { return entries_.get(); }
    std::size_t size() const { return size_; }

    // Starts a solve: clears the table and restarts at generation 1 when the
    // generation has reached MAX_GENERATION or a clear is requested, else
    // advances the generation. Returns the solve's tag, 2 x generation.
    std::uint16_t start_solve();

    std::uint32_t generation = 0; // of the last solve
    bool clear_request = false;

  private:
    struct Free {
        std::size_t bytes;
        void operator()(TranspositionEntry* p) const;
    };
    std::unique_ptr<TranspositionEntry[], Free> entries_;
    std::size_t size_;
};

struct SearchStats {
    std::uint64_t nodes = 0;         // dd_search calls
    std::uint64_t shallow_nodes = 0; // shallow_search calls (ordering only)
};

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

// Cards played: 4 x completed tricks + cards on the table.
inline int cards_played(const GameState& g) { return 4 * g.completed_tricks() + g.trick_count; }

// Value of the node, fail-soft in the window (alpha, beta): a result strictly
// inside is exact, v <= alpha bounds the true value from above, v >= beta
// from below. (0, 252) gives the exact value.
std::int16_t dd_search(const GameState& node, std::int16_t alpha, std::int16_t beta,
                       SearchContext& ctx);

// Plain fail-soft alpha-beta to a depth, without table, killers or history;
// leaves count the cards on the table for the side winning the trick.
std::int16_t shallow_search(const GameState& node, std::int16_t alpha, std::int16_t beta,
                            std::uint8_t depth);

// The legal cards with equivalent low cards dropped: the trump 7 when the
// trump 8 is legal too, and among a plain suit's legal 7, 8 and 9 all but
// the highest of a run in which no card of another seat lies between. A card
// on the current trick counts as another seat's: `played` includes the
// trick, `on_table` names its cards.
CardMask reduce_equivalent(CardMask legal, Suit trump, CardMask hand, CardMask played,
                           CardMask on_table);
// The same for the player to move in a play-phase position.
CardMask reduce_equivalent(const GameState& g);

struct MoveList {
    std::array<Card, 8> cards{};
    std::uint8_t count = 0;
};

inline constexpr Suit NO_SUIT = 255;

// Orders the moves (at most 8): the table card, the killers, then the rest
// by descending history + hint or static score, ties in ascending card order.
// `led` is the led suit, NO_SUIT when leading; `killers` may be null (none),
// `hints` null (static scores).
MoveList order_moves(CardMask moves, Suit trump, Suit led, Card table_card,
                     const std::array<Card, 2>* killers,
                     const std::array<std::int32_t, 32>& history, const MoveList* hints);

struct ScoredMove {
    std::int16_t score;
    Card card;
};
// Ascending by score, ties to the lower card; insertion sort of up to 8.
void sort_scored_moves(ScoredMove* moves, int count);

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

// The best card with a fresh table, every root card on the full window.
// NO_CARD when the mover has no card.
Card best_move(const GameState& g, SearchStats* stats = nullptr);

// The North-South final card points of the position with perfect play.
std::int16_t solve_position(const GameState& g, TranspositionTable& table,
                            SearchStats* stats = nullptr);

} // namespace duvrel::search
