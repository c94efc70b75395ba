// Shared by the IS-DD tests: seeded deals played into a searcher, scripted
// world sources and tiny "detector" networks whose outputs are known by
// construction.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "belief/belief_net.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "interfaces/interfaces.hpp"
#include "platform/fatal.hpp"
#include "platform/rng.hpp"
#include "search/isdd_searcher.hpp"
#include "seeded_play.hpp"
#include "test_util.hpp"

namespace isdd_test {

using namespace duvrel::engine;
using namespace duvrel::search;
using duvrel::platform::below;
using duvrel::platform::RandomSource;
using duvrel::platform::Rng;

using testutil::scale;

using seeded::PlayedDeal;
// A seeded deal: the first speaker bids (level index `level`, 0..8, or a
// random one when negative) in a random suit, three passes, then `cards`
// random legal cards.
inline PlayedDeal seeded_deal(std::uint64_t seed, int cards, int level = -1) {
    return seeded::deal(seed, cards, level);
}

// init_deal for `seat`, then every action observed with the position before it.
inline void feed(IsddSearcher& s, const PlayedDeal& d, Seat seat, std::uint8_t soft = 0) {
    s.init_deal(d.start, seat, soft);
    GameState g = d.start;
    for (const std::uint8_t a : d.actions) {
        s.observe(g, g.current_player, a);
        g.step(a);
    }
}

// A world source that answers from a script and records what it was asked.
class ScriptedSource final : public WorldSource {
  public:
    using Answer = std::function<AgentResult<std::vector<World>>(const GameState&, unsigned)>;
    explicit ScriptedSource(Answer a) : answer_(std::move(a)) {}
    const char* name() const override { return "scripted"; }
    AgentResult<SampledWorlds> sample(const GameState& p, Seat, unsigned n,
                                      RandomSource&) override {
        asks.push_back(n);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        return answer_(p, n);
    }
    std::vector<unsigned> asks;
    std::chrono::milliseconds delay{0};

  private:
    Answer answer_;
};

// n copies of the real deal.
inline ScriptedSource::Answer true_worlds() {
    return [](const GameState& p, unsigned n) {
        return AgentResult<std::vector<World>>(std::vector<World>(n, World{p.hands}));
    };
}

// The floats of a network with `layers` hidden layers of width 2 whose
// output j is bias[j] while input `index` is 0, and bias[j] + lift[j] (to
// float rounding of the normalisation) while it is above 0: layer 1 reads
// (x, -x) of that entry, each further layer passes (a, -a) on, and the
// normalised, rectified first unit is 1 or 0. The layout (weights, bias,
// gamma, beta per layer, then the head) is the one of all three networks.
inline std::vector<float> detector_floats(std::size_t obs_dim, int layers, std::size_t index,
                                          std::span<const float> bias,
                                          std::span<const float> lift) {
    std::vector<float> f;
    for (int k = 0; k < layers; ++k) {
        const std::size_t in = k == 0 ? obs_dim : 2;
        std::vector<float> w(2 * in, 0.0f);
        const std::size_t src = k == 0 ? index : 0;
        w[src] = 1.0f;
        w[in + src] = -1.0f;
        f.insert(f.end(), w.begin(), w.end());
        f.insert(f.end(), {0.0f, 0.0f}); // bias
        f.insert(f.end(), {1.0f, 1.0f}); // gamma
        f.insert(f.end(), {0.0f, 0.0f}); // beta
    }
    for (const float l : lift) f.insert(f.end(), {l, 0.0f});
    f.insert(f.end(), bias.begin(), bias.end());
    return f;
}

// A 330-input belief network of three classes that puts every card in the
// first class with certainty (the other classes' probabilities underflow
// to 0).
inline duvrel::belief::BeliefNet belief_detector_330() {
    std::vector<float> bias(96, 0.0f), lift(96, 0.0f);
    for (int c = 0; c < 32; ++c) bias[3 * c] = 200.0f;
    return *duvrel::belief::BeliefNet::from_floats(detector_floats(330, 2, 0, bias, lift), 330, 2, 3);
}

} // namespace isdd_test
