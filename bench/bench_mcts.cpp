// MCTS and IS-MCTS on seeded play positions: iterations per second of the
// perfect-information search at the first lead and later in the deal, and
// what an IS-MCTS decision spends around its worlds' searches (drawing each
// world, clearing the tree, voting) against the searches themselves.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_positions.hpp"
#include "dd/determinize.hpp"
#include "search/mcts.hpp"
#include "search/naive_ismcts.hpp"

using namespace duvrel::engine;
using namespace duvrel::search;
using duvrel::platform::Rng;

namespace {

constexpr std::uint32_t ITERATIONS = 5000;

// One search of ITERATIONS per benchmark iteration, over 50 seeded deals
// after `tricks` tricks; the rate counter is MCTS iterations per second.
void BM_Mcts(benchmark::State& st) {
    const auto positions = benchpos::positions(0x3C75, 50, static_cast<int>(st.range(0)));
    MctsTree tree;
    Rng rng = Rng::from_seed(1);
    MctsParams params;
    params.iterations = ITERATIONS;
    std::size_t i = 0;
    for (auto _ : st) {
        mcts_run(tree, positions[i], params, rng);
        benchmark::DoNotOptimize(tree.nodes.data());
        if (++i == positions.size()) i = 0;
    }
    st.counters["iterations/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * ITERATIONS,
                           benchmark::Counter::kIsRate);
}

// A naive IS-MCTS decision (count mode, 20 worlds, 50 iterations at a full
// hand) against the same worlds searched alone: "overhead_%" is the share
// the decision adds to its searches.
void BM_NaiveIsmctsOverhead(benchmark::State& st) {
    using Clock = std::chrono::steady_clock;
    const auto positions = benchpos::positions(0x3C76, 50, static_cast<int>(st.range(0)));
    const NaiveIsmctsConfig config;
    MctsTree tree;
    double decision_ns = 0, search_ns = 0;
    std::size_t i = 0;
    std::uint64_t seed = 1;
    for (auto _ : st) {
        const GameState& g = positions[i];
        const Seat o = g.current_player;
        Rng a = Rng::from_seed(seed), b = Rng::from_seed(seed);
        ++seed;
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(naive_ismcts_search(tree, g, config, a));
        auto t1 = Clock::now();
        decision_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        // The heuristic rollouts draw nothing: the same generator deals the
        // same worlds.
        st.PauseTiming();
        MctsParams params;
        params.iterations = ismcts::world_iterations(popcount(g.hands[o]), config.iterations);
        for (std::uint32_t w = 0; w < config.determinizations; ++w) {
            const GameState world = determinize_uniform(g, o, b);
            if (sample_failed(world)) continue;
            auto s0 = Clock::now();
            mcts_run(tree, world, params, b);
            search_ns += std::chrono::duration<double, std::nano>(Clock::now() - s0).count();
        }
        st.ResumeTiming();
        if (++i == positions.size()) i = 0;
    }
    st.counters["overhead_%"] = 100.0 * (decision_ns - search_ns) / search_ns;
    st.counters["world_us"] =
        search_ns / 1000.0 / (static_cast<double>(st.iterations()) * config.determinizations);
}

} // namespace

BENCHMARK(BM_Mcts)->ArgName("tricks")->Arg(0)->Arg(2)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveIsmctsOverhead)
    ->ArgName("tricks")
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Arg(7)
    ->Unit(benchmark::kMicrosecond);

// One uniform world from scratch.
static void BM_DeterminizeUniform(benchmark::State& st) {
    const auto positions = benchpos::positions(0x3C76, 50, static_cast<int>(st.range(0)));
    Rng rng = Rng::from_seed(1);
    std::size_t i = 0;
    for (auto _ : st) {
        const GameState& g = positions[i];
        benchmark::DoNotOptimize(determinize_uniform(g, g.current_player, rng));
        if (++i == positions.size()) i = 0;
    }
}
BENCHMARK(BM_DeterminizeUniform)->ArgName("tricks")->Arg(0)->Arg(4)->Arg(7);

// The same world from a dealer prepared once for the position, as the
// IS-MCTS loops draw them.
static void BM_UniformDealerDeal(benchmark::State& st) {
    const auto positions = benchpos::positions(0x3C76, 50, static_cast<int>(st.range(0)));
    std::vector<UniformDealer> dealers;
    for (const GameState& g : positions) dealers.emplace_back(g, g.current_player);
    Rng rng = Rng::from_seed(1);
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(dealers[i].deal(rng));
        if (++i == dealers.size()) i = 0;
    }
}
BENCHMARK(BM_UniformDealerDeal)->ArgName("tricks")->Arg(0)->Arg(4)->Arg(7);
