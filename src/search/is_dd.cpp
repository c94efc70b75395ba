#include "search/is_dd.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/play.hpp"
#include "engine/scoring.hpp"
#include "platform/clock.hpp"
#include "platform/pool.hpp"
#include "search/determinize.hpp"
#include "search/world_filter.hpp"

namespace duvrel::search::is_dd {

using namespace engine;

std::int16_t world_value(const GameState& world, std::int16_t v,
                         const std::array<CardMask, 4>& played_by) {
    return deal_margin(world.contract, final_points(world, v), standing_belote(world, played_by));
}

} // namespace duvrel::search::is_dd

namespace duvrel::search {

using namespace engine;

namespace {

using Micros = std::chrono::duration<double, std::micro>;

CardMask table_cards(const GameState& g) {
    CardMask m = 0;
    for (const Card c : g.current_trick)
        if (c < 32) m |= bit(c);
    return m;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t s = std::uint64_t{a} + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
}

std::uint32_t saturate_u32(double x) {
    if (!(x >= 0.0)) return 0;
    return x >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(x);
}

bool ns_seat(Seat s) { return (s & 1) == 0; }

// The value one root move contributes under the objective.
double move_value(PlayObjective objective, const GameState& world, std::int16_t v,
                  const std::array<CardMask, 4>& played_by) {
    return objective == PlayObjective::DealScore ? is_dd::world_value(world, v, played_by)
                                                 : static_cast<double>(v);
}

// The unseen cards each given to the one seat the tracker allows, when that
// reproduces the real hand sizes.
std::optional<GameState> deduced_world(const GameState& g, Seat observer,
                                       const CardBeliefs& tracker) {
    const CardMask known = g.hands[observer] | g.played | table_cards(g);
    if (known == ALL_CARDS) return g;
    std::array<CardMask, 4> hands{};
    hands[observer] = g.hands[observer];
    for (const Card c : cards(~known)) {
        int holders = 0;
        Seat holder = 0;
        for (Seat s = 0; s < 4; ++s)
            if (s != observer && tracker.weights[s][c] > 0.0f) {
                ++holders;
                holder = s;
            }
        if (holders != 1) return std::nullopt;
        hands[holder] |= bit(c);
    }
    for (Seat s = 0; s < 4; ++s)
        if (popcount(hands[s]) != popcount(g.hands[s])) return std::nullopt;
    return apply_world(g, World{hands});
}

IsddResult solve_deduced(const GameState& world, IsddSearcher& searcher, PlayObjective objective,
                         Seat observer, std::uint8_t cards_in_hand) {
    const RootMoves rm = solve_root_moves(world, searcher.table);
    const bool ns = ns_seat(observer);
    IsddResult r;
    r.cards_in_hand = cards_in_hand;
    r.worlds_solved = 1;
    double best_value = 0.0;
    int best_points = 0;
    for (unsigned i = 0; i < rm.count; ++i) {
        const RootMove& m = rm.moves[i];
        const double value = move_value(objective, world, m.score, searcher.played_by());
        r.candidates.emplace_back(m.card, static_cast<float>(value));
        const bool better = i == 0 || (ns ? value > best_value : value < best_value) ||
                            (value == best_value &&
                             (ns ? m.score > best_points : m.score < best_points));
        if (better) {
            best_value = value;
            best_points = m.score;
            r.chosen = m.card;
        }
    }
    return r;
}

enum class Origin : std::uint8_t { Injected, Belief, Uniform };

// Per-card accumulators of one search.
struct Sums {
    std::array<double, 32> value{}, points{}, weight{};
};

} // namespace

namespace {

// One table per thread of the pool, kept for the thread's life: a solve
// starts a new generation, so entries of earlier solves never match and the
// table behaves as a fresh one (the slot written is the probed one whatever
// it held) without the cost of building it.
TranspositionTable& worker_table() {
    thread_local std::optional<TranspositionTable> table;
    if (!table) table.emplace();
    return *table;
}

} // namespace

void solve_worlds(std::span<const GameState> worlds, bool parallel, TranspositionTable& table,
                  std::vector<RootMoves>& out) {
    out.resize(worlds.size());
    if (!parallel || worlds.size() < 2) {
        for (std::size_t i = 0; i < worlds.size(); ++i) out[i] = solve_root_moves(worlds[i], table);
        return;
    }
    // One task per pool thread; each takes the next unsolved world in list
    // order until none is left, so a long world holds up one thread only.
    const std::size_t tasks =
        std::min(worlds.size(), static_cast<std::size_t>(std::max(1, platform::pool_threads())));
    std::atomic<std::size_t> next{0};
    platform::parallel_for(tasks, [&](std::size_t, std::size_t) {
        TranspositionTable& t = worker_table();
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < worlds.size();)
            out[i] = solve_root_moves(worlds[i], t);
    });
}

std::vector<RootMoves> solve_worlds(std::span<const GameState> worlds, bool parallel,
                                    TranspositionTable& table) {
    std::vector<RootMoves> out;
    solve_worlds(worlds, parallel, table, out);
    return out;
}

AgentResult<IsddResult> is_dd_search(const IsddConfig& config, IsddSearcher& searcher,
                                     const GameState& position, WorldSource* source,
                                     platform::RandomSource& rng) {
    // The cache serves one position only, whatever the way out.
    struct CacheGuard {
        std::vector<CachedWorld>& cache;
        ~CacheGuard() { cache.clear(); }
    } guard{searcher.world_cache};

    // 1. The mover and its cards.
    if (const char* field = unplayable_field(position))
        return std::unexpected(
            AgentError::unsupported(fmt::format("IS-DD search on a state with a bad {}", field)));
    if (const char* fault = engine::card_in_two_places(position))
        return std::unexpected(
            AgentError::unsupported(fmt::format("IS-DD search on a state where {}", fault)));
    if (position.phase != Phase::Playing)
        return std::unexpected(AgentError::unsupported("IS-DD search outside the play phase"));
    const Seat observer = position.current_player;
    if (position.hands[observer] == 0)
        return std::unexpected(
            AgentError::unsupported("IS-DD search for a seat that holds no card"));
    const CardMask legal = legal_moves(position);
    const double neutral = neutral_value(config.objective);
    const auto cards_in_hand = static_cast<std::uint8_t>(popcount(position.hands[observer]));
    const bool ns = ns_seat(observer);

    // 2. A single legal card.
    if (config.early_termination && popcount(legal) == 1) {
        IsddResult r;
        r.cards_in_hand = cards_in_hand;
        r.chosen = lowest_card(legal);
        r.candidates.emplace_back(r.chosen, static_cast<float>(neutral));
        return r;
    }

    // 3. A deal the tracker pins down.
    if (const auto& tracker = searcher.tracker()) {
        if (const auto world = deduced_world(position, observer, *tracker))
            return solve_deduced(*world, searcher, config.objective, observer, cards_in_hand);
    }

    // 4. Budget.
    const unsigned hand_size = cards_in_hand;
    std::uint64_t n = config.determinizations;
    if (config.dets_schedule)
        n = std::max<std::uint32_t>((*config.dets_schedule)[std::min(hand_size, 8u)], 1);
    const bool time_mode = config.time_ms.has_value();
    const platform::Instant start = platform::now();
    const platform::Instant deadline =
        time_mode ? platform::after_ms(start, std::max<std::uint64_t>(
                                                  1, std::uint64_t{*config.time_ms} * hand_size / 8))
                  : start;
    const std::uint64_t threads =
        config.parallel ? static_cast<std::uint64_t>(std::max(1, platform::pool_threads())) : 1;

    // 5. Iterations.
    IsddResult r;
    r.cards_in_hand = cards_in_hand;
    Sums sums;
    std::vector<CachedWorld>& cache = searcher.world_cache;
    std::optional<WorldFilter> filter; // built at the first fetch
    std::uint64_t attempted = 0, solved = 0;
    unsigned empty_iterations = 0;
    bool dry = false, cache_only = false, matrix_done = false;
    std::optional<CardWeights> matrix;
    bool below_min = false, at_max = false;
    auto update_marks = [&] {
        below_min = config.min_worlds && solved < *config.min_worlds;
        at_max = config.max_worlds && solved >= *config.max_worlds;
        empty_iterations = 0;
    };
    update_marks();

    // The worlds dealt but not yet solved, with their origins and weights.
    // Time mode solves each iteration's worlds before the next iteration
    // (its stopping rules read the clock). In count mode nothing the loop
    // decides depends on the values of the worlds, only on their number, so
    // the worlds of consecutive iterations are solved together, up to
    // COUNT_WINDOW at once: the same worlds, weights and sums in the same
    // order, without the pool waiting for the slowest world of every
    // iteration.
    constexpr std::size_t COUNT_WINDOW = 256;
    std::vector<GameState> worlds;
    std::vector<Origin> origins;
    std::vector<float> weights;
    std::vector<RootMoves> results;
    auto solve_pending = [&] {
        // g, h. Solve and accumulate.
        solve_worlds(worlds, config.parallel, searcher.table, results);
        for (std::size_t i = 0; i < worlds.size(); ++i) {
            const double w = weights[i];
            const RootMoves& rm = results[i];
            for (unsigned j = 0; j < rm.count; ++j) {
                const Card c = rm.moves[j].card & 31;
                const std::int16_t v = rm.moves[j].score;
                sums.value[c] += w * move_value(config.objective, worlds[i], v, searcher.played_by());
                sums.points[c] += w * v;
                sums.weight[c] += w;
            }
            switch (origins[i]) {
            case Origin::Injected: ++r.counts.injected; break;
            case Origin::Belief: ++r.counts.belief; break;
            case Origin::Uniform: ++r.counts.uniform; break;
            }
        }
        worlds.clear();
        origins.clear();
        weights.clear();
    };

    for (;;) {
        // a. Stop, and the slots of this iteration.
        std::uint64_t batch;
        if (!time_mode) {
            if (attempted >= n) break;
            batch = std::min(n - attempted, threads);
        } else {
            if (platform::now() >= deadline && !(below_min && empty_iterations < 64)) break;
            batch = threads;
            if (at_max) break;
        }

        // c. Fetch (b: cache-only mode takes what the cache holds).
        if (!cache_only && source && !dry && cache.size() < batch) {
            const auto now = platform::now();
            const double left_us = now >= deadline ? 0.0 : Micros(deadline - now).count();
            if (time_mode && !below_min && r.fetch_calls > 0 && searcher.latency_avg_us > 0.0 &&
                searcher.latency_avg_us > left_us) {
                cache_only = true;
            } else {
                const std::uint64_t size = time_mode ? config.batch : n - attempted;
                std::uint64_t request = std::max(batch, size);
                if (config.max_worlds) {
                    const std::uint64_t have = solved + cache.size();
                    if (have >= *config.max_worlds) cache_only = true;
                    else request = std::min<std::uint64_t>(request, *config.max_worlds - have);
                }
                if (!cache_only) {
                    const double y = std::max(searcher.yield_avg, 5.0 / 9.0);
                    const std::uint32_t req32 = saturate_u32(static_cast<double>(request));
                    const std::uint32_t ask =
                        std::max(req32, saturate_u32(std::ceil(static_cast<double>(request) / y)));
                    const auto t0 = platform::now();
                    auto answer = source->sample(position, observer, ask, rng);
                    const double e = Micros(platform::now() - t0).count();
                    if (!answer) return std::unexpected(std::move(answer.error()));
                    if (!filter) filter.emplace(position, observer);
                    std::size_t received = 0;
                    for (const World& w : answer->worlds) {
                        if (received >= ask) break;
                        if (!filter->keeps(w)) continue;
                        cache.push_back({w, answer->uniform});
                        ++received;
                    }
                    searcher.yield_avg = static_cast<double>(received) / ask * 0.25 +
                                         searcher.yield_avg * 0.75;
                    searcher.latency_avg_us = searcher.latency_avg_us == 0.0
                                                  ? e
                                                  : e * 0.25 + searcher.latency_avg_us * 0.75;
                    r.fetch_time_us += static_cast<std::uint64_t>(e);
                    r.fetch_calls = saturating_add(r.fetch_calls, 1);
                    r.worlds_requested = saturating_add(r.worlds_requested, ask);
                    r.worlds_received = saturating_add(r.worlds_received, received);
                    if (received == 0) dry = true;
                }
            }
        }
        if (cache_only) {
            batch = std::min<std::uint64_t>(cache.size(), batch);
            if (batch == 0) break;
        }

        // d. Fill the slots.
        attempted += batch;
        const std::size_t first = worlds.size();
        for (std::uint64_t slot = 0; slot < batch; ++slot) {
            if (!cache.empty()) {
                worlds.push_back(apply_world(position, cache.back().world));
                origins.push_back(cache.back().uniform ? Origin::Uniform : Origin::Injected);
                cache.pop_back();
                continue;
            }
            if (!matrix_done) {
                matrix = belief_matrix(searcher, position, config.use_belief_net, observer);
                matrix_done = true;
            }
            if (matrix) {
                const float u = platform::uniform_float(rng);
                if (u < config.belief_frac) {
                    const GameState g = determinize_weighted(position, observer, *matrix, rng);
                    if (!sample_failed(g)) {
                        worlds.push_back(g);
                        origins.push_back(Origin::Belief);
                        continue;
                    }
                }
            }
            const GameState g = determinize_uniform(position, observer, rng);
            if (!sample_failed(g)) {
                worlds.push_back(g);
                origins.push_back(Origin::Uniform);
            }
        }

        // e. Nothing to solve.
        const std::size_t dealt = worlds.size() - first;
        if (dealt == 0) {
            ++empty_iterations;
            continue;
        }

        // f. Weights.
        weights.resize(worlds.size(), 1.0f);
        if (config.cred_alpha > 0.0f)
            for (std::size_t i = first; i < worlds.size(); ++i)
                weights[i] = credibility_weight(searcher, worlds[i], observer, config.cred_alpha);

        if (time_mode || worlds.size() >= COUNT_WINDOW) solve_pending();
        solved += dealt;
        update_marks();
    }
    if (!worlds.empty()) solve_pending();

    // 6. Leftovers.
    r.cache_leftover = static_cast<std::uint32_t>(std::min<std::size_t>(cache.size(), UINT32_MAX));
    cache.clear();
    r.worlds_solved = static_cast<std::uint32_t>(std::min<std::uint64_t>(solved, UINT32_MAX));

    // 7. Means and the choice.
    float best_mean = 0.0f, best_points = 0.0f;
    bool first = true;
    for (const Card a : cards(legal)) {
        float mean = static_cast<float>(neutral);
        float points = static_cast<float>(neutral_value(PlayObjective::CardPoints));
        if (sums.weight[a] > 1e-9) {
            mean = static_cast<float>(sums.value[a] / sums.weight[a]);
            points = static_cast<float>(sums.points[a] / sums.weight[a]);
        }
        r.candidates.emplace_back(a, mean);
        const bool better = first || (ns ? mean > best_mean : mean < best_mean) ||
                            (mean == best_mean && (ns ? points > best_points : points < best_points));
        if (better) {
            best_mean = mean;
            best_points = points;
            r.chosen = a;
        }
        first = false;
    }
    if (solved == 0) r.chosen = lowest_card(legal);
    return r;
}

} // namespace duvrel::search
