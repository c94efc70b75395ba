// World sources that need no model: uniform dealing, and the wrapper that
// answers with uniform worlds when the source it wraps fails. Also the filter
// that model-based sources apply to their worlds.
#pragma once

#include <memory>
#include <vector>

#include "interfaces/interfaces.hpp"

namespace duvrel::worlds {

using engine::GameState;
using engine::Seat;
using search::AgentResult;
using search::SampledWorlds;
using search::World;
using search::WorldSource;

// The worlds that keep the observer's real hand and the hand sizes, hold
// exactly the unseen cards in four disjoint hands, respect the voids shown in
// play and belote inference (search::WorldFilter), in the order given.
std::vector<World> retain_consistent_worlds(std::vector<World> worlds, const GameState& position,
                                            Seat observer);

// "uniform": n attempts of determinize_uniform, each one world or none.
class UniformSource final : public WorldSource {
  public:
    const char* name() const override { return "uniform"; }
    AgentResult<SampledWorlds> sample(const GameState& position, Seat observer, unsigned n,
                                      platform::RandomSource& rng) override;
};

// Forwards to the inner source; a failed sample is answered, when
// `fallback_to_uniform` is set, by UniformSource with the same arguments,
// its worlds marked as dealt uniformly.
class FallbackSource final : public WorldSource {
  public:
    FallbackSource(std::unique_ptr<WorldSource> inner, bool fallback_to_uniform);

    const char* name() const override { return inner_->name(); }
    void begin(const GameState& position, Seat observer) override;
    void observe(const GameState& before, Seat actor, std::uint8_t action) override;
    AgentResult<SampledWorlds> sample(const GameState& position, Seat observer, unsigned n,
                                      platform::RandomSource& rng) override;

    WorldSource& inner() { return *inner_; }
    bool fallback_to_uniform() const { return fallback_to_uniform_; }

  private:
    std::unique_ptr<WorldSource> inner_;
    bool fallback_to_uniform_;
};

} // namespace duvrel::worlds
