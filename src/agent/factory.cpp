#include "agent/factory.hpp"

#include <fmt/format.h>

#include "agent/bid.hpp"
#include "agent/bid_rollout.hpp"
#include "agent/dmc.hpp"
#include "agent/isdd.hpp"
#include "agent/models.hpp"
#include "agent/playgen_bid.hpp"
#include "agent/world_setup.hpp"
#include "bid/bid_strategy.hpp"
#include "rule_player/heuristic.hpp"
#include "rule_player/rule_player.hpp"
#include "search/mcts.hpp"
#include "search/naive_ismcts.hpp"
#include "search/rollout.hpp"
#include "search/smart_ismcts.hpp"
#include "worlds/sidecar.hpp"

namespace duvrel::agent {

using search::AgentError;

namespace {

template <class T> using Built = AgentResult<std::unique_ptr<T>>;

// Worlds a rollout decision may ask for: they and their margins are held in
// memory whole, so a count near 2^32 would exhaust it rather than fail.
constexpr std::uint32_t MAX_ROLLOUT_SIMS = 100'000;

std::unexpected<AgentError> config_error(std::string message) {
    return std::unexpected(AgentError::config(std::move(message)));
}

const char* source_word(WorldSourceKind k) {
    switch (k) {
    case WorldSourceKind::Sidecar: return "sidecar";
    case WorldSourceKind::LocalPlaygen: return "playgen";
    case WorldSourceKind::Uniform: return "uniform";
    }
    return "sidecar";
}

const char* source_suffix(WorldSourceKind k) {
    switch (k) {
    case WorldSourceKind::Sidecar: return "+pg";
    case WorldSourceKind::LocalPlaygen: return "+pgcpu";
    case WorldSourceKind::Uniform: return "+unif";
    }
    return "";
}

Built<BidStrategy> build_rollout(const BotSpec& spec, Seat seat, std::uint64_t seed,
                                 const std::optional<std::string>& env_url) {
    const BidSpec& b = spec.bid;
    if (!b.model) return config_error("bid strategy 'rollout' requires a model path");
    if (b.sims > MAX_ROLLOUT_SIMS)
        return config_error(fmt::format("bid.sims must be at most {}, got {}", MAX_ROLLOUT_SIMS, b.sims));
    auto bid_weights = load_bid_weights_cached(*b.model, b.hidden);
    if (!bid_weights) return std::unexpected(std::move(bid_weights.error()));
    const auto& dmc_path = b.play_model ? b.play_model : spec.play.model;
    if (!dmc_path)
        return config_error(
            "bid strategy 'rollout' needs a play model: set bid.play_model, or a [play] model it "
            "can borrow");
    auto dmc_weights = load_dmc_weights_cached(*dmc_path);
    if (!dmc_weights) return std::unexpected(std::move(dmc_weights.error()));

    std::shared_ptr<const playgen::PlaygenModel> model;
    if (spec.worlds.source == WorldSourceKind::LocalPlaygen) {
        if (!spec.worlds.model) return config_error("worlds.source = \"playgen\" requires worlds.model");
        auto loaded = load_playgen_model_cached(*spec.worlds.model);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        model = std::move(*loaded);
    }
    auto worlds = build_bid_worlds(source_word(spec.worlds.source), spec.worlds.url, std::move(model),
                                   spec.worlds.temperature, spec.worlds.timeout, env_url);
    if (!worlds) return std::unexpected(std::move(worlds.error()));

    RolloutNets nets{std::move(*bid_weights), *b.model, std::move(*dmc_weights),
                     BidNnSettings{b.penalty, 0.0f, b.score_aware, b.canonical},
                     b.play_residual.value_or(spec.play.residual)};
    const BidRolloutConfig config{b.candidates, b.sims,      b.time_ms,
                                  b.candidate_mode, b.objective, b.parallel,
                                  spec.worlds.fallback_to_uniform};
    auto bidder = BidRolloutBidder::create(std::move(nets), std::move(*worlds), config, seat, seed);
    if (!bidder) return std::unexpected(std::move(bidder.error()));
    return std::move(*bidder);
}

Built<BidStrategy> build_bid_strategy(const BotSpec& spec, Seat seat, std::uint64_t seed,
                                      const std::optional<std::string>& env_url) {
    const BidSpec& b = spec.bid;
    if (const auto kind = bid::bid_strategy_kind(b.strategy)) return std::make_unique<RuleBidder>(*kind);
    if (b.strategy == "nn") {
        if (!b.model) return config_error("bid strategy 'nn' requires a model path");
        auto weights = load_bid_weights_cached(*b.model, b.hidden);
        if (!weights) return std::unexpected(std::move(weights.error()));
        auto bidder = BidNnBidder::create(
            **weights, *b.model, {b.penalty, b.temperature, b.score_aware, b.canonical}, seed);
        if (!bidder) return std::unexpected(std::move(bidder.error()));
        return std::move(*bidder);
    }
    if (b.strategy == "playgen") {
        if (!b.model) return config_error("bid strategy 'playgen' requires a model path");
        auto model = load_playgen_model_cached(*b.model);
        if (!model) return std::unexpected(std::move(model.error()));
        // A version-3 model is refused when a deal starts, not here.
        return std::make_unique<PlaygenBidder>(std::move(*model), seat, b.temperature, seed);
    }
    if (b.strategy == "rollout") return build_rollout(spec, seat, seed, env_url);
    return config_error(fmt::format("unknown bid strategy '{}'", b.strategy));
}

AgentResult<std::unique_ptr<DmcPlayer>> dmc_player(const PlaySpec& p) {
    if (!p.model) return config_error(fmt::format("play method '{}' requires a model", p.method));
    auto weights = load_dmc_weights_cached(*p.model);
    if (!weights) return std::unexpected(std::move(weights.error()));
    return std::make_unique<DmcPlayer>(**weights, p.residual);
}

Built<PlayMethod> build_play_method(const BotSpec& spec, Seat seat, std::uint64_t seed,
                                    const std::optional<std::string>& env_url) {
    const PlaySpec& p = spec.play;
    const std::string& m = p.method;
    if (m == "isdd" || m == "is_dd" || m == "smart_is_dd") {
        auto player = build_isdd_player(spec, seat, seed, env_url);
        if (!player) return std::unexpected(std::move(player.error()));
        return std::move(*player);
    }
    if (m == "dmc_then_dd" || m == "dmc_then_isdd") {
        auto early = dmc_player(p);
        if (!early) return std::unexpected(std::move(early.error()));
        auto player = build_isdd_player(spec, seat, seed, env_url);
        if (!player) return std::unexpected(std::move(player.error()));
        (*player)->set_early_player(std::move(*early), p.switch_at);
        return std::move(*player);
    }
    if (m == "dmc") {
        auto player = dmc_player(p);
        if (!player) return std::unexpected(std::move(player.error()));
        return std::move(*player);
    }
    if (m == "rule") return std::make_unique<rule_player::RulePlayer>();
    if (m == "heuristic") return std::make_unique<search::HeuristicPlayer>();
    if (m == "oracle")
        return std::make_unique<search::OracleMctsPlayer>(
            search::MctsParams{p.oracle_iters, search::SQRT2, 300.0f,
                               search::RolloutPolicy::Heuristic, false},
            platform::Rng::from_seed(seed));
    if (m == "oracle_dd") {
        const auto tiebreak = oracle_tiebreak(p.tiebreak);
        if (!tiebreak)
            return config_error(fmt::format(
                "unknown oracle tiebreak {} (order|lowest|highest|cheapest|dearest|random|random_cheap)",
                search::quoted(p.tiebreak)));
        return std::make_unique<OracleDdPlayer>(*tiebreak);
    }
    if (m == "naive_ismcts" || m == "ismcts")
        return std::make_unique<search::NaiveIsmctsPlayer>(
            search::NaiveIsmctsConfig{p.time_ms, 20, 50, search::SQRT2, BidStrategyKind::ImprovedV2},
            platform::Rng::from_seed(seed));
    if (m == "smart_ismcts")
        return std::make_unique<search::SmartIsmctsPlayer>(
            search::SmartIsmctsConfig{p.time_ms, 20, 50, search::SQRT2, false,
                                      BidStrategyKind::ImprovedV2},
            seat, platform::Rng::from_seed(seed));
    return config_error(fmt::format("unknown play method '{}'", m));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive such as "C:", which names no folder of its own.
bool is_drive(std::string_view component, bool first) {
    return first && component.size() == 2 && component[1] == ':' &&
           ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// The name without its last extension; a name whose only dot leads keeps it.
std::string_view file_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

} // namespace

bool is_isdd_method(std::string_view w) {
    return w == "isdd" || w == "is_dd" || w == "smart_is_dd" || w == "dmc_then_dd" ||
           w == "dmc_then_isdd";
}

std::string model_label(std::string_view path) {
    // The components between separators, without empty ones and ".".
    std::vector<std::string_view> parts;
    bool first = true;
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (!part.empty() && is_drive(part, first)) parts.pop_back();
        first = false;
        i = j + 1;
    }
    if (parts.empty() || parts.back() == "..") return std::string(path);
    const std::string_view stem = file_stem(parts.back());
    if (parts.size() >= 2) {
        const std::string_view parent = parts[parts.size() - 2];
        if (parent != ".." && parent != "models") return fmt::format("{}/{}", parent, stem);
    }
    return std::string(stem);
}

std::string bot_label(const BotSpec& spec) {
    const BidSpec& b = spec.bid;
    const PlaySpec& p = spec.play;
    std::string bid = b.model ? fmt::format("{}:{}", b.strategy, model_label(*b.model)) : b.strategy;
    if (b.temperature > 0.0f) bid += "@T" + worlds::float_text(b.temperature);
    if (b.strategy == "rollout") {
        bid += fmt::format("@{}x{}", b.sims, b.candidates);
        if (b.candidate_mode == CandidateMode::Top) bid += "+top";
        bid += source_suffix(spec.worlds.source);
        if (b.objective == BidObjective::WinRate) bid += "+win";
    }
    std::string play = p.model          ? fmt::format("{}:{}", p.method, model_label(*p.model))
                       : p.time_ms != 0 ? fmt::format("{}:{}ms", p.method, p.time_ms)
                                        : fmt::format("{}:{}d", p.method, p.determinizations);
    const bool isdd = is_isdd_method(p.method);
    if (isdd) play += source_suffix(spec.worlds.source);
    if (spec.belief.model) play += "+bel";
    if (isdd && p.objective == search::PlayObjective::CardPoints) play += "+cardpts";
    if (p.cred_alpha > 0.0f) play += fmt::format("+cred{:.1f}", p.cred_alpha);
    return bid + "/" + play;
}

std::expected<AgentPayload, BuildError> build_agent(std::string_view text, std::uint8_t seat,
                                                    std::uint64_t seed) {
    if (seat > 3) return std::unexpected(SeatError{});
    auto spec = parse_bot_spec(text);
    if (!spec) return std::unexpected(std::move(spec.error()));
    const std::uint64_t derived = derive_seed(seed, seat);
    const std::optional<std::string> env_url = playgen_url_from_environment();

    auto bid = build_bid_strategy(*spec, seat, derived, env_url);
    if (!bid) return std::unexpected(std::move(bid.error()));
    auto play = build_play_method(*spec, seat, derived, env_url);
    if (!play) return std::unexpected(std::move(play.error()));

    AgentPayload payload;
    payload.context.play_order.reserve(32);
    payload.bot = std::make_unique<CompositeBot>(bot_label(*spec), std::move(*bid), std::move(*play), seat);
    payload.label = payload.bot->name();
    payload.seat = seat;
    return payload;
}

} // namespace duvrel::agent
