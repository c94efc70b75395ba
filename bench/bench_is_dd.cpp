// IS-DD decision latency at 20 uniform worlds (count mode, no world source,
// no tracker: every world dealt by the uniform sampler) over fixed sets of
// seeded positions: the first lead, after two tricks (6 cards in hand) and
// after three (5 cards), with the worlds solved one after the other and on
// the worker pool (DUVREL_NUM_THREADS or one worker per processor).
//
// Each Decision benchmark runs every position once sequentially (seq_) and
// once on the pool (par_) and reports the median, 95th percentile and mean
// wall time of one decision, and the speed-up of the mean and the median.
//
// The SolveWorlds benchmarks compare, for the 20 worlds of each position,
// the pool with one table per worker thread kept across calls (what
// solve_worlds does) and with a fresh table built for every chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include "engine/bidding.hpp"
#include "platform/pool.hpp"
#include "bench_positions.hpp"
#include "dd/determinize.hpp"
#include "search/is_dd.hpp"

using namespace duvrel::engine;
using namespace duvrel::search;
using duvrel::platform::below;
using duvrel::platform::Rng;

namespace {


int positions_for(int tricks) { return tricks == 0 ? 30 : 100; }

std::vector<GameState> positions(int tricks) {
    return benchpos::positions(0x15dd, positions_for(tricks), tricks);
}
using benchpos::percentile;


double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / v.size();
}

// Wall time of one decision per position, in milliseconds.
std::vector<double> decisions(const std::vector<GameState>& ps, bool parallel) {
    IsddConfig c;
    c.determinizations = 20;
    c.parallel = parallel;
    std::vector<double> ms;
    for (std::size_t i = 0; i < ps.size(); ++i) {
        IsddSearcher s; // built outside the timing, as a player's is
        Rng rng = Rng::from_seed(i);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = is_dd_search(c, s, ps[i], nullptr, rng);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        if (!r) std::abort(); // a failed uniform deal leaves a slot empty now and then
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return ms;
}

void report(benchmark::State& st, const std::vector<double>& ms, const char* prefix = "") {
    const std::string p = prefix;
    st.counters[p + "median_ms"] = percentile(ms, 0.5);
    st.counters[p + "p95_ms"] = percentile(ms, 0.95);
    st.counters[p + "mean_ms"] = mean(ms);
}

void BM_Decision(benchmark::State& st, int tricks) {
    const auto ps = positions(tricks);
    const std::vector<GameState> warm(ps.begin(), ps.begin() + 3);
    for (auto _ : st) {
        // Warm-up: the code, the pool and the workers' tables.
        decisions(warm, false);
        decisions(warm, true);
        const auto seq = decisions(ps, false);
        const auto par = decisions(ps, true);
        report(st, seq, "seq_");
        report(st, par, "par_");
        st.counters["speedup_mean"] = mean(seq) / mean(par);
        st.counters["speedup_median"] = percentile(seq, 0.5) / percentile(par, 0.5);
    }
    st.counters["threads"] = duvrel::platform::pool_threads();
}

// The 20 uniform worlds of each position.
std::vector<std::vector<GameState>> world_lists(int tricks) {
    std::vector<std::vector<GameState>> out;
    for (const GameState& g : positions(tricks)) {
        Rng rng = Rng::from_seed(7);
        std::vector<GameState> ws;
        while (ws.size() < 20) {
            const GameState w = determinize_uniform(g, g.current_player, rng);
            if (!sample_failed(w)) ws.push_back(w);
        }
        out.push_back(std::move(ws));
    }
    return out;
}

template <class Solve> void solve_lists(benchmark::State& st, int tricks, Solve solve) {
    const auto lists = world_lists(tricks);
    for (const auto& ws : lists) solve(ws); // warm-up
    std::vector<double> ms;
    for (auto _ : st) {
        ms.clear();
        for (const auto& ws : lists) {
            const auto t0 = std::chrono::steady_clock::now();
            solve(ws);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    report(st, ms);
}

void BM_SolveWorlds_WorkerTables(benchmark::State& st, int tricks) {
    TranspositionTable unused;
    std::vector<RootMoves> out;
    solve_lists(st, tricks, [&](const std::vector<GameState>& ws) {
        // Batches as the search makes them: at most one world per thread.
        const std::size_t t = duvrel::platform::pool_threads();
        for (std::size_t b = 0; b < ws.size(); b += t)
            solve_worlds(std::span(ws).subspan(b, std::min(t, ws.size() - b)), true, unused, out);
    });
}

void BM_SolveWorlds_FreshTables(benchmark::State& st, int tricks) {
    std::vector<RootMoves> out(20);
    solve_lists(st, tricks, [&](const std::vector<GameState>& ws) {
        const std::size_t t = duvrel::platform::pool_threads();
        for (std::size_t b = 0; b < ws.size(); b += t) {
            const std::size_t n = std::min(t, ws.size() - b);
            duvrel::platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
                TranspositionTable table;
                for (std::size_t i = lo; i < hi; ++i) out[b + i] = solve_root_moves(ws[b + i], table);
            });
        }
    });
}

} // namespace

BENCHMARK_CAPTURE(BM_Decision, FirstLead, 0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decision, After2Tricks, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decision, FiveCards, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveWorlds_WorkerTables, After2Tricks, 2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveWorlds_FreshTables, After2Tricks, 2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveWorlds_WorkerTables, FiveCards, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveWorlds_FreshTables, FiveCards, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
