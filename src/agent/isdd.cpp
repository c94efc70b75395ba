/*
 * Keeps three followers of a deal in step (the searcher, an optional world source and an optional
 * early player) and picks which of them answers for a card. A deal starts with init_deal, then
 * observe takes each action together with the position before it, and act decides from what has
 * been gathered. The second half builds such a player from a bot spec: settings first, then the
 * world source, then the networks handed to the searcher.
 */
#include "agent/isdd.hpp"

#include <fmt/format.h>

#include "agent/bot.hpp"
#include "agent/world_setup.hpp"
#include "belief/belief_net.hpp"
#include "bid/bid_net.hpp"
#include "dmc/dmc_net.hpp"
#include "dmc/dmc_obs.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"

namespace duvrel::agent {

// A wrong seat is fatal here rather than an AgentError: build_agent has already refused seats
// above 3, so one arriving here is a programming mistake.
IsddPlayer::IsddPlayer(IsddConfig config, std::unique_ptr<WorldSource> source, std::uint64_t seed,
                       Seat seat)
    : config_(std::move(config)), source_(std::move(source)), rng_(platform::Rng::from_seed(seed)),
      seat_(seat) {
    if (seat > 3) fatal("an IS-DD player needs a seat 0-3");
}

// Sets both members together, which keeps the rule act relies on: a set switch_at_ means early_ is
// not null.
void IsddPlayer::set_early_player(std::unique_ptr<PlayMethod> early, std::uint8_t switch_at) {
    if (!early) fatal("switch_at implies an early player");
    early_ = std::move(early);
    switch_at_ = switch_at;
}

void IsddPlayer::init_deal(const GameState& position) {
    searcher_.init_deal(position, seat_, config_.soft_beliefs);
    if (source_) source_->begin(position, seat_);
    if (early_) early_->init_deal(position);
}

// The searcher and the source are fed during the early player's tricks too. Without that they
// would lack the first cards of the deal when the search takes over.
void IsddPlayer::observe(const GameState& before, Seat actor, std::uint8_t action) {
    searcher_.observe(before, actor, action);
    if (source_) source_->observe(before, actor, action);
    if (early_) early_->observe(before, actor, action);
}

void IsddPlayer::set_time_ms(std::uint32_t ms) {
    if (config_.time_ms) config_.time_ms = ms;
    if (early_) early_->set_time_ms(ms);
}

AgentResult<Decision> IsddPlayer::act(const GameState& position, const DealContext& ctx) {
    return act_at_door(*this, position, ctx, engine::Phase::Playing);
}

AgentResult<Decision> IsddPlayer::act(const CheckedPosition& position, const DealContext& ctx) {
    if (auto refusal = phase_refusal(position, engine::Phase::Playing)) return std::unexpected(std::move(*refusal));
    // With switch_at 2 the early player acts at 0 and 1 completed tricks, and the search from 2
    // on. With 0 the comparison is never true, so the search plays every card.
    if (switch_at_ && position.state().completed_tricks() < *switch_at_) {
        if (!early_) fatal("switch_at implies an early player");
        return early_->act(position, ctx);
    }
    // The clock starts after the early player's branch, so elapsed_ms covers the search alone.
    const platform::Instant start = platform::now();
    auto r = search::is_dd_search(config_, searcher_, position, source_.get(), rng_);
    if (!r) {
        // A failed search is taken to come from the world source. A failure without one breaks
        // that rule and stops the program instead of being returned.
        if (!source_) fatal("search without a world source cannot fail");
        return std::unexpected(std::move(r.error()));
    }
    Decision d;
    d.candidates = std::move(r->candidates);
    d.source = "isdd";
    d.worlds = r->counts;
    d.elapsed_ms = platform::elapsed_ms(start);
    d.determinizations = r->worlds_solved;
    d.action = r->chosen;
    return d;
}

IsddConfig isdd_config_from(const BotSpec& spec) {
    const PlaySpec& p = spec.play;
    IsddConfig c;
    c.dets_schedule = p.dets_schedule;
    // Zero in the spec means no time budget: the field keeps its default and the determinization
    // settings govern the search.
    if (p.time_ms != 0) c.time_ms = p.time_ms;
    c.max_worlds = p.max_worlds;
    c.min_worlds = p.min_worlds;
    c.batch = spec.worlds.batch;
    c.determinizations = p.determinizations;
    c.dominance_factor = p.dominance_factor;
    c.belief_frac = p.belief_frac;
    c.cred_alpha = p.cred_alpha;
    c.soft_beliefs = 0;
    // Sets the flag from the same field that build_isdd_player tests before loading the network,
    // so flag and network agree. A caller that uses this configuration alone must supply the
    // network itself.
    c.use_belief_net = spec.belief.model.has_value();
    c.early_termination = p.early_termination.value_or(true);
    c.objective = p.objective;
    c.parallel = p.parallel;
    return c;
}

namespace {

// Puts the path in front of the loader's message, so the error tells which of the spec's several
// networks failed.
template <class Net>
AgentResult<Net> loaded(const std::string& path, std::expected<Net, platform::IoError> net) {
    if (!net) return std::unexpected(search::AgentError::model(fmt::format("{}: {}", path, net.error().message)));
    return std::move(*net);
}

} // namespace

AgentResult<std::unique_ptr<IsddPlayer>> build_isdd_player(const BotSpec& spec, Seat seat,
                                                           std::uint64_t seed,
                                                           const std::optional<std::string>& env_url) {
    auto source = build_isdd_source(spec.worlds, env_url);
    if (!source) return std::unexpected(std::move(source.error()));
    auto player = std::make_unique<IsddPlayer>(isdd_config_from(spec), std::move(*source), seed, seat);
    IsddSearcher& searcher = player->searcher();

    if (const auto& path = spec.belief.model) {
        auto net = loaded(*path, belief::BeliefNet::load(*path, 512));
        if (!net) return std::unexpected(std::move(net.error()));
        searcher.set_belief_net(std::move(*net));
    }
    // At zero or below, neither judge's file is opened, so a wrong path there goes unnoticed until
    // credibility is switched on.
    if (spec.play.cred_alpha > 0.0f) {
        // The bid judge falls back to the bidder's own model. With neither path the searcher
        // simply gets no bid judge, and the build goes on.
        const auto& bid_path = spec.play.cred_bid_model ? spec.play.cred_bid_model : spec.bid.model;
        if (bid_path) {
            auto net = loaded(*bid_path, bid::BidNet::load_auto(*bid_path));
            if (!net) return std::unexpected(std::move(net.error()));
            searcher.set_bid_judge(std::move(*net));
        }
        if (const auto& path = spec.play.cred_play_model) {
            auto net = loaded(*path, dmc::DmcNet::load(*path, 1024));
            if (!net) return std::unexpected(std::move(net.error()));
            // Loading accepts other observation widths, so the width is checked before the network
            // reaches the searcher.
            if (net->obs_dim() != dmc::CANONICAL_DMC_OBS_DIM)
                return std::unexpected(search::AgentError::model(fmt::format(
                    "{}: play-credibility judge must be a canonical (411-dim) DMC model", *path)));
            searcher.set_play_judge(std::move(*net));
        }
    }
    return player;
}

} // namespace duvrel::agent
