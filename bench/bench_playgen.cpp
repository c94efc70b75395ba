// The playgen forward pass of a D = 128, L = 4, H = 4 model (3.1 MB of
// weights): one token step of a single stream, one step of a 16-row batch,
// and 16 play worlds from the first trick (the prefix run into the context,
// then one batch generating the 31 cards left; 16 x 31 cards when every row
// lives), on each kernel path. Then the local world source and whole deals
// from the auction, over a model of the same shape whose rows survive
// (every seat prefers the highest card, so it mostly follows suit), in
// worlds or deals per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/bidding.hpp"
#include "platform/rng.hpp"
#include "playgen/context.hpp"
#include "playgen/auction_deals.hpp"
#include "playgen/infer.hpp"
#include "playgen/play_worlds.hpp"
#include "worlds/local_playgen.hpp"

#include "counting_rng.hpp"
#include "kernel_path.hpp"
#include "seeded_play.hpp"

using namespace duvrel;
using namespace duvrel::playgen;

namespace {

using benchpath::use_path;

constexpr std::uint32_t D = 128, LAYERS = 4, HEADS = 4;

// A version-2 model of the benchmark's shape from its floats.
std::shared_ptr<const PlaygenModel> build(const std::vector<float>& floats) {
    std::vector<std::uint8_t> bytes(20 + 4 * floats.size());
    std::memcpy(bytes.data(), MODEL_FORMATS[1].magic.data(), 8);
    std::memcpy(bytes.data() + 8, &D, 4);
    std::memcpy(bytes.data() + 12, &LAYERS, 4);
    std::memcpy(bytes.data() + 16, &HEADS, 4);
    std::memcpy(bytes.data() + 20, floats.data(), 4 * floats.size());
    auto loaded = PlaygenModel::from_bytes(bytes);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
        std::abort();
    }
    return std::make_shared<const PlaygenModel>(std::move(*loaded));
}

std::size_t float_count() { return *model_float_count(MODEL_FORMATS[1], D, LAYERS); }

std::shared_ptr<const PlaygenModel> model() {
    static const std::shared_ptr<const PlaygenModel> m = [] {
        std::vector<float> f(float_count());
        platform::Rng rng = platform::Rng::from_seed(1);
        for (float& v : f) v = (platform::uniform_float(rng) * 2.0f - 1.0f) * 0.1f;
        return build(f);
    }();
    return m;
}

// Every tensor zero but the head biases: the card head prefers the highest
// card index, the bid head opens 80 spades and then passes. Its steps cost
// what those of any model of its shape cost.
std::shared_ptr<const PlaygenModel> following_model() {
    static const std::shared_ptr<const PlaygenModel> m = [] {
        std::vector<float> f(float_count(), 0.0f);
        const std::size_t card_b = f.size() - 43 * D - 43 - 32;
        for (std::size_t i = 0; i < 32; ++i) f[card_b + i] = static_cast<float>(i);
        float* bid_b = f.data() + f.size() - 43;
        bid_b[1] = 4.0f;
        bid_b[engine::PASS] = 2.0f;
        return build(f);
    }();
    return m;
}

Token some_token(std::size_t i) {
    return make_token(static_cast<std::uint8_t>(1 + i % 30), static_cast<std::uint8_t>(i % 5),
                      static_cast<std::uint8_t>(i % 4), static_cast<TokenPhase>(i % 3));
}

constexpr std::size_t PREFIX = 60;

void BM_TokenStep(benchmark::State& st) {
    if (!use_path(st)) return;
    const PlaygenModel& m = *model();
    KvCache cache(m);
    for (std::size_t i = 0; i < PREFIX; ++i) forward_token(m, cache, some_token(i), i);
    for (auto _ : st) {
        const auto h = forward_token(m, cache, some_token(PREFIX), PREFIX);
        benchmark::DoNotOptimize(h.data());
        cache.truncate(PREFIX);
    }
}
BENCHMARK(BM_TokenStep)->Arg(0)->Arg(1)->ArgName("avx2")->Unit(benchmark::kMicrosecond);

// Rows at positions 60 to 121 (a fresh copy of the prefix when full).
void BM_BatchStep16(benchmark::State& st) {
    if (!use_path(st)) return;
    const PlaygenModel& m = *model();
    KvCache cache(m);
    for (std::size_t i = 0; i < PREFIX; ++i) forward_token(m, cache, some_token(i), i);
    constexpr std::size_t rows = 16;
    BatchKvCache batch = BatchKvCache::from_prefix(m, cache, rows);
    std::vector<Token> tokens(rows);
    for (std::size_t r = 0; r < rows; ++r) tokens[r] = some_token(7 * r);
    const std::vector<std::uint8_t> active(rows, 1);
    for (auto _ : st) {
        if (batch.lengths()[0] == m.max_positions) {
            st.PauseTiming();
            batch = BatchKvCache::from_prefix(m, cache, rows);
            st.ResumeTiming();
        }
        const auto h = forward_step(m, batch, tokens, active);
        benchmark::DoNotOptimize(h.data());
    }
}
BENCHMARK(BM_BatchStep16)->Arg(0)->Arg(1)->ArgName("avx2")->Unit(benchmark::kMicrosecond);

// A deal after its auction (one bid, three passes) and its first card,
// observed action by action from the dealt position by a context or a
// world source.
template <class Observer>
void observe_deal(Observer& ctx, const seeded::PlayedDeal& deal, engine::Seat observer) {
    ctx.begin(deal.start, observer);
    engine::GameState g = deal.start;
    for (const std::uint8_t a : deal.actions) {
        ctx.observe(g, g.current_player, a);
        g.step(a);
    }
}

// With following:1 over the model whose rows survive, and the cards
// generated per second (rows that die early generate fewer).
void BM_Worlds16FirstTrick(benchmark::State& st) {
    if (!use_path(st)) return;
    const seeded::PlayedDeal deal = seeded::deal(7, 1);
    const engine::Seat observer = deal.now.current_player;
    PlaygenContext ctx(st.range(1) ? following_model() : model());
    seeded::CountingRng rng(3);
    double kept = 0;
    for (auto _ : st) {
        observe_deal(ctx, deal, observer);
        const auto worlds = sample_play_worlds(ctx, deal.now, 16, 1.0f, rng);
        kept += static_cast<double>(worlds.size());
        benchmark::DoNotOptimize(worlds.data());
    }
    st.counters["worlds"] = benchmark::Counter(kept, benchmark::Counter::kAvgIterations);
    st.counters["cards_per_s"] =
        benchmark::Counter(static_cast<double>(rng.draws), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Worlds16FirstTrick)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"avx2", "following"})
    ->Unit(benchmark::kMillisecond);

// The same work when no row dies (an untrained model lets most rows die
// early): the prefix run into the context, then 16 rows through the 61
// batch steps and 31 card heads of the 31 cards left.
void BM_Worlds16FirstTrickFullRows(benchmark::State& st) {
    if (!use_path(st)) return;
    const seeded::PlayedDeal deal = seeded::deal(7, 1);
    const engine::Seat observer = deal.now.current_player;
    const PlaygenModel& m = *model();
    PlaygenContext ctx(model());
    constexpr std::size_t rows = 16;
    std::vector<Token> tokens(rows);
    const std::vector<std::uint8_t> active(rows, 1);
    float sink = 0;
    for (auto _ : st) {
        observe_deal(ctx, deal, observer);
        ctx.flush_pending();
        BatchKvCache batch =
            BatchKvCache::from_prefix(m, ctx.cache(), rows, ctx.cache().length() + 62);
        for (int card = 0; card < 31; ++card) {
            for (std::size_t r = 0; r < rows; ++r)
                tokens[r] = to_act_token((card + r) & 3, TokenPhase::Play);
            const auto hidden = forward_step(m, batch, tokens, active);
            for (std::size_t r = 0; r < rows; ++r) {
                sink += card_logits(m, hidden.subspan(r * m.d_model, m.d_model),
                                    batch.norm_scratch())[card];
                tokens[r] = make_token(static_cast<std::uint8_t>(TOK_CARD + (card & 7)), card & 3,
                                       (card + r) & 3, TokenPhase::Play);
            }
            if (card < 30) forward_step(m, batch, tokens, active);
        }
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_Worlds16FirstTrickFullRows)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("avx2")
    ->Unit(benchmark::kMillisecond);

// The local world source asked for n worlds after the first card: batches
// of at most 16 rows while worlds are missing, then the consistency filter.
// Rows that die early make some batches short; cards_per_s is the
// generator's throughput, which the full-row figure above bounds.
void BM_LocalSourceFirstTrick(benchmark::State& st) {
    if (!use_path(st)) return;
    const seeded::PlayedDeal deal = seeded::deal(7, 1);
    const engine::Seat observer = deal.now.current_player;
    const auto n = static_cast<unsigned>(st.range(1));
    worlds::LocalPlaygenSource source(following_model(), 1.0f);
    seeded::CountingRng rng(3);
    double kept = 0;
    for (auto _ : st) {
        observe_deal(source, deal, observer);
        const auto worlds = source.sample(deal.now, observer, n, rng);
        kept += static_cast<double>(worlds->worlds.size());
        benchmark::DoNotOptimize(worlds->worlds.data());
    }
    st.counters["worlds"] = benchmark::Counter(kept, benchmark::Counter::kAvgIterations);
    st.counters["worlds_per_s"] = benchmark::Counter(kept, benchmark::Counter::kIsRate);
    st.counters["cards_per_s"] =
        benchmark::Counter(static_cast<double>(rng.draws), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalSourceFirstTrick)
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({1, 40})
    ->ArgNames({"avx2", "n"})
    ->Unit(benchmark::kMillisecond);

// 16 whole deals from the dealt position: the prefix run into the context,
// then the auction and the 32 cards of every row.
void BM_AuctionDeals16(benchmark::State& st) {
    if (!use_path(st)) return;
    const seeded::PlayedDeal deal = seeded::deal(7, 0);
    const engine::Seat observer = deal.start.current_player;
    PlaygenContext ctx(following_model());
    platform::Rng rng = platform::Rng::from_seed(3);
    double kept = 0;
    for (auto _ : st) {
        ctx.begin(deal.start, observer);
        const auto deals = sample_auction_deals(ctx, deal.start, 16, 1.0f, rng);
        kept += static_cast<double>(deals->size());
        benchmark::DoNotOptimize(deals->data());
    }
    st.counters["deals"] = benchmark::Counter(kept, benchmark::Counter::kAvgIterations);
    st.counters["deals_per_s"] = benchmark::Counter(kept, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuctionDeals16)->Arg(0)->Arg(1)->ArgName("avx2")->Unit(benchmark::kMillisecond);

} // namespace
