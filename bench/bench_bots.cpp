// Bot decisions: the IS-DD player built from a bot spec at its defaults with
// uniform worlds (20 worlds, deal-score objective), at the first lead and
// after two tricks, sequential and on the worker pool (median and 95th
// percentile of one decision over seeded deals); the DMC player with a
// network of hidden width 1024; the rule and network bid strategies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/bid.hpp"
#include "agent/bid_rollout.hpp"
#include "agent/dmc.hpp"
#include "agent/isdd.hpp"
#include "bench_positions.hpp"
#include "engine/bidding.hpp"
#include "engine/deal_context.hpp"
#include "platform/pool.hpp"

using namespace duvrel::engine;
using namespace duvrel::agent;
using duvrel::platform::Rng;

namespace {

// A seeded deal after a one-bid auction and `tricks` tricks of random play,
// with the start of the deal and every action, for a bot to be fed.
struct FedDeal {
    GameState start, now;
    std::vector<std::uint8_t> actions;
    DealContext ctx;
};

FedDeal fed_deal(std::uint64_t seed, int tricks) {
    Rng rng = Rng::from_seed(0xb075 + seed);
    FedDeal d;
    d.start = GameState::random_deal(static_cast<Seat>(rng.next_u32() >> 30), rng);
    d.now = d.start;
    d.ctx.start_deal(d.start);
    auto act = [&](std::uint8_t a) {
        d.actions.push_back(a);
        d.ctx.record(d.now, a);
        d.now.step(a);
    };
    act(static_cast<std::uint8_t>(1 + duvrel::platform::below(rng, 36)));
    for (int i = 0; i < 3; ++i) act(PASS);
    for (int i = 0; i < 4 * tricks; ++i) {
        CardMask legal = legal_moves(d.now);
        int k = static_cast<int>(duvrel::platform::below(rng, std::popcount(legal)));
        while (k--) legal &= legal - 1;
        act(lowest_card(legal));
    }
    return d;
}

std::vector<FedDeal> deals(int count, int tricks) {
    std::vector<FedDeal> v;
    for (int s = 0; s < count; ++s) v.push_back(fed_deal(s, tricks));
    return v;
}

// Wall time of one IS-DD decision per deal, the player built and fed
// outside the timing.
std::vector<double> isdd_decisions(const std::vector<FedDeal>& ds, bool parallel) {
    const std::string text = std::string("[worlds]\nsource = uniform\n[play]\nparallel = ") +
                             (parallel ? "true" : "false");
    const BotSpec spec = *parse_bot_spec(text);
    std::vector<double> ms;
    for (std::size_t i = 0; i < ds.size(); ++i) {
        const FedDeal& d = ds[i];
        auto player = build_isdd_player(spec, d.now.current_player, i, std::nullopt);
        if (!player) std::abort();
        (*player)->init_deal(d.start);
        GameState g = d.start;
        for (const std::uint8_t a : d.actions) {
            (*player)->observe(g, g.current_player, a);
            g.step(a);
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto r = (*player)->act(d.now, d.ctx);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return ms;
}

void report(benchmark::State& st, const std::vector<double>& ms, const std::string& p) {
    st.counters[p + "median_ms"] = benchpos::percentile(ms, 0.5);
    st.counters[p + "p95_ms"] = benchpos::percentile(ms, 0.95);
    double sum = 0;
    for (double x : ms) sum += x;
    st.counters[p + "mean_ms"] = sum / static_cast<double>(ms.size());
}

void BM_IsddPlayerDecision(benchmark::State& st, int tricks) {
    const auto ds = deals(tricks == 0 ? 30 : 100, tricks);
    const std::vector<FedDeal> warm(ds.begin(), ds.begin() + 2);
    for (auto _ : st) {
        isdd_decisions(warm, true);
        const auto seq = isdd_decisions(ds, false);
        const auto par = isdd_decisions(ds, true);
        report(st, seq, "seq_");
        report(st, par, "par_");
        st.counters["speedup_median"] = benchpos::percentile(seq, 0.5) / benchpos::percentile(par, 0.5);
    }
    st.counters["threads"] = duvrel::platform::pool_threads();
}

// Play positions of every trick for the card players.
std::vector<FedDeal> play_positions() {
    std::vector<FedDeal> v;
    for (int s = 0; s < 40; ++s) v.push_back(fed_deal(1000 + s, s % 8));
    return v;
}

void BM_DmcPlayerDecision(benchmark::State& st) {
    const bool canonical = st.range(0) == 411;
    const auto dim = static_cast<std::uint32_t>(st.range(0));
    SharedDmcWeights w{std::vector<float>(static_cast<std::size_t>(1024) * (dim + 2 * 1024 + 41) + 32),
                       {dim, 1024, false}};
    Rng rng = Rng::from_seed(5);
    for (float& f : w.floats) f = (duvrel::platform::uniform_float(rng) - 0.5f) * 0.05f;
    DmcPlayer player(w, canonical);
    const auto ps = play_positions();
    std::size_t i = 0;
    for (auto _ : st) {
        auto r = player.act(ps[i].now, ps[i].ctx);
        benchmark::DoNotOptimize(r);
        if (++i == ps.size()) i = 0;
    }
}

// Every auction position of 200 seeded deals bid by improved_v2.
std::vector<FedDeal> auction_positions() {
    std::vector<FedDeal> v;
    Rng rng = Rng::from_seed(0xb1d);
    for (int d = 0; d < 200; ++d) {
        FedDeal f;
        f.start = f.now = GameState::random_deal(static_cast<Seat>(d & 3), rng);
        f.ctx.start_deal(f.start);
        while (f.now.phase == Phase::Bidding) {
            v.push_back(f);
            const auto a = duvrel::bid::bid_with_strategy(BidStrategyKind::ImprovedV2, f.now);
            f.ctx.record(f.now, a);
            f.now.step(a);
        }
    }
    return v;
}

void BM_RuleBidStrategyDecision(benchmark::State& st) {
    RuleBidder bidder(static_cast<BidStrategyKind>(st.range(0)));
    const auto ps = auction_positions();
    std::size_t i = 0;
    for (auto _ : st) {
        auto r = bidder.act(ps[i].now, ps[i].ctx);
        benchmark::DoNotOptimize(r);
        if (++i == ps.size()) i = 0;
    }
}

void BM_NnBidStrategyDecision(benchmark::State& st) {
    const auto hidden = static_cast<std::uint32_t>(st.range(0));
    SharedBidWeights w{std::vector<float>(static_cast<std::size_t>(hidden) * (108 + 3) +
                                          hidden * (hidden + 3) + 43 * hidden + 43),
                       {108, hidden, 2, false}};
    Rng rng = Rng::from_seed(6);
    for (float& f : w.floats) f = (duvrel::platform::uniform_float(rng) - 0.5f) * 0.1f;
    auto bidder = BidNnBidder::create(w, "bench", {0.5f, 0.0f, true, false}, 1);
    if (!bidder) std::abort();
    const auto ps = auction_positions();
    std::size_t i = 0;
    for (auto _ : st) {
        auto r = (*bidder)->act(ps[i].now, ps[i].ctx);
        benchmark::DoNotOptimize(r);
        if (++i == ps.size()) i = 0;
    }
}

// The rollout bid strategy at its defaults (5 candidates, 20 uniform worlds,
// margin objective) with a bid network of hidden width 256 and a DMC
// network of hidden width 1024: one decision at the first bid of seeded
// deals, sequential and on the pool (median and 95th percentile).
void BM_RolloutBidderDecision(benchmark::State& st) {
    Rng rng = Rng::from_seed(8);
    auto random = [&](std::size_t n, float scale) {
        std::vector<float> f(n);
        for (float& x : f) x = (duvrel::platform::uniform_float(rng) - 0.5f) * scale;
        return f;
    };
    RolloutNets nets;
    nets.bid = std::make_shared<const SharedBidWeights>(SharedBidWeights{
        random(256 * (108 + 3) + 256 * (256 + 3) + 43 * 256 + 43, 0.1f), {108, 256, 2, false}});
    nets.dmc = std::make_shared<const SharedDmcWeights>(SharedDmcWeights{
        random(std::size_t{1024} * (415 + 2 * 1024 + 41) + 32, 0.05f), {415, 1024, false}});
    nets.bid_path = "bench";
    std::vector<GameState> deals;
    for (int d = 0; d < 12; ++d) deals.push_back(GameState::random_deal(static_cast<Seat>(d & 3), rng));
    auto decisions = [&](bool parallel) {
        std::vector<double> ms;
        for (std::size_t i = 0; i < deals.size(); ++i) {
            auto bidder = BidRolloutBidder::create(nets, BidWorlds{BidWorlds::Uniform{}},
                                                   {.parallel = parallel},
                                                   deals[i].current_player, i);
            if (!bidder) std::abort();
            DealContext ctx;
            ctx.start_deal(deals[i]);
            const auto t0 = std::chrono::steady_clock::now();
            auto r = (*bidder)->act(deals[i], ctx);
            const auto t1 = std::chrono::steady_clock::now();
            if (!r || r->determinizations != 20) std::abort();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        return ms;
    };
    for (auto _ : st) {
        decisions(true); // starts the pool
        const auto seq = decisions(false);
        const auto par = decisions(true);
        report(st, seq, "seq_");
        report(st, par, "par_");
    }
    st.counters["threads"] = duvrel::platform::pool_threads();
}

} // namespace

BENCHMARK(BM_RolloutBidderDecision)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IsddPlayerDecision, FirstLead, 0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IsddPlayerDecision, After2Tricks, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmcPlayerDecision)->Arg(415)->Arg(411)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleBidStrategyDecision)->ArgName("kind")->DenseRange(0, 5);
BENCHMARK(BM_NnBidStrategyDecision)->ArgName("hidden")->Arg(256)->Arg(512);
