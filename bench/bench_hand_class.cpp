// Ranking, unranking and coding hands over a fixed set of seeded hands.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/game.hpp"
#include "hand_class/hand_class.hpp"

using namespace duvrel::hand_class;
using duvrel::engine::GameState;
using duvrel::platform::Rng;

namespace {

// Built on the first call and then shared by the benchmarks here, so each one ranks or codes the
// same hands. 1024 deals of four hands give 4096 masks.
const std::vector<CardMask>& hands() {
    static const std::vector<CardMask> h = [] {
        std::vector<CardMask> out;
        Rng rng = Rng::from_seed(200);
        for (int i = 0; i < 1024; ++i) {
            const GameState g = GameState::random_deal(0, rng);
            out.insert(out.end(), g.hands.begin(), g.hands.end());
        }
        return out;
    }();
    return h;
}

template <class F> void over_hands(benchmark::State& st, F&& f) {
    const auto& h = hands();
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(f(h[i]));
        // Wraps without a division, which works only while the size is a power of two: 4095 + 1 =
        // 4096, and 4096 & 4095 = 0. With another deal count, such as 1000, some hands would be
        // skipped.
        i = (i + 1) & (h.size() - 1);
    }
}

} // namespace

static void BM_HandClassId(benchmark::State& st) {
    over_hands(st, [](CardMask h) { return hand_class_id(h); });
}
BENCHMARK(BM_HandClassId);

static void BM_HandClassIdTrump(benchmark::State& st) {
    // The two lowest bits of the hand serve as a cheap suit from 0 to 3 that varies between hands.
    over_hands(st, [](CardMask h) { return hand_class_id_trump(h, static_cast<Suit>(h & 3)); });
}
BENCHMARK(BM_HandClassIdTrump);

static void BM_HandFromClassId(benchmark::State& st) {
    // The mask is only a source of varied numbers here; the remainder keeps the id below
    // NUM_HAND_CLASSES, and its cost is part of the measured time.
    over_hands(st, [](CardMask h) { return hand_from_class_id(h % NUM_HAND_CLASSES); });
}
BENCHMARK(BM_HandFromClassId);

static void BM_HandFromClassIdTrump(benchmark::State& st) {
    over_hands(st, [](CardMask h) { return hand_from_class_id_trump(h % NUM_HAND_CLASSES_TRUMP); });
}
BENCHMARK(BM_HandFromClassIdTrump);

static void BM_HandCodeFull(benchmark::State& st) {
    over_hands(st, [](CardMask h) { return hand_code(h, 0, CodeLevel::Full); });
}
BENCHMARK(BM_HandCodeFull);

static void BM_Matadors(benchmark::State& st) {
    over_hands(st, [](CardMask h) { return matadors(h, static_cast<Suit>(h & 3)); });
}
BENCHMARK(BM_Matadors);
