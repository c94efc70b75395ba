// The belief network's forward pass (330 -> 512 with 3 classes, 304 -> 512
// with 4) on each kernel path, the softmax into card weights, and the belief
// observation encoders on the play positions of 200 seeded deals.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "belief/belief_net.hpp"
#include "belief/belief_obs.hpp"
#include "engine/bidding.hpp"
#include "nn_kernels/nn_kernels.hpp"
#include "platform/rng.hpp"

using namespace duvrel;
using engine::GameState;
using engine::Phase;
using engine::Seat;
using platform::Rng;
using engine::DealContext;

namespace {

// The seed fixes the sequence, so the baseline and AVX2 runs work on identical weights and
// observations and their times can be compared.
std::vector<float> random_floats(std::size_t n, std::uint64_t seed, float scale = 1.0f) {
    Rng rng = Rng::from_seed(seed);
    std::vector<float> v(n);
    for (float& x : v) x = (platform::uniform_float(rng) - 0.5f) * scale;
    return v;
}

// A state and its context copied at the same moment. The encoders read both, so the two must
// describe the same point of the deal.
struct Position {
    GameState g;
    DealContext ctx;
};

// Draws a rank k below the number of set bits, clears the k lowest ones and returns the index of
// the lowest bit left. With legal = 0b101100 and k = 1, bit 2 is cleared and the result is 3. The
// mask must not be empty: countr_zero of 0 is 64, which is no action.
std::uint8_t random_action(std::uint64_t legal, Rng& rng) {
    int k = static_cast<int>(platform::below(rng, std::popcount(legal)));
    while (k--) legal &= legal - 1;
    return static_cast<std::uint8_t>(std::countr_zero(legal));
}

// Every play position of 200 seeded deals: an opening bid, three passes,
// random legal cards.
std::vector<Position> play_positions() {
    std::vector<Position> out;
    Rng rng = Rng::from_seed(7);
    for (int d = 0; d < 200; ++d) {
        Position p{GameState::random_deal(static_cast<Seat>(d & 3), rng), {}};
        p.ctx.start_deal(p.g);
        while (p.g.phase != Phase::Done) {
            // The copy is taken before the card is chosen, so current_player is still to act and
            // the context holds just the actions before this one.
            if (p.g.phase == Phase::Playing) out.push_back(p);
            std::uint8_t a;
            if (p.g.phase == Phase::Bidding) {
                // Bit 0, the pass, is left out of the mask: the first player must bid, so the
                // auction cannot end without a contract. An empty history marks that first turn.
                a = p.ctx.bid_history.empty() ? random_action(0x1FFFFFFFFFEull, rng) : 0;
                p.ctx.bid_history.emplace_back(p.g.current_player, a);
            } else {
                a = random_action(engine::legal_moves(p.g), rng);
                p.ctx.play_order.push_back(a);
                p.ctx.played_by[p.g.current_player] |= engine::bit(a);
            }
            // The step comes last because the history and played_by entries above need the player
            // who acted, and step moves the turn on.
            p.g.step(a);
        }
    }
    return out;
}

belief::BeliefNet network(std::size_t d, std::size_t h, std::size_t k) {
    // Float count of the two hidden layers and the output layer of 32 * k values with their
    // biases. For d = 330, h = 512, k = 3 it is 512 * 848 + 49152 + 96 = 483424. It must follow
    // any change in the layout from_floats reads.
    const std::size_t n = h * (d + h + 6) + 32 * k * h + 32 * k;
    auto net = belief::BeliefNet::from_floats(random_floats(n, 1, 0.5f), d, h, k);
    if (!net) {
        std::fprintf(stderr, "%s\n", net.error().message.c_str());
        std::abort();
    }
    return std::move(*net);
}

void BM_BeliefForward(benchmark::State& st) {
    const auto path = st.range(0) == 0 ? nn::KernelPath::Baseline : nn::KernelPath::Avx2;
    // The path is forced before the network is built, so construction and forward passes both run
    // under it.
    if (!nn::force_kernel_path(path)) {
        st.SkipWithError("AVX2 not supported");
        return;
    }
    const std::size_t k = st.range(1), d = k == 3 ? 330 : 304;
    st.SetLabel(fmt::format("{} d={} k={}", st.range(0) == 0 ? "baseline" : "avx2", d, k));
    belief::BeliefNet net = network(d, 512, k);
    const std::vector<float> obs = random_floats(d, 2);
    for (auto _ : st) {
        auto out = net.forward(obs);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_BeliefForward)
    ->ArgsProduct({{0, 1}, {3, 4}})
    ->ArgNames({"avx2", "k"})
    ->Unit(benchmark::kMicrosecond);

void BM_CardWeightsFromLogits(benchmark::State& st) {
    const auto ps = play_positions();
    const std::uint32_t k = static_cast<std::uint32_t>(st.range(0));
    // 128 is 32 * 4, enough for the larger class count. The same vector is passed for k = 3, whose
    // network gives 96 values.
    const std::vector<float> logits = random_floats(128, 3, 8.0f);
    std::size_t i = 0;
    for (auto _ : st) {
        auto w = belief::card_weights_from_logits(logits, k, ps[i].g, ps[i].g.current_player);
        benchmark::DoNotOptimize(w);
        if (++i == ps.size()) i = 0;
    }
}
BENCHMARK(BM_CardWeightsFromLogits)->Arg(3)->Arg(4);

void BM_BeliefObs(benchmark::State& st) {
    const auto ps = play_positions();
    const std::vector<float> cannot(96, 0.0f);
    // Sized for the widest layout; the narrower encoders are handed the same 380 floats.
    std::array<float, 380> buf;
    std::size_t i = 0;
    const long layout = st.range(0);
    for (auto _ : st) {
        const Position& p = ps[i];
        const Seat me = p.g.current_player;
        if (layout == 304)
            belief::encode_belief_obs_304(buf, p.g, p.ctx, me, cannot);
        else if (layout == 330)
            belief::encode_belief_obs_330(buf, p.g, p.ctx, me);
        else
            belief::encode_belief_obs_380(buf, p.g, p.ctx, me, cannot);
        benchmark::DoNotOptimize(buf.data());
        // Makes the compiler treat the buffer as read, so the encoder's stores cannot be dropped
        // as dead.
        benchmark::ClobberMemory();
        if (++i == ps.size()) i = 0;
    }
}
BENCHMARK(BM_BeliefObs)->Arg(304)->Arg(330)->Arg(380);

} // namespace
