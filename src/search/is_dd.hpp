// Information-set double-dummy search (IS-DD): the card for the seat to move
// chosen without seeing the other hands. Worlds consistent with what the
// seat knows come from a world source through the searcher's cache, with
// any shortfall dealt locally (belief-weighted or uniform); each world is
// solved exactly, weighted, and every legal card's value averaged over the
// worlds. Also the value of one solved world and the world solver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dd/solver.hpp"
#include "dd/world_filter.hpp"
#include "engine/game.hpp"
#include "interfaces/interfaces.hpp"
#include "platform/rng.hpp"
#include "search/isdd_searcher.hpp"

namespace duvrel::search::is_dd {

// The North-South minus East-West deal score (signed 16-bit) of a world
// whose double-dummy North-South card points are v: engine::deal_margin of
// the final points (engine::final_points) and the belote that will stand
// (engine::standing_belote, from the world hands and `played_by`).
std::int16_t world_value(const engine::GameState& world, std::int16_t v,
                         const std::array<engine::CardMask, 4>& played_by);

} // namespace duvrel::search::is_dd

namespace duvrel::search {

// The settings of one IS-DD player's searches.
struct IsddConfig {
    std::optional<std::array<std::uint32_t, 9>> dets_schedule; // worlds by cards in hand
    std::optional<std::uint32_t> time_ms;    // at 8 cards in hand; present = time mode
    std::optional<std::uint32_t> max_worlds; // time mode stops there; no fetch beyond it
    std::optional<std::uint32_t> min_worlds; // time mode goes past the deadline up to it
    std::size_t batch = 128;                 // fetch size in time mode
    std::uint32_t determinizations = 20;     // worlds without a schedule (count mode)
    float dominance_factor = 1.0f;           // no effect
    float belief_frac = 1.0f;                // share of belief-weighted local worlds
    float cred_alpha = 0.0f;                 // credibility exponent; 0 = every world weighs 1
    std::uint8_t soft_beliefs = 0;           // the tracker's soft rules at deal start
    bool use_belief_net = false;             // the belief matrix from the network
    bool early_termination = true;           // a single legal card is played at once
    PlayObjective objective = PlayObjective::DealScore;
    bool parallel = true;                    // worlds solved on the worker pool
};

struct IsddResult {
    // Every legal card in ascending order with its weighted mean (the
    // deduced deal: root-list order, the exact values).
    std::vector<std::pair<std::uint8_t, float>> candidates;
    WorldCounts counts;                   // worlds solved by origin; playgen stays 0
    std::uint64_t fetch_time_us = 0;      // wall time inside WorldSource::sample
    std::uint32_t fetch_calls = 0;
    std::uint32_t worlds_requested = 0;   // sum of the counts asked (saturating)
    std::uint32_t worlds_received = 0;    // usable worlds among the answers
    std::uint32_t cache_leftover = 0;     // cached worlds not taken at the end
    std::uint8_t cards_in_hand = 0;
    std::uint32_t worlds_solved = 0;
    std::uint8_t chosen = 0;
};

// The most worlds one request asks of a world source: larger budgets and
// batches are fetched piece by piece, so a search holds at most a piece of
// fetched worlds whatever its count, and a time-mode search reads the clock
// between pieces.
inline constexpr std::uint32_t WORLD_PIECE = std::uint32_t{1} << 16;

// One card for the seat to move (the observer) of `position`, the player's
// full copy of the deal in the play phase; the other hands are never read
// except through the searcher's beliefs. The searcher's cache, table and
// averages are updated; the cache is empty when the search returns, with a
// result or an error. `source` may be null (local dealing only); its
// answers are used only when a world passes the WorldFilter (observer's
// hand, hand sizes, unseen cards exactly, voids, belote inference); at most
// the count asked is kept. Worlds a fallback dealt uniformly count as uniform.
// Time mode solves each iteration's worlds before the next; count mode,
// whose loop depends on the number of worlds and not on their values,
// solves consecutive iterations together. Without a world source a count-
// mode result is the same for every pool size and sequentially.
// Errors: the world source's, and AgentError::Unsupported for a position
// that fails CheckedPosition::check, is not in the play phase, or whose
// mover holds no card.
AgentResult<IsddResult> is_dd_search(const IsddConfig& config, IsddSearcher& searcher,
                                     const GameState& position, WorldSource* source,
                                     platform::RandomSource& rng);
// The same search at a checked position: the worlds are dealt from it
// without checking its fields again.
AgentResult<IsddResult> is_dd_search(const IsddConfig& config, IsddSearcher& searcher,
                                     const CheckedPosition& position, WorldSource* source,
                                     platform::RandomSource& rng);

// The root moves of every world position (each in the play phase, its mover
// holding a card; fatal otherwise), in list order: one after the other on
// `table`, or on the worker pool, where `table` is not used: one task per
// pool thread takes the next unsolved world until none is left, on a table
// of 2^18 entries that each thread builds once and keeps (2 MiB per thread
// that ever solved; a solve's new generation makes it behave as a fresh
// table). Results do not depend on the mode, the tables or the pool size.
// An exception inside a task is rethrown here. `out` is resized to the list.
void solve_worlds(std::span<const GameState> worlds, bool parallel, TranspositionTable& table,
                  std::vector<RootMoves>& out);
std::vector<RootMoves> solve_worlds(std::span<const GameState> worlds, bool parallel,
                                    TranspositionTable& table);

} // namespace duvrel::search
