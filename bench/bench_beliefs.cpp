// The card-belief tracker: starting a deal and following every action of it,
// as the IS-DD and smart IS-MCTS players do once per real action.
#include <benchmark/benchmark.h>

#include <bit>
#include <vector>

#include "belief/card_beliefs.hpp"
#include "engine/bidding.hpp"

using namespace duvrel::engine;
using duvrel::belief::CardBeliefs;
using duvrel::platform::Rng;

namespace {

struct Step {
    GameState before;
    Seat seat;
    std::uint8_t action;
};
struct RecordedDeal {
    GameState start;
    std::vector<Step> steps;
};

std::uint8_t random_action(std::uint64_t legal, Rng& rng) {
    int k = static_cast<int>(duvrel::platform::below(rng, std::popcount(legal)));
    while (k--) legal &= legal - 1;
    return static_cast<std::uint8_t>(std::countr_zero(legal));
}

// Seeded deals played with random legal actions, auctions that reach the play.
std::vector<RecordedDeal> recorded_deals() {
    std::vector<RecordedDeal> out;
    Rng rng = Rng::from_seed(7);
    while (out.size() < 200) {
        RecordedDeal d;
        GameState g = GameState::random_deal(static_cast<Seat>(out.size() & 3), rng);
        d.start = g;
        while (g.phase != Phase::Done) {
            std::uint64_t legal = legal_actions(g);
            if (g.phase == Phase::Bidding && (rng.next_u32() & 1)) legal &= 1;
            const std::uint8_t a = random_action(legal, rng);
            d.steps.push_back({g, g.current_player, a});
            g.step(a);
        }
        if (g.completed_tricks() == 8) out.push_back(std::move(d));
    }
    return out;
}

void observe_deals(benchmark::State& st, bool soft) {
    const auto deals = recorded_deals();
    std::size_t i = 0, actions = 0;
    for (auto _ : st) {
        const RecordedDeal& d = deals[i];
        CardBeliefs b = CardBeliefs::create(d.start, static_cast<Seat>(i & 3));
        b.soft = soft;
        for (const Step& s : d.steps) b.observe(s.before, s.seat, s.action);
        benchmark::DoNotOptimize(b);
        actions += d.steps.size();
        if (++i == deals.size()) i = 0;
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(actions));
}

} // namespace

// One whole deal per iteration; items are observed actions.
static void BM_BeliefsWholeDealSoft(benchmark::State& st) { observe_deals(st, true); }
BENCHMARK(BM_BeliefsWholeDealSoft);

static void BM_BeliefsWholeDealHard(benchmark::State& st) { observe_deals(st, false); }
BENCHMARK(BM_BeliefsWholeDealHard);

static void BM_BeliefsCreate(benchmark::State& st) {
    const auto deals = recorded_deals();
    std::size_t i = 0;
    for (auto _ : st) {
        const RecordedDeal& d = deals[i];
        // A mid-play position, where the voids and belote facts are read.
        const Step& s = d.steps[d.steps.size() / 2];
        benchmark::DoNotOptimize(CardBeliefs::create(s.before, static_cast<Seat>(i & 3)));
        if (++i == deals.size()) i = 0;
    }
}
BENCHMARK(BM_BeliefsCreate);
