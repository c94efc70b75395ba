// The double-dummy solver on a fixed set of 200 seeded deals (random dealer
// and trump, a one-bid auction, then seeded random legal play): the root
// driver with a fresh table at the first lead and after 1, 2 and 4 tricks,
// the position solve at the first lead, and a plain alpha-beta with a table
// but no ordering or reduction at 4 tricks left for comparison.
//
// Every benchmark solves each position once per iteration and reports the
// median, 90th percentile and mean time of one solve, the nodes of one solve
// and the nodes per second (dd_search and shallow_search calls together).
// The node total is a regression signal: it changes only when the search
// does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/bidding.hpp"
#include "bench_positions.hpp"
#include "dd/solver.hpp"

using namespace duvrel::engine;
using namespace duvrel::search;
using duvrel::platform::below;
using duvrel::platform::Rng;

namespace {

constexpr int DEALS = 200;


std::vector<GameState> positions(int tricks) { return benchpos::positions(0xd0d0, DEALS, tricks); }
using benchpos::percentile;


double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// Wall time per solve, and the thread's CPU time (cpu_*), which a loaded
// machine disturbs less.
template <class Solve> void run(benchmark::State& st, int tricks, Solve solve) {
    const auto ps = positions(tricks);
    std::vector<double> ms(ps.size()), cpu(ps.size());
    std::uint64_t nodes = 0;
    double total_s = 0, cpu_s = 0;
    for (auto _ : st) {
        nodes = 0;
        total_s = cpu_s = 0;
        for (std::size_t i = 0; i < ps.size(); ++i) {
            const double c0 = thread_cpu_ms();
            const auto t0 = std::chrono::steady_clock::now();
            nodes += solve(ps[i]);
            const auto t1 = std::chrono::steady_clock::now();
            cpu[i] = thread_cpu_ms() - c0;
            ms[i] = std::chrono::duration<double, std::milli>(t1 - t0).count();
            total_s += ms[i] / 1000;
            cpu_s += cpu[i] / 1000;
        }
    }
    st.counters["median_ms"] = percentile(ms, 0.5);
    st.counters["p90_ms"] = percentile(ms, 0.9);
    st.counters["mean_ms"] = total_s * 1000 / ps.size();
    st.counters["cpu_median_ms"] = percentile(cpu, 0.5);
    st.counters["cpu_p90_ms"] = percentile(cpu, 0.9);
    st.counters["nodes"] = double(nodes) / ps.size();
    st.counters["Mnodes_per_s"] = nodes / total_s / 1e6;
    st.counters["cpu_Mnodes_per_s"] = nodes / cpu_s / 1e6;
}

std::uint64_t root_solve(const GameState& g) {
    SearchStats s;
    benchmark::DoNotOptimize(solve_root_moves(g, nullptr, &s));
    return s.nodes + s.shallow_nodes;
}

// Plain alpha-beta with a table and nothing else: cards in ascending order,
// no reduction, no killers or history; exact key, depth-independent entries.
struct PlainTable {
    struct Entry {
        std::uint64_t key = 0;
        std::int16_t value = 0;
        std::uint8_t bound = 0, used = 0;
    };
    std::vector<Entry> e = std::vector<Entry>(1 << 18);
};

std::uint64_t plain_key(const GameState& g) {
    std::uint32_t trick;
    static_assert(sizeof(trick) == sizeof(g.current_trick));
    std::memcpy(&trick, g.current_trick.data(), 4);
    std::uint64_t h = g.played * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{trick} << 16 | std::uint64_t{g.trick_leader} << 8 | g.tricks_won[0]) *
         0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 29);
}

int plain_ab(const GameState& g, int alpha, int beta, PlainTable& t, std::uint64_t& nodes) {
    ++nodes;
    if (g.phase == Phase::Done) return g.points[0];
    const CardMask legal = legal_moves(g);
    const std::uint64_t key = plain_key(g);
    auto& e = t.e[key & (t.e.size() - 1)];
    const int base = g.points[0];
    if (e.used && e.key == key) {
        const int v = e.value + base;
        if (e.bound == 0) return v;
        if (e.bound == 1 && v >= beta) return v;
        if (e.bound == 2 && v <= alpha) return v;
    }
    const bool ns = (g.current_player & 1) == 0;
    const int a0 = alpha, b0 = beta;
    int best = ns ? -1 : 1000;
    for (Card c : cards(legal)) {
        GameState child = g;
        play_card(child, c);
        const int v = plain_ab(child, alpha, beta, t, nodes);
        if (ns) {
            best = std::max(best, v);
            alpha = std::max(alpha, v);
        } else {
            best = std::min(best, v);
            beta = std::min(beta, v);
        }
        if (alpha >= beta) break;
    }
    e = {key, static_cast<std::int16_t>(best - base),
         static_cast<std::uint8_t>(best <= a0 ? 2 : best >= b0 ? 1 : 0), 1};
    return best;
}

std::uint64_t plain_root(const GameState& g) {
    PlainTable t;
    std::uint64_t nodes = 0;
    for (Card c : cards(legal_moves(g))) {
        GameState child = g;
        play_card(child, c);
        benchmark::DoNotOptimize(plain_ab(child, 0, 252, t, nodes));
    }
    return nodes;
}

} // namespace

static void BM_RootMoves_FirstLead(benchmark::State& st) { run(st, 0, root_solve); }
static void BM_RootMoves_After1Trick(benchmark::State& st) { run(st, 1, root_solve); }
static void BM_RootMoves_After2Tricks(benchmark::State& st) { run(st, 2, root_solve); }
static void BM_RootMoves_After4Tricks(benchmark::State& st) { run(st, 4, root_solve); }
static void BM_PositionSolve_FirstLead(benchmark::State& st) {
    run(st, 0, [](const GameState& g) {
        TranspositionTable t;
        SearchStats s;
        benchmark::DoNotOptimize(solve_position(g, t, &s));
        return s.nodes + s.shallow_nodes;
    });
}
static void BM_PlainAlphaBetaTable_After4Tricks(benchmark::State& st) {
    run(st, 4, plain_root);
}

BENCHMARK(BM_RootMoves_FirstLead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootMoves_After1Trick)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootMoves_After2Tricks)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootMoves_After4Tricks)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionSolve_FirstLead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAlphaBetaTable_After4Tricks)->Iterations(5)->Unit(benchmark::kMillisecond);
