/*
 * Deals worlds uniformly from a position, filters given worlds against one, and lets a wrapped
 * source fall back on the uniform dealing. The wrapper passes begin and observe to the inner
 * source alone. The uniform source needs neither, as it works from the position given to sample
 * and keeps nothing between calls.
 */
#include "worlds/sources.hpp"

#include <algorithm>

#include "dd/determinize.hpp"
#include "dd/world_filter.hpp"
#include "platform/fatal.hpp"

namespace duvrel::worlds {

std::vector<World> retain_consistent_worlds(std::vector<World> worlds, const GameState& position,
                                            Seat observer) {
    const search::WorldFilter filter(position, observer);
    std::erase_if(worlds, [&](const World& w) { return !filter.keeps(w); });
    return worlds;
}

AgentResult<SampledWorlds> UniformSource::sample(const GameState& position, Seat observer,
                                                 unsigned n, platform::RandomSource& rng) {
    std::vector<World> worlds;
    if (n == 0) return worlds;
    // A huge count is the caller's to make; the list grows as worlds come.
    worlds.reserve(std::min(n, 1024u));
    // Prepared once: each deal draws what determinize_uniform would.
    const search::UniformDealer dealer(position, observer);
    // A failed deal is skipped, not retried: with n = 5 and two failures the answer holds three
    // worlds, and it may be empty.
    for (unsigned i = 0; i < n; ++i) {
        const GameState g = dealer.deal(rng);
        if (!search::sample_failed(g)) worlds.push_back(World{g.hands});
    }
    return worlds;
}

FallbackSource::FallbackSource(std::unique_ptr<WorldSource> inner, bool fallback_to_uniform)
    : inner_(std::move(inner)), fallback_to_uniform_(fallback_to_uniform) {
    // The forwarding methods dereference inner_ unchecked, so a null source must stop here.
    if (!inner_) fatal("FallbackSource without an inner source");
}

void FallbackSource::begin(const GameState& position, Seat observer) {
    inner_->begin(position, observer);
}

void FallbackSource::observe(const GameState& before, Seat actor, std::uint8_t action) {
    inner_->observe(before, actor, action);
}

AgentResult<SampledWorlds> FallbackSource::sample(const GameState& position, Seat observer,
                                                  unsigned n, platform::RandomSource& rng) {
    auto answer = inner_->sample(position, observer, n, rng);
    // Only an error leads to the fallback; a successful answer with few or no worlds is returned
    // unchanged.
    if (answer || !fallback_to_uniform_) return answer;
    auto uniform = UniformSource().sample(position, observer, n, rng);
    // Dereferenced without a check because UniformSource::sample returns a value on every path.
    uniform->uniform = true;
    return uniform;
}

} // namespace duvrel::worlds
