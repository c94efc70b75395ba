// "playgen_local": a local playgen model plays the rest of the deal for
// every seat, in batches of at most 16 rows; the cards each seat plays are
// its hand in one world. The source's context follows the owning player's
// deal (begin, then one observe per action).
#pragma once

#include <memory>

#include "playgen/context.hpp"
#include "worlds/sources.hpp"

namespace duvrel::worlds {

// Rows per batch of generated worlds.
inline constexpr unsigned LOCAL_PLAYGEN_BATCH = 16;

class LocalPlaygenSource final : public WorldSource {
  public:
    // A fresh context over the shared model (a version-3 model is refused
    // with a fatal error) and the sampling temperature.
    LocalPlaygenSource(std::shared_ptr<const playgen::PlaygenModel> model, float temperature);

    const char* name() const override { return "playgen_local"; }
    void begin(const GameState& position, Seat observer) override;
    void observe(const GameState& before, Seat actor, std::uint8_t action) override;
    // Batches of min(16, still missing) rows until n worlds are collected,
    // the context cannot generate or a batch keeps none; then the worlds
    // that pass retain_consistent_worlds. The context's own observer drives
    // the generation: `observer` must be that seat. Never an error.
    AgentResult<SampledWorlds> sample(const GameState& position, Seat observer, unsigned n,
                                      platform::RandomSource& rng) override;

    const playgen::PlaygenContext& context() const { return context_; }
    float temperature() const { return temperature_; }

  private:
    playgen::PlaygenContext context_;
    float temperature_;
};

} // namespace duvrel::worlds
