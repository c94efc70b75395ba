// One network bid decision (nn_bid: encode the observation of the network's
// width, the legal bids, forward pass and choice) against the bare decide on a
// ready observation, for a 113-wide network (256 hidden, 2 layers), in real
// and canonical suit order, mid-auction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bid/nn_bid.hpp"
#include "engine/bidding.hpp"
#include "platform/rng.hpp"

using namespace duvrel;

namespace {

constexpr std::uint32_t D = 113, H = 256, L = 2;

bid::BidNet make_net() {
    platform::Rng rng = platform::Rng::from_seed(1);
    const std::size_t n = H * (D + 3) + (L - 1) * H * (H + 3) + 43 * H + 43;
    std::vector<float> f(n);
    for (float& x : f) x = (platform::uniform_float(rng) - 0.5f) * 0.5f;
    auto net = bid::BidNet::from_floats(f, D, H, L, false);
    if (!net) {
        std::fprintf(stderr, "%s\n", net.error().message.c_str());
        std::abort();
    }
    return std::move(*net);
}

// Dealer 0; East passes, South bids 90 hearts, West passes: North to speak.
struct Position {
    engine::GameState g;
    std::vector<std::pair<engine::Seat, engine::BidAction>> history;
    Position() {
        platform::Rng rng = platform::Rng::from_seed(2);
        g = engine::GameState::random_deal(0, rng);
        for (const engine::BidAction a : {0, 6, 0}) {
            history.emplace_back(g.current_player, a);
            g.step(a);
        }
    }
};

void BM_NnBid(benchmark::State& st) {
    const bool canonical = st.range(0) != 0;
    bid::BidNet net = make_net();
    const Position p;
    const std::array<std::int32_t, 2> scores = {820, 1210};
    for (auto _ : st) {
        auto c = bid::nn_bid(net, canonical, p.g, p.history, scores);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_NnBid)->Arg(0)->Arg(1)->ArgName("canonical");

void BM_DecideOnly(benchmark::State& st) {
    bid::BidNet net = make_net();
    const Position p;
    std::vector<float> obs(D, 0.0f);
    bid::encode_bid_obs_for_dim(obs, p.g, p.history, 820, 1210, D);
    const std::uint64_t legal = engine::legal_bid_mask(p.g);
    for (auto _ : st) {
        auto c = net.decide(obs, legal);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_DecideOnly);

} // namespace
