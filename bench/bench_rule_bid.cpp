// The rule bidders: one decision of each deterministic bidder over the
// auction positions of 200 seeded deals, and the double-dummy bidder's
// opening (up to 8 worlds by up to 4 suits, each solved from the first lead
// on the calling thread), reported as median and 90th percentile.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_positions.hpp"
#include "bid/bid_strategy.hpp"
#include "bid/dd_bid.hpp"

using namespace duvrel::engine;
using namespace duvrel::bid;
using duvrel::platform::Rng;

namespace {

// Every auction position of 200 seeded deals bid by improved_v2.
const std::vector<GameState>& auction_positions() {
    static const std::vector<GameState> out = [] {
        std::vector<GameState> v;
        Rng rng = Rng::from_seed(0xb1d);
        for (int d = 0; d < 200; ++d) {
            GameState g = GameState::random_deal(static_cast<Seat>(d & 3), rng);
            while (g.phase == Phase::Bidding) {
                v.push_back(g);
                g.step(bid_with_strategy(BidStrategyKind::ImprovedV2, g));
            }
        }
        return v;
    }();
    return out;
}

} // namespace

static void BM_RuleBidder(benchmark::State& st) {
    const auto kind = static_cast<BidStrategyKind>(st.range(0));
    const auto& ps = auction_positions();
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(bid_with_strategy(kind, ps[i]));
        if (++i == ps.size()) i = 0;
    }
}
BENCHMARK(BM_RuleBidder)->ArgName("kind")->DenseRange(0, 5);

// Openings of 24 seeded deals, each decided once per iteration.
static void BM_DoubleDummyBid_Opening(benchmark::State& st) {
    std::vector<GameState> openings;
    Rng rng = Rng::from_seed(0xdd);
    for (int d = 0; d < 24; ++d) openings.push_back(GameState::random_deal(static_cast<Seat>(d & 3), rng));
    std::vector<double> ms(openings.size());
    for (auto _ : st) {
        for (std::size_t i = 0; i < openings.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(double_dummy_bid(openings[i]));
            ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    st.counters["median_ms"] = benchpos::percentile(ms, 0.5);
    st.counters["p90_ms"] = benchpos::percentile(ms, 0.9);
    st.counters["max_ms"] = benchpos::percentile(ms, 1.0);
}
BENCHMARK(BM_DoubleDummyBid_Opening)->Iterations(1)->Unit(benchmark::kMillisecond);
