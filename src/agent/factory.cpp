/*
 * Turns the words of a bot spec into objects through two constexpr tables, one for bid strategies
 * and one for play methods, whose rows hold builder functions. The builders of one table share a
 * signature, so a builder names only the parameters it uses. Each checks the settings it depends
 * on, loads its models through the shared caches and returns an owned object or an AgentError,
 * which build_agent passes up as it is. The label code asks about words through the same tables,
 * so a row decides both what is built and how it is labelled.
 */
#include "agent/factory.hpp"

#include <fmt/format.h>

#include "agent/bid.hpp"
#include "agent/bid_rollout.hpp"
#include "agent/dmc.hpp"
#include "agent/isdd.hpp"
#include "agent/models.hpp"
#include "agent/oracle_dd.hpp"
#include "agent/playgen_bid.hpp"
#include "agent/vocabulary.hpp"
#include "agent/world_setup.hpp"
#include "bid/bid_strategy.hpp"
#include "rule_player/heuristic.hpp"
#include "rule_player/rule_player.hpp"
#include "search/mcts.hpp"
#include "search/naive_ismcts.hpp"
#include "search/rollout.hpp"
#include "search/smart_ismcts.hpp"

namespace duvrel::agent {

using search::AgentError;

namespace {

template <class T> using Built = AgentResult<std::unique_ptr<T>>;
using EnvUrl = std::optional<std::string>;

// Worlds a rollout decision may ask for: they and their margins are held in
// memory whole, so a count near 2^32 would exhaust it rather than fail.
constexpr std::uint32_t MAX_ROLLOUT_SIMS = 100'000;

// Returns the std::unexpected itself, which converts to the result type of any builder; that is
// why one helper serves bid and play builders alike.
std::unexpected<AgentError> config_error(std::string message) {
    return std::unexpected(AgentError::config(std::move(message)));
}

// A strategy or method of the tables below, built for the seat with the
// derived seed and the environment's sidecar address.
template <class T> using Builder = Built<T> (*)(const BotSpec&, Seat, std::uint64_t, const EnvUrl&);

// The hidden width goes into the cache key with the path, so one file asked for with two widths
// takes two entries. In `**weights` the first star opens the result and the second the shared
// pointer.
Built<BidStrategy> nn_bidder(const BotSpec& spec, Seat, std::uint64_t seed, const EnvUrl&) {
    const BidSpec& b = spec.bid;
    if (!b.model) return config_error("bid strategy 'nn' requires a model path");
    auto weights = load_bid_weights_cached(*b.model, b.hidden);
    if (!weights) return std::unexpected(std::move(weights.error()));
    auto bidder = BidNnBidder::create(
        **weights, *b.model, {b.penalty, b.temperature, b.score_aware, b.canonical}, seed);
    if (!bidder) return std::unexpected(std::move(bidder.error()));
    return std::move(*bidder);
}

// Moves the shared pointer into the bidder, so the model's floats are not copied for each bot. The
// seat is needed here, unlike in nn_bidder.
Built<BidStrategy> playgen_bidder(const BotSpec& spec, Seat seat, std::uint64_t seed, const EnvUrl&) {
    const BidSpec& b = spec.bid;
    if (!b.model) return config_error("bid strategy 'playgen' requires a model path");
    auto model = load_playgen_model_cached(*b.model);
    if (!model) return std::unexpected(std::move(model.error()));
    // A version-3 model is refused when a deal starts, not here.
    return std::make_unique<PlaygenBidder>(std::move(*model), seat, b.temperature, seed);
}

// The checks run from cheap to costly: the model path and the cap on sims are settled before a
// file is read, and the worlds come last. With several settings wrong, the first in this order is
// the one reported.
Built<BidStrategy> rollout_bidder(const BotSpec& spec, Seat seat, std::uint64_t seed,
                                  const EnvUrl& env_url) {
    const BidSpec& b = spec.bid;
    if (!b.model) return config_error("bid strategy 'rollout' requires a model path");
    if (b.sims > MAX_ROLLOUT_SIMS)
        return config_error(fmt::format("bid.sims must be at most {}, got {}", MAX_ROLLOUT_SIMS, b.sims));
    auto bid_weights = load_bid_weights_cached(*b.model, b.hidden);
    if (!bid_weights) return std::unexpected(std::move(bid_weights.error()));
    // bid.play_model wins; without it the rollout borrows the model of [play], whatever play
    // method is chosen there. With neither path set the build ends with a configuration error.
    const auto& dmc_path = b.play_model ? b.play_model : spec.play.model;
    if (!dmc_path)
        return config_error(
            "bid strategy 'rollout' needs a play model: set bid.play_model, or a [play] model it "
            "can borrow");
    auto dmc_weights = load_dmc_weights_cached(*dmc_path);
    if (!dmc_weights) return std::unexpected(std::move(dmc_weights.error()));
    auto worlds = build_bid_worlds(spec.worlds, env_url);
    if (!worlds) return std::unexpected(std::move(worlds.error()));

    // The temperature is fixed at 0 here, so bid.temperature does not reach the rollout's network.
    // The residual flag falls back to play.residual whenever bid.play_residual is unset, even if
    // bid.play_model names a network of its own.
    RolloutNets nets{std::move(*bid_weights), *b.model, std::move(*dmc_weights),
                     BidNnSettings{b.penalty, 0.0f, b.score_aware, b.canonical},
                     b.play_residual.value_or(spec.play.residual)};
    // Filled by position: the order must follow the fields of BidRolloutConfig, since two
    // neighbours of convertible types could change places without a compile error. The last value
    // comes from [worlds], not from [bid].
    const BidRolloutConfig config{b.candidates, b.sims,      b.time_ms,
                                  b.candidate_mode, b.objective, b.parallel,
                                  spec.worlds.fallback_to_uniform};
    auto bidder = BidRolloutBidder::create(std::move(nets), std::move(*worlds), config, seat, seed);
    if (!bidder) return std::unexpected(std::move(bidder.error()));
    return std::move(*bidder);
}

// bid.strategy beside the rule bidders' words (bid::bid_strategy_kind).
constexpr WordRow<Builder<BidStrategy>> BID_STRATEGY_ROWS[] = {
    {{"nn"}, nn_bidder},
    {{"playgen"}, playgen_bidder},
    {{"rollout"}, rollout_bidder},
};
constexpr Vocabulary<Builder<BidStrategy>> BID_STRATEGIES{BID_STRATEGY_ROWS, "unknown bid strategy '{}'"};

// The rule bidders' words are tried first, so a word known to both lists would give a RuleBidder
// and its table row would not be reached. A RuleBidder takes neither seat nor seed.
Built<BidStrategy> build_bid_strategy(const BotSpec& spec, Seat seat, std::uint64_t seed,
                                      const EnvUrl& env_url) {
    const std::string& word = spec.bid.strategy;
    if (const auto kind = bid::bid_strategy_kind(word)) return std::make_unique<RuleBidder>(*kind);
    if (const auto* row = BID_STRATEGIES.find(word)) return row->value(spec, seat, seed, env_url);
    // fmt::runtime is needed because the pattern is read from the table's `unknown` member; its
    // placeholder is therefore matched to the argument at run time.
    return config_error(fmt::format(fmt::runtime(BID_STRATEGIES.unknown), word));
}

// Shared by the "dmc" and "dmc_then_dd" rows, so the message quotes the method word the spec used.
// It returns the concrete type, and the callers convert the pointer to PlayMethod.
AgentResult<std::unique_ptr<DmcPlayer>> dmc_player(const PlaySpec& p) {
    if (!p.model) return config_error(fmt::format("play method '{}' requires a model", p.method));
    auto weights = load_dmc_weights_cached(*p.model);
    if (!weights) return std::unexpected(std::move(weights.error()));
    return std::make_unique<DmcPlayer>(**weights, p.residual);
}

Built<PlayMethod> isdd_method(const BotSpec& spec, Seat seat, std::uint64_t seed, const EnvUrl& env_url) {
    auto player = build_isdd_player(spec, seat, seed, env_url);
    if (!player) return std::unexpected(std::move(player.error()));
    return std::move(*player);
}

// The early player is built first, so a missing play.model is reported before a world source is
// set up. Both players then live in one IsddPlayer, which owns the early one. The seed goes to the
// IS-DD part alone, as a DmcPlayer takes none.
Built<PlayMethod> dmc_then_isdd_method(const BotSpec& spec, Seat seat, std::uint64_t seed,
                                       const EnvUrl& env_url) {
    auto early = dmc_player(spec.play);
    if (!early) return std::unexpected(std::move(early.error()));
    auto player = build_isdd_player(spec, seat, seed, env_url);
    if (!player) return std::unexpected(std::move(player.error()));
    (*player)->set_early_player(std::move(*early), spec.play.switch_at);
    return std::move(*player);
}

Built<PlayMethod> dmc_method(const BotSpec& spec, Seat, std::uint64_t, const EnvUrl&) {
    auto player = dmc_player(spec.play);
    if (!player) return std::unexpected(std::move(player.error()));
    return std::move(*player);
}

Built<PlayMethod> rule_method(const BotSpec&, Seat, std::uint64_t, const EnvUrl&) {
    return std::make_unique<rule_player::RulePlayer>();
}

Built<PlayMethod> heuristic_method(const BotSpec&, Seat, std::uint64_t, const EnvUrl&) {
    return std::make_unique<search::HeuristicPlayer>();
}

// Of [play] only oracle_iters is used; the other search parameters are fixed here, so changing
// them in a spec has no effect on this method.
Built<PlayMethod> oracle_method(const BotSpec& spec, Seat, std::uint64_t seed, const EnvUrl&) {
    return std::make_unique<search::OracleMctsPlayer>(
        search::MctsParams{spec.play.oracle_iters, search::SQRT2, 300.0f,
                           search::RolloutPolicy::Heuristic, false},
        platform::Rng::from_seed(seed));
}

// The tie-break word is resolved while the bot is built, so an unknown one ends the build with a
// configuration error instead of surfacing at the first card.
Built<PlayMethod> oracle_dd_method(const BotSpec& spec, Seat, std::uint64_t, const EnvUrl&) {
    const auto tiebreak = oracle_tiebreak(spec.play.tiebreak);
    if (!tiebreak)
        return config_error(
            fmt::format(fmt::runtime(ORACLE_TIEBREAKS.unknown), search::quoted(spec.play.tiebreak)));
    return std::make_unique<OracleDdPlayer>(*tiebreak);
}

// The budget is play.time_ms as given, zero included. The bid strategy in the configuration is
// fixed and does not follow bid.strategy.
Built<PlayMethod> naive_ismcts_method(const BotSpec& spec, Seat, std::uint64_t seed, const EnvUrl&) {
    return std::make_unique<search::NaiveIsmctsPlayer>(
        search::NaiveIsmctsConfig{spec.play.time_ms, 20, 50, search::SQRT2, BidStrategyKind::ImprovedV2},
        platform::Rng::from_seed(seed));
}

Built<PlayMethod> smart_ismcts_method(const BotSpec& spec, Seat seat, std::uint64_t seed, const EnvUrl&) {
    return std::make_unique<search::SmartIsmctsPlayer>(
        search::SmartIsmctsConfig{spec.play.time_ms, 20, 50, search::SQRT2, false,
                                  BidStrategyKind::ImprovedV2},
        seat, platform::Rng::from_seed(seed));
}

struct PlayMethodEntry {
    Builder<PlayMethod> build;
    bool isdd; // built on the IS-DD player: labelled with its world source and objective
};

// Words in one row are aliases: "isdd" and "smart_is_dd" run the same builder with the same flag.
// The label still prints the word the spec used, so aliases give equal players with different
// labels.
constexpr WordRow<PlayMethodEntry> PLAY_METHOD_ROWS[] = {
    {{"isdd", "is_dd", "smart_is_dd"}, {isdd_method, true}},
    {{"dmc_then_dd", "dmc_then_isdd"}, {dmc_then_isdd_method, true}},
    {{"dmc"}, {dmc_method, false}},
    {{"rule"}, {rule_method, false}},
    {{"heuristic"}, {heuristic_method, false}},
    {{"oracle"}, {oracle_method, false}},
    {{"oracle_dd"}, {oracle_dd_method, false}},
    {{"naive_ismcts", "ismcts"}, {naive_ismcts_method, false}},
    {{"smart_ismcts"}, {smart_ismcts_method, false}},
};
constexpr Vocabulary<PlayMethodEntry> PLAY_METHODS{PLAY_METHOD_ROWS, "unknown play method '{}'"};

Built<PlayMethod> build_play_method(const BotSpec& spec, Seat seat, std::uint64_t seed,
                                    const EnvUrl& env_url) {
    const std::string& word = spec.play.method;
    if (const auto* row = PLAY_METHODS.find(word)) return row->value.build(spec, seat, seed, env_url);
    return config_error(fmt::format(fmt::runtime(PLAY_METHODS.unknown), word));
}

} // namespace

// An unknown word gives false, not an error; reporting it is left to build_play_method.
bool is_isdd_method(std::string_view word) {
    const auto* row = PLAY_METHODS.find(word);
    return row && row->value.isdd;
}

// Recognised by its builder, not by its text, so an alias added to the rollout row would be
// covered at once. Rule bidders' words are not in this table and give false.
bool is_rollout_strategy(std::string_view word) {
    const auto* row = BID_STRATEGIES.find(word);
    return row && row->value == rollout_bidder;
}

std::expected<AgentPayload, BuildError> build_agent(std::string_view text, std::uint8_t seat,
                                                    std::uint64_t seed) {
    if (seat > 3) return std::unexpected(SeatError{});
    auto spec = parse_bot_spec(text);
    if (!spec) return std::unexpected(std::move(spec.error()));
    // Both parts get this one derived value, so the bid strategy and the play method start from
    // the same seed. Changing how it is derived changes the decisions of every seeded part.
    const std::uint64_t derived = derive_seed(seed, seat);
    const EnvUrl env_url = playgen_url_from_environment();

    auto bid = build_bid_strategy(*spec, seat, derived, env_url);
    if (!bid) return std::unexpected(std::move(bid.error()));
    auto play = build_play_method(*spec, seat, derived, env_url);
    if (!play) return std::unexpected(std::move(play.error()));

    AgentPayload payload;
    payload.context.play_order.reserve(32);
    // bot_label only reads the spec, so it does not matter in which order it and the two moves are
    // evaluated. After this line `bid` and `play` hold null pointers.
    payload.bot = std::make_unique<CompositeBot>(bot_label(*spec), std::move(*bid), std::move(*play), seat);
    payload.label = payload.bot->name();
    payload.seat = seat;
    return payload;
}

} // namespace duvrel::agent
