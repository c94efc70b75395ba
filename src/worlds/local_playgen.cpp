/*
 * Samples worlds by letting a local model play the deal on from a context that begin and observe
 * keep in step with the game. That context must have followed the deal of the position given to
 * sample, which gathers batches from it and filters them together at the end.
 */
#include "worlds/local_playgen.hpp"

#include <algorithm>

#include "playgen/play_worlds.hpp"

namespace duvrel::worlds {

LocalPlaygenSource::LocalPlaygenSource(std::shared_ptr<const playgen::PlaygenModel> model,
                                       float temperature)
    : context_(std::move(model)), temperature_(temperature) {}

void LocalPlaygenSource::begin(const GameState& position, Seat observer) {
    context_.begin(position, observer);
}

void LocalPlaygenSource::observe(const GameState& before, Seat actor, std::uint8_t action) {
    context_.observe(before, actor, action);
}

AgentResult<SampledWorlds> LocalPlaygenSource::sample(const GameState& position, Seat observer,
                                                      unsigned n, platform::RandomSource& rng) {
    std::vector<World> collected;
    while (collected.size() < n) {
        const std::size_t batch = std::min<std::size_t>(LOCAL_PLAYGEN_BATCH, n - collected.size());
        // Empty when the context cannot generate at the position, too.
        const std::vector<World> worlds =
            playgen::sample_play_worlds(context_, position, batch, temperature_, rng);
        // An empty batch leaves the size unchanged, so the loop would otherwise repeat without
        // progress.
        if (worlds.empty()) break;
        collected.insert(collected.end(), worlds.begin(), worlds.end());
    }
    // Filtering comes after counting, so fewer than n worlds can remain.
    return retain_consistent_worlds(std::move(collected), position, observer);
}

} // namespace duvrel::worlds
