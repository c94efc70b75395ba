// The worker pool's own cost: one parallel_for of one task per thread that
// does nothing (the hand-over to the workers and back), and of tasks that
// each spin for 20 microseconds (about a small world's solve), the shape of
// an IS-DD iteration in time mode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "platform/pool.hpp"

using duvrel::platform::parallel_for;
using duvrel::platform::pool_threads;

namespace {

void spin_for(std::chrono::microseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

} // namespace

static void BM_ParallelFor_Empty(benchmark::State& st) {
    const auto tasks = static_cast<std::size_t>(pool_threads());
    std::atomic<std::size_t> seen{0};
    for (auto _ : st)
        parallel_for(tasks, [&](std::size_t b, std::size_t e) {
            seen.fetch_add(e - b, std::memory_order_relaxed);
        });
    benchmark::DoNotOptimize(seen.load());
    st.counters["threads"] = static_cast<double>(tasks);
}
BENCHMARK(BM_ParallelFor_Empty)->UseRealTime();

static void BM_ParallelFor_20usTasks(benchmark::State& st) {
    const auto tasks = static_cast<std::size_t>(pool_threads());
    for (auto _ : st)
        parallel_for(tasks, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) spin_for(std::chrono::microseconds(20));
        });
    st.counters["threads"] = static_cast<double>(tasks);
}
BENCHMARK(BM_ParallelFor_20usTasks)->UseRealTime();

// The rollout bidder's shape: many small items split over the pool.
static void BM_ParallelFor_ManyItems(benchmark::State& st) {
    const auto n = static_cast<std::size_t>(st.range(0));
    std::atomic<std::size_t> seen{0};
    for (auto _ : st)
        parallel_for(n, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) spin_for(std::chrono::microseconds(1));
            seen.fetch_add(e - b, std::memory_order_relaxed);
        });
    benchmark::DoNotOptimize(seen.load());
}
BENCHMARK(BM_ParallelFor_ManyItems)->Arg(1000)->Arg(100000)->UseRealTime();
