// The IS-DD player, a bot's default play method: it feeds the deal to its
// searcher state and world source and asks the information-set double-dummy
// search for each card, optionally leaving the first tricks to an early
// player (a DMC player). Built from a bot spec with its world source, belief
// network and credibility judges (isdd_build.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/bot_spec.hpp"
#include "interfaces/interfaces.hpp"
#include "platform/rng.hpp"
#include "search/is_dd.hpp"
#include "search/isdd_searcher.hpp"

namespace duvrel::agent {

using engine::DealContext;
using engine::GameState;
using engine::Seat;
using search::AgentResult;
using search::CheckedPosition;
using search::Decision;
using search::IsddConfig;
using search::IsddSearcher;
using search::PlayMethod;
using search::WorldSource;

class IsddPlayer final : public PlayMethod {
  public:
    // `source` may be null (local dealing only); the generator is seeded
    // with `seed`. The searcher starts with a fresh table and no networks.
    IsddPlayer(IsddConfig config, std::unique_ptr<WorldSource> source, std::uint64_t seed,
               Seat seat);

    // The early player acts while fewer than `switch_at` tricks are complete.
    void set_early_player(std::unique_ptr<PlayMethod> early, std::uint8_t switch_at);

    // The searcher's deal, the source's begin, then the early player's.
    void init_deal(const GameState& position) override;
    // The searcher, the source, then the early player see every action.
    void observe(const GameState& before, Seat actor, std::uint8_t action) override;
    // The early player's decision during its tricks; otherwise the IS-DD
    // search: source "isdd", the search's candidates, world counts and worlds
    // solved, the wall time. A world-source error is the player's. A finished
    // deal has no card.
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    // The same at a checked position, which the early player and the search
    // take as it is.
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;
    // Time mode takes the new budget; count mode stays as it is.
    void set_time_ms(std::uint32_t ms) override;

    const IsddConfig& config() const { return config_; }
    IsddSearcher& searcher() { return searcher_; }
    WorldSource* source() { return source_.get(); }
    PlayMethod* early_player() { return early_.get(); }
    std::optional<std::uint8_t> switch_at() const { return switch_at_; }
    Seat seat() const { return seat_; }

  private:
    IsddConfig config_;
    std::unique_ptr<WorldSource> source_;
    platform::Rng rng_;
    std::unique_ptr<PlayMethod> early_;
    IsddSearcher searcher_;
    std::optional<std::uint8_t> switch_at_;
    Seat seat_;
};

// The search settings a bot spec gives: the schedule, time mode when
// play.time_ms is not 0, the world bounds, worlds.batch, the counts and
// reals of [play], soft beliefs off, the belief network when belief.model
// is given, early termination unless play.early_termination says otherwise.
IsddConfig isdd_config_from(const BotSpec& spec);

// The IS-DD player of a bot spec for `seat` (0..3), its generator seeded with
// `seed`: the configuration, the world source (build_isdd_source, with the
// environment's sidecar URL `env_url`), the belief network of belief.model,
// and, when play.cred_alpha > 0, the credibility judges (bid judge from
// play.cred_bid_model or bid.model; play judge from play.cred_play_model,
// which must read the canonical 411 observation). No early player. Errors:
// the world source's, AgentError::Model "{path}: {error}" for a network.
AgentResult<std::unique_ptr<IsddPlayer>> build_isdd_player(const BotSpec& spec, Seat seat,
                                                           std::uint64_t seed,
                                                           const std::optional<std::string>& env_url);

} // namespace duvrel::agent
