// Dealing and copying the 84-byte state.
#include <benchmark/benchmark.h>

#include "engine/game.hpp"

using namespace duvrel::engine;
using duvrel::platform::Rng;

// Seeding stays outside the timed loop here; BM_SeedAndDeal moves it inside.
static void BM_RandomDeal(benchmark::State& st) {
    Rng rng = Rng::from_seed(1);
    for (auto _ : st) {
        GameState g = GameState::random_deal(0, rng);
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(BM_RandomDeal);

static void BM_SeedAndDeal(benchmark::State& st) {
    std::uint64_t seed = 0;
    for (auto _ : st) {
        Rng rng = Rng::from_seed(seed++);
        // The shift keeps the top two of 32 bits, so the seat is 0 to 3: a draw of 0xC0000000
        // gives 3.
        GameState g = GameState::random_deal(static_cast<Seat>(rng.next_u32() >> 30), rng);
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(BM_SeedAndDeal);

static void BM_CopyState(benchmark::State& st) {
    Rng rng = Rng::from_seed(2);
    GameState src = GameState::random_deal(0, rng);
    GameState dst;
    for (auto _ : st) {
        // Marking src as possibly changed keeps the compiler from moving the copy out of the loop;
        // the call after it keeps the stores to dst.
        benchmark::DoNotOptimize(src);
        dst = src;
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(BM_CopyState);

static void BM_RngNextU32(benchmark::State& st) {
    Rng rng = Rng::from_seed(3);
    for (auto _ : st) benchmark::DoNotOptimize(rng.next_u32());
}
BENCHMARK(BM_RngNextU32);
