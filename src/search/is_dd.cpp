#include "search/is_dd.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "dd/determinize.hpp"
#include "dd/world_filter.hpp"
#include "engine/play.hpp"
#include "engine/scoring.hpp"
#include "platform/clock.hpp"
#include "platform/pool.hpp"
#include "platform/thread_local.hpp"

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
TranspositionTable& worker_table() { return platform::per_thread<TranspositionTable>().get(); }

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

namespace {

AgentError refusal_of(const PositionFault& fault) {
    if (fault.check == PositionFault::Check::Field)
        return AgentError::unsupported(fmt::format("IS-DD search on a state with a bad {}", fault.text));
    return AgentError::unsupported(fmt::format("IS-DD search on a state where {}", fault.text));
}

// Why a checked position cannot be searched, or nullopt.
std::optional<AgentError> unsearchable(const GameState& position) {
    if (position.phase != Phase::Playing)
        return AgentError::unsupported("IS-DD search outside the play phase");
    if (position.hands[position.current_player] == 0)
        return AgentError::unsupported("IS-DD search for a seat that holds no card");
    return std::nullopt;
}

// The worlds one search asks for, and until when.
struct Budget {
    std::uint64_t worlds;        // count mode: worlds to attempt
    bool time_mode;
    platform::Instant deadline;  // time mode: the hand's share of time_ms
    std::uint64_t threads;       // slots per iteration
};

Budget budget_of(const IsddConfig& config, unsigned hand_size) {
    Budget b;
    b.worlds = config.determinizations;
    if (config.dets_schedule)
        b.worlds = std::max<std::uint32_t>((*config.dets_schedule)[std::min(hand_size, 8u)], 1);
    b.time_mode = config.time_ms.has_value();
    const platform::Instant start = platform::now();
    b.deadline = b.time_mode ? platform::after_ms(start, std::max<std::uint64_t>(
                                                             1, std::uint64_t{*config.time_ms} *
                                                                    hand_size / 8))
                             : start;
    b.threads =
        config.parallel ? static_cast<std::uint64_t>(std::max(1, platform::pool_threads())) : 1;
    return b;
}

// The sampling loop of one search: each iteration takes its slots' worlds
// from the cache (filled from the world source when it runs short), deals
// the rest locally, weighs them and solves them into the per-card sums.
//
// Time mode solves each iteration's worlds before the next (its stopping
// rules read the clock). In count mode nothing the loop decides depends on
// the values of the worlds, only on their number, so the worlds of
// consecutive iterations are solved together, up to COUNT_WINDOW at once:
// the same worlds, weights and sums in the same order, without the pool
// waiting for the slowest world of every iteration.
class WorldLoop {
  public:
    WorldLoop(const IsddConfig& config, IsddSearcher& searcher, const CheckedPosition& position,
              WorldSource* source, platform::RandomSource& rng, unsigned hand_size, IsddResult& r)
        : config_(config), searcher_(searcher), checked_(position), position_(position.state()),
          source_(source), rng_(rng), observer_(position_.current_player),
          budget_(budget_of(config, hand_size)), r_(r), cache_(searcher.world_cache) {
        update_marks();
    }

    // Until the budget is spent; the world source's error ends it.
    std::optional<AgentError> run() {
        for (;;) {
            std::uint64_t batch;
            if (!slots(batch)) break;
            if (auto error = fetch(batch)) return error;
            if (cache_only_ && (batch = std::min<std::uint64_t>(cache_.size(), batch)) == 0) break;
            attempted_ += batch;
            const std::size_t first = worlds_.size();
            deal(batch);
            const std::size_t dealt = worlds_.size() - first;
            if (dealt == 0) {
                ++empty_iterations_;
                continue;
            }
            weigh(first);
            if (budget_.time_mode || worlds_.size() >= COUNT_WINDOW) solve_pending();
            solved_ += dealt;
            update_marks();
        }
        if (!worlds_.empty()) solve_pending();
        return std::nullopt;
    }

    std::uint64_t solved() const { return solved_; }
    const Sums& sums() const { return sums_; }

  private:
    static constexpr std::size_t COUNT_WINDOW = 256;

    void update_marks() {
        below_min_ = config_.min_worlds && solved_ < *config_.min_worlds;
        at_max_ = config_.max_worlds && solved_ >= *config_.max_worlds;
        empty_iterations_ = 0;
    }

    // Whether another iteration runs, and its slots: count mode until the
    // worlds are attempted; time mode until the deadline (past it while
    // short of min_worlds, unless 64 iterations in a row dealt nothing) or
    // max_worlds.
    bool slots(std::uint64_t& batch) const {
        if (!budget_.time_mode) {
            if (attempted_ >= budget_.worlds) return false;
            batch = std::min(budget_.worlds - attempted_, budget_.threads);
            return true;
        }
        if (platform::now() >= budget_.deadline && !(below_min_ && empty_iterations_ < 64))
            return false;
        batch = budget_.threads;
        return !at_max_;
    }

    // Asks the world source when the cache holds fewer worlds than the
    // slots, unless the source has run dry; in time mode a source slower
    // than the time left turns the search to what the cache holds, and so
    // does reaching max_worlds with the cache. The request is raised by the
    // source's yield; at most the count asked is kept. One request asks for
    // at most a piece of worlds: a larger budget or batch is fetched piece
    // by piece as the cache runs short, with the clock read between pieces.
    std::optional<AgentError> fetch(std::uint64_t batch) {
        if (cache_only_ || !source_ || dry_ || cache_.size() >= batch) return std::nullopt;
        const auto now = platform::now();
        const double left_us =
            now >= budget_.deadline ? 0.0 : Micros(budget_.deadline - now).count();
        if (budget_.time_mode && !below_min_ && r_.fetch_calls > 0 &&
            searcher_.latency_avg_us > 0.0 && searcher_.latency_avg_us > left_us) {
            cache_only_ = true;
            return std::nullopt;
        }
        const std::uint64_t size = budget_.time_mode ? config_.batch : budget_.worlds - attempted_;
        std::uint64_t request = std::max(batch, size);
        if (config_.max_worlds) {
            const std::uint64_t have = solved_ + cache_.size();
            if (have >= *config_.max_worlds) {
                cache_only_ = true;
                return std::nullopt;
            }
            request = std::min<std::uint64_t>(request, *config_.max_worlds - have);
        }
        const double y = std::max(searcher_.yield_avg, 5.0 / 9.0);
        const std::uint32_t req32 = saturate_u32(static_cast<double>(request));
        const std::uint32_t ask = std::min(
            WORLD_PIECE, std::max(req32, saturate_u32(std::ceil(static_cast<double>(request) / y))));
        const auto t0 = platform::now();
        auto answer = source_->sample(position_, observer_, ask, rng_);
        const double e = Micros(platform::now() - t0).count();
        if (!answer) return std::move(answer.error());
        if (!filter_) filter_.emplace(position_, observer_);
        std::size_t received = 0;
        for (const World& w : answer->worlds) {
            if (received >= ask) break;
            if (!filter_->keeps(w)) continue;
            cache_.push_back({w, answer->uniform});
            ++received;
        }
        searcher_.yield_avg =
            static_cast<double>(received) / ask * 0.25 + searcher_.yield_avg * 0.75;
        searcher_.latency_avg_us = searcher_.latency_avg_us == 0.0
                                       ? e
                                       : e * 0.25 + searcher_.latency_avg_us * 0.75;
        r_.fetch_time_us += static_cast<std::uint64_t>(e);
        r_.fetch_calls = saturating_add(r_.fetch_calls, 1);
        r_.worlds_requested = saturating_add(r_.worlds_requested, ask);
        r_.worlds_received = saturating_add(r_.worlds_received, received);
        if (received == 0) dry_ = true;
        return std::nullopt;
    }

    // Each slot a cached world, else a belief-weighted world (a share
    // belief_frac of the slots, while the belief matrix exists), else a
    // uniform one; a slot whose sampler fails stays empty. The dealers are
    // prepared once, at their first world, and draw what determinize_weighted
    // and determinize_uniform would.
    void deal(std::uint64_t batch) {
        for (std::uint64_t slot = 0; slot < batch; ++slot) {
            if (!cache_.empty()) {
                worlds_.push_back(apply_world(position_, cache_.back().world));
                origins_.push_back(cache_.back().uniform ? Origin::Uniform : Origin::Injected);
                cache_.pop_back();
                continue;
            }
            if (!matrix_done_) {
                if (const auto matrix =
                        belief_matrix(searcher_, position_, config_.use_belief_net, observer_))
                    weighted_.emplace(checked_, observer_, *matrix);
                matrix_done_ = true;
            }
            if (weighted_) {
                const float u = platform::uniform_float(rng_);
                if (u < config_.belief_frac) {
                    const GameState g = weighted_->deal(rng_);
                    if (!sample_failed(g)) {
                        worlds_.push_back(g);
                        origins_.push_back(Origin::Belief);
                        continue;
                    }
                }
            }
            if (!uniform_) uniform_.emplace(checked_, observer_);
            const GameState g = uniform_->deal(rng_);
            if (!sample_failed(g)) {
                worlds_.push_back(g);
                origins_.push_back(Origin::Uniform);
            }
        }
    }

    // Weight 1, or the credibility weight of the worlds dealt from `first` on.
    void weigh(std::size_t first) {
        weights_.resize(worlds_.size(), 1.0f);
        if (config_.cred_alpha > 0.0f)
            for (std::size_t i = first; i < worlds_.size(); ++i)
                weights_[i] = credibility_weight(searcher_, worlds_[i], observer_, config_.cred_alpha);
    }

    // Solves the pending worlds and adds every root card's weighted value
    // and points to the sums; counts the worlds by origin.
    void solve_pending() {
        solve_worlds(worlds_, config_.parallel, searcher_.table, results_);
        for (std::size_t i = 0; i < worlds_.size(); ++i) {
            const double w = weights_[i];
            const RootMoves& rm = results_[i];
            for (unsigned j = 0; j < rm.count; ++j) {
                const Card c = rm.moves[j].card & 31;
                const std::int16_t v = rm.moves[j].score;
                sums_.value[c] +=
                    w * move_value(config_.objective, worlds_[i], v, searcher_.played_by());
                sums_.points[c] += w * v;
                sums_.weight[c] += w;
            }
            switch (origins_[i]) {
            case Origin::Injected: ++r_.counts.injected; break;
            case Origin::Belief: ++r_.counts.belief; break;
            case Origin::Uniform: ++r_.counts.uniform; break;
            }
        }
        worlds_.clear();
        origins_.clear();
        weights_.clear();
    }

    const IsddConfig& config_;
    IsddSearcher& searcher_;
    const CheckedPosition& checked_;
    const GameState& position_; // checked_'s
    WorldSource* source_;
    platform::RandomSource& rng_;
    const Seat observer_;
    const Budget budget_;
    IsddResult& r_;
    std::vector<CachedWorld>& cache_;
    std::optional<WorldFilter> filter_; // built at the first fetch
    Sums sums_;
    std::uint64_t attempted_ = 0, solved_ = 0;
    unsigned empty_iterations_ = 0;
    bool dry_ = false, cache_only_ = false, matrix_done_ = false;
    bool below_min_ = false, at_max_ = false;
    std::optional<WeightedDealer> weighted_; // while the belief matrix exists
    std::optional<UniformDealer> uniform_;
    // The worlds dealt but not yet solved, with their origins and weights.
    std::vector<GameState> worlds_;
    std::vector<Origin> origins_;
    std::vector<float> weights_;
    std::vector<RootMoves> results_;
};

// Every legal card in ascending order with its weighted mean (the neutral
// value without evidence), and the choice: the best mean for the mover's
// side, ties to the better mean points for that side, then the lower card;
// the lowest legal card when no world was solved.
void choose(IsddResult& r, CardMask legal, const Sums& sums, bool ns, double neutral,
            std::uint64_t solved) {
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
}

} // namespace

AgentResult<IsddResult> is_dd_search(const IsddConfig& config, IsddSearcher& searcher,
                                     const GameState& position, WorldSource* source,
                                     platform::RandomSource& rng) {
    const auto checked = CheckedPosition::check(position);
    if (!checked) {
        searcher.world_cache.clear();
        return std::unexpected(refusal_of(checked.error()));
    }
    return is_dd_search(config, searcher, *checked, source, rng);
}

AgentResult<IsddResult> is_dd_search(const IsddConfig& config, IsddSearcher& searcher,
                                     const CheckedPosition& checked, WorldSource* source,
                                     platform::RandomSource& rng) {
    // The cache serves one position only, whatever the way out.
    struct CacheGuard {
        std::vector<CachedWorld>& cache;
        ~CacheGuard() { cache.clear(); }
    } guard{searcher.world_cache};

    const GameState& position = checked.state();
    if (auto error = unsearchable(position)) return std::unexpected(std::move(*error));
    const Seat observer = position.current_player;
    const CardMask legal = legal_moves(position);
    const double neutral = neutral_value(config.objective);
    const auto cards_in_hand = static_cast<std::uint8_t>(popcount(position.hands[observer]));

    if (config.early_termination && popcount(legal) == 1) {
        IsddResult r;
        r.cards_in_hand = cards_in_hand;
        r.chosen = lowest_card(legal);
        r.candidates.emplace_back(r.chosen, static_cast<float>(neutral));
        return r;
    }
    if (const auto& tracker = searcher.tracker()) {
        if (const auto world = deduced_world(position, observer, *tracker))
            return solve_deduced(*world, searcher, config.objective, observer, cards_in_hand);
    }

    IsddResult r;
    r.cards_in_hand = cards_in_hand;
    WorldLoop loop(config, searcher, checked, source, rng, cards_in_hand, r);
    if (auto error = loop.run()) return std::unexpected(std::move(*error));
    r.cache_leftover =
        static_cast<std::uint32_t>(std::min<std::size_t>(searcher.world_cache.size(), UINT32_MAX));
    searcher.world_cache.clear();
    r.worlds_solved = static_cast<std::uint32_t>(std::min<std::uint64_t>(loop.solved(), UINT32_MAX));
    choose(r, legal, loop.sums(), ns_seat(observer), neutral, loop.solved());
    return r;
}

} // namespace duvrel::search
