// One forward pass of the bid network (108 -> 256, 2 hidden layers) and of
// the DMC network (415 -> 1024, 3 hidden layers), on each kernel path, with
// warm caches (the same network and observation every iteration).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bid/bid_net.hpp"
#include "dmc/dmc_net.hpp"

#include "kernel_path.hpp"
#include "seeded_floats.hpp"

using namespace duvrel;

namespace {

using benchpath::use_path;

// Unwraps a result or prints its message and aborts, so no benchmark runs on a network that failed
// to build. The value is moved out, which avoids copying the weights.
template <class T> T must(std::expected<T, platform::IoError> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        std::abort();
    }
    return std::move(*r);
}

void BM_BidForward(benchmark::State& st) {
    if (!use_path(st)) return;
    const bool dueling = st.range(1) != 0;
    const std::size_t d = 108, h = 256, l = 2;
    // First layer, further hidden layers, optional dueling head, then 43 outputs with biases.
    // Without dueling this is 256 * 111 + 256 * 259 + 43 * 257 = 105771 floats; dueling adds 257.
    const std::size_t n = h * (d + 3) + (l - 1) * h * (h + 3) + (dueling ? h + 1 : 0) + 43 * h + 43;
    bid::BidNet net = must(bid::BidNet::from_floats(seeded::floats(n, 1), d, h, l, dueling));
    const std::vector<float> obs = seeded::floats(d, 2);
    for (auto _ : st) {
        auto q = net.forward(obs);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_BidForward)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"avx2", "dueling"});

void BM_DmcForward(benchmark::State& st) {
    if (!use_path(st)) return;
    const bool dueling = st.range(1) != 0;
    const std::size_t d = 415, h = 1024;
    // The 41 per hidden unit is 32 output weights plus 3 extra floats for each of the three hidden
    // layers. That gives 1024 * 2504 + 32 = 2564128 floats, and 1025 more with dueling.
    const std::size_t n = h * (d + 2 * h + 41) + 32 + (dueling ? h + 1 : 0);
    // The hidden width comes before the input width here, the reverse of BidNet::from_floats. Both
    // are std::size_t, so a swap would still compile.
    dmc::DmcNet net = must(dmc::DmcNet::from_floats(seeded::floats(n, 3), h, d, dueling));
    const std::vector<float> obs = seeded::floats(d, 4);
    for (auto _ : st) {
        auto q = net.forward(obs);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_DmcForward)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"avx2", "dueling"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
