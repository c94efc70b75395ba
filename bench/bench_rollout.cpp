// The card policies and the rollouts on seeded positions: one decision of
// heuristic_card, maxi_play and rule_play over every play position of 64
// seeded deals, and whole rollouts (random and by each policy) from the first
// lead and from a fresh deal.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_positions.hpp"
#include "bid/maxi.hpp"
#include "rule_player/heuristic.hpp"
#include "rule_player/rule_player.hpp"
#include "search/rollout.hpp"

using namespace duvrel::engine;
using namespace duvrel::search;
using duvrel::platform::Rng;

namespace {

// Every position of 64 seeded deals played out by the heuristic policy.
const std::vector<GameState>& play_positions() {
    static const std::vector<GameState> out = [] {
        std::vector<GameState> v;
        for (const GameState& start : benchpos::positions(0x7011, 64, 0)) {
            GameState g = start;
            while (g.phase == Phase::Playing) {
                v.push_back(g);
                g.step(heuristic_card(g));
            }
        }
        return v;
    }();
    return out;
}

template <class F> void per_position(benchmark::State& st, F policy) {
    const auto& ps = play_positions();
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(policy(ps[i]));
        if (++i == ps.size()) i = 0;
    }
}

} // namespace

static void BM_HeuristicCard(benchmark::State& st) { per_position(st, heuristic_card); }
BENCHMARK(BM_HeuristicCard);
static void BM_MaxiPlay(benchmark::State& st) { per_position(st, duvrel::bid::maxi_play); }
BENCHMARK(BM_MaxiPlay);
static void BM_RulePlay(benchmark::State& st) { per_position(st, duvrel::rule_player::rule_play); }
BENCHMARK(BM_RulePlay);

// A whole play of 32 cards from the first lead.
static void BM_RandomRollout_FirstLead(benchmark::State& st) {
    const auto starts = benchpos::positions(0x7012, 200, 0);
    Rng rng = Rng::from_seed(1);
    std::size_t i = 0;
    for (auto _ : st) {
        GameState g = starts[i];
        benchmark::DoNotOptimize(random_rollout(g, rng));
        if (++i == starts.size()) i = 0;
    }
}
BENCHMARK(BM_RandomRollout_FirstLead);

// Rollouts by the policy of the benchmark's argument over the positions.
void policy_rollouts(benchmark::State& st, const std::vector<GameState>& starts) {
    const auto policy = static_cast<RolloutPolicy>(st.range(0));
    Rng rng = Rng::from_seed(1);
    std::size_t i = 0;
    for (auto _ : st) {
        GameState g = starts[i];
        benchmark::DoNotOptimize(policy_rollout(g, policy, rng));
        if (++i == starts.size()) i = 0;
    }
}

static void BM_PolicyRollout_FirstLead(benchmark::State& st) {
    policy_rollouts(st, benchpos::positions(0x7012, 200, 0));
}
BENCHMARK(BM_PolicyRollout_FirstLead)->ArgName("policy")->DenseRange(0, 3);

// A fresh deal: the auction and, when it makes a contract, the play.
static void BM_PolicyRollout_FreshDeal(benchmark::State& st) {
    std::vector<GameState> deals;
    Rng seed = Rng::from_seed(2);
    for (int i = 0; i < 200; ++i) deals.push_back(GameState::random_deal(i & 3, seed));
    policy_rollouts(st, deals);
}
BENCHMARK(BM_PolicyRollout_FreshDeal)->ArgName("policy")->DenseRange(0, 3);
