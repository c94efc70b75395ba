// The observation encoders on positions of seeded deals played with random
// legal actions: the 415 play observation (what Env.step returns), the
// canonical 411 one, and the bid observation in its base and widest forms.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <vector>

#include "bid/bid_obs.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/bidding.hpp"

using namespace duvrel::engine;
using duvrel::platform::Rng;
using duvrel::engine::DealContext;

namespace {

// Builds a repeatable set of game snapshots, then times one observation encoding per iteration
// over them. The snapshots come from stepping seeded deals to the end while a context records the
// bids and cards beside the game state, since the encoders read both. Each benchmark prepares its
// set and buffer before the timed loop, then cycles through the set with a wrapping index.
struct Position {
    GameState g;
    DealContext ctx;
};

// Clears the k lowest set bits, then takes the index of the lowest one left: for mask 0b10110 and
// k = 1, bit 1 goes and the result is 2. The mask must not be zero.
std::uint8_t random_action(std::uint64_t legal, Rng& rng) {
    int k = static_cast<int>(duvrel::platform::below(rng, std::popcount(legal)));
    while (k--) legal &= legal - 1;
    return static_cast<std::uint8_t>(std::countr_zero(legal));
}

// Every position of 200 seeded deals, auction positions included when asked.
std::vector<Position> positions(bool auction) {
    std::vector<Position> out;
    // One generator serves both deals and actions, so an extra draw anywhere changes what follows.
    // The auction flag draws nothing, so both settings play the same deals.
    Rng rng = Rng::from_seed(7);
    for (int d = 0; d < 200; ++d) {
        Position p{GameState::random_deal(static_cast<Seat>(d & 3), rng), {}};
        p.ctx.start_deal(p.g);
        bool opened = false;
        while (p.g.phase != Phase::Done) {
            // The copy is taken before the action is chosen, so its context holds only earlier
            // actions.
            if (p.g.phase == Phase::Playing || auction) out.push_back(p);
            std::uint8_t a;
            if (p.g.phase == Phase::Bidding) {
                // An opening bid, then mostly passes.
                const std::uint64_t bids = legal_bid_mask(p.g) & ~std::uint64_t{1};
                // The first turn bids whenever a bid is legal; later turns do so one time in four.
                const bool bid = bids && (!opened || (rng.next_u32() & 3) == 0);
                a = bid ? random_action(bids, rng) : PASS;
                opened = true;
                p.ctx.bid_history.emplace_back(p.g.current_player, a);
            } else {
                a = random_action(legal_moves(p.g), rng);
                p.ctx.play_order.push_back(a);
                p.ctx.played_by[p.g.current_player] |= bit(a);
            }
            // Stepping comes last because the context entries above need the seat that is acting.
            p.g.step(a);
        }
    }
    return out;
}

} // namespace

static void BM_PlayObs415(benchmark::State& st) {
    const auto ps = positions(false);
    std::array<float, 415> buf;
    std::size_t i = 0;
    for (auto _ : st) {
        duvrel::dmc::encode_dmc_obs(buf, ps[i].g, ps[i].ctx);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
        if (++i == ps.size()) i = 0;
    }
}
BENCHMARK(BM_PlayObs415);

static void BM_PlayObsCanonical411(benchmark::State& st) {
    const auto ps = positions(false);
    std::array<float, 411> buf;
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(duvrel::dmc::encode_dmc_obs_canonical(buf, ps[i].g, ps[i].ctx));
        benchmark::ClobberMemory();
        if (++i == ps.size()) i = 0;
    }
}
BENCHMARK(BM_PlayObsCanonical411);

static void BM_BidObs(benchmark::State& st) {
    const auto dim = static_cast<std::size_t>(st.range(0));
    const bool canonical = st.range(1) != 0;
    auto ps = positions(true);
    // Play positions were collected too and must go before timing.
    std::erase_if(ps, [](const Position& p) { return p.g.phase != Phase::Bidding; });
    std::vector<float> buf(dim);
    std::size_t i = 0;
    for (auto _ : st) {
        if (canonical)
            benchmark::DoNotOptimize(duvrel::bid::encode_bid_obs_canonical(
                buf, ps[i].g, ps[i].ctx.bid_history, 500, 900, dim));
        else
            duvrel::bid::encode_bid_obs_for_dim(buf, ps[i].g, ps[i].ctx.bid_history, 500, 900, dim);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
        if (++i == ps.size()) i = 0;
    }
}
// The pairs are the observation width and whether the canonical encoder runs.
BENCHMARK(BM_BidObs)->Args({108, 0})->Args({123, 0})->Args({123, 1});
