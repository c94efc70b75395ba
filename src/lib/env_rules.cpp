// Env methods of the rule-based players: random playouts and random actions,
// the heuristic and maxi card policies, the legal cards with equivalent ones
// collapsed, the rule bidders and the hand evaluation behind them. None of
// them releases the interpreter lock: each decision takes well under a
// microsecond, a rollout a few.
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/bid_eval/improved.hpp"
#include "bid/maxi.hpp"
#include "bid/nn_bid.hpp"
#include "dd/solver.hpp"
#include "engine/bidding.hpp"
#include "lib/env.hpp"
#include "rule_player/heuristic.hpp"
#include "search/rollout.hpp"

namespace duvrel::lib {
namespace {

using engine::Phase;

// A card policy needs a card to choose from: the state bytes and the manual
// setters can leave the player to move without one.
void check_mover_has_card(const GameState& g, const char* who) {
    // A hand is a bit mask of cards, so 0 means empty. Raising here gives Python a RuntimeError
    // that names the method and the seat, before the policy is asked for a card.
    if (g.hands[g.current_player] == 0)
        py::runtime_error(fmt::format("{}: the player to move (seat {}) holds no card", who,
                                      g.current_player));
}

std::array<float, 2> env_rollout(Env& env, std::uint32_t n) {
    // Both checks run once, ahead of the loop, since every playout starts from this same position.
    // They also run for n = 0, so a bad position raises instead of giving NaN.
    check_search_position(env.game, "rollout");
    check_playable_to_end(env.game, "rollout");
    // Deal scores are whole numbers: 64-bit sums hold them exactly for any n.
    double ns = 0.0, ew = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Each playout gets its own copy, so env.game still stands at the starting position
        // afterwards. What moves on is env.rng, which is why the Env is taken by non-const
        // reference.
        GameState g = env.game;
        const auto [a, b] = search::random_rollout(g, env.rng);
        ns += a;
        ew += b;
    }
    // n = 0 gives NaN, as 0 / 0 does.
    const double count = static_cast<double>(n);
    // The sums become floats only after the division, so rounding touches the mean alone: scores
    // of 160, 0, 90 and 0 sum to 250 and give 62.5 for n = 4.
    return {static_cast<float>(ns / count), static_cast<float>(ew / count)};
}

int env_action_random(Env& env) {
    const GameState& g = env.game;
    // In the auction a pass is always legal; a finished deal has no action,
    // which the draw reports as a broken invariant.
    if (g.phase == Phase::Playing) check_mover_has_card(g, "action_random");
    return search::uniform_action(engine::legal_actions(g), env.rng);
}

int env_bid_maxi(const Env& env) {
    // Outside the auction this answers a pass where the card policies raise, so a caller that must
    // tell a real pass from this one has to look at the phase itself.
    if (env.game.phase != Phase::Bidding) return engine::PASS;
    return bid::maxi_bid(env.game);
}

const GameState& playing_position(const Env& env, const char* phase_error, const char* who) {
    // The phase is tested first, so a call during the auction gets the caller's own message rather
    // than a complaint about cards. The result refers into env, not to a copy, and is good only
    // while the Env stays borrowed and unchanged.
    if (env.game.phase != Phase::Playing) py::runtime_error(phase_error);
    check_search_position(env.game, who);
    check_mover_has_card(env.game, who);
    return env.game;
}

int env_action_maxi_play(const Env& env) {
    return bid::maxi_play(
        playing_position(env, "Maxi play only valid during play phase", "action_maxi_play"));
}

int env_action_heuristic_play(const Env& env) {
    return search::heuristic_card(playing_position(
        env, "Heuristic play only valid during play phase", "action_heuristic_play"));
}

py::Ref env_legal_actions_reduced(const Env& env) {
    const GameState& g = env.game;
    switch (g.phase) {
    case Phase::Bidding: return py::set_bits(engine::legal_bid_mask(g));
    case Phase::Playing: return py::set_bits(search::reduce_equivalent(g));
    default: return py::set_bits(0);
    }
}

int env_bid_a_dd(Env& env) {
    if (env.game.phase != Phase::Bidding) return engine::PASS;
    // Without a model this is the same call as env_bid_improved, so during the auction the two
    // methods give the same bid. With one, the bid history and match scores kept in env.deal are
    // passed as well as the position.
    if (!env.bid_model) return bid::improved_v2_bid(env.game, bid::V2_DEF_L1);
    return bid::nn_bid(*env.bid_model, env.bid_canonical, env.game, env.deal.bid_history,
                       env.deal.match_scores)
        .best_action;
}

int env_bid_improved(const Env& env) { return bid::improved_v2_bid(env.game, bid::V2_DEF_L1); }

int env_bid_improved_v1(const Env& env) { return bid::improved_bid(env.game); }

py::Dict env_evaluate_hand(const Env& env, std::uint8_t player) {
    // player is unsigned, so this one test covers the whole bad range, and it must stand before
    // hands[player] is indexed.
    if (player > 3) py::value_error("player must be 0-3");
    const std::array<std::uint16_t, 4> scores = bid::suit_strengths(env.game.hands[player]);
    const bid::BestSuit best = bid::best_of(scores);
    py::Dict d;
    d.set("scores", scores);
    d.set("best_suit", static_cast<int>(best.suit));
    d.set("best_score", static_cast<int>(best.value));
    return d;
}

// py::method parses the opening line as the text signature when the table is built, so it must
// keep its form and agree with the parameters of env_bid_a_dd.
constexpr const char* BID_A_DD_DOC =
    "bid_a_dd($self)\n--\n\n"
    "Get \"Bid à DD\" action: NN bidder if model loaded, else improved_v2 fallback.\n"
    "Only valid during bidding phase.\n"
    "\n"
    "Auto-dispatches on the NN's obs_dim:\n"
    "  108 → standard bid obs (v1/v2/v3/v4 models)\n"
    "  110 → score-aware v1 (my_score/opp_score raw), uses 0/0 for match-neutral\n"
    "  113 → score-aware v2 (my/opp/win_prob/leader_dist/diff), uses 0/0\n"
    "  117 → score-aware v3 (v6 default, +4 belote bits), uses 0/0";

} // namespace

void add_env_rules_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::method<&env_rollout>(
        "rollout",
        "rollout($self, n)\n--\n\n"
        "Run n random rollouts from current state and return average rewards.\n"
        "Returns [ns, ew]: the mean final deal score of each side (0 for a deal that ends\n"
        "without a contract); [nan, nan] for n = 0. Draws from the env's own generator."));
    t.push_back(py::method<&env_action_random>(
        "action_random", "action_random($self)\n--\n\nGet a random legal action."));
    t.push_back(py::method<&env_bid_maxi>(
        "bid_maxi",
        "bid_maxi($self)\n--\n\n"
        "Get maxi_bid action for current state (only valid during bidding phase).\n"
        "Outside the auction it answers 0 (pass)."));
    t.push_back(py::method<&env_action_maxi_play>(
        "action_maxi_play",
        "action_maxi_play($self)\n--\n\n"
        "Get maxi play action (perfect-info convention-linked heuristic)."));
    t.push_back(py::method<&env_action_heuristic_play>(
        "action_heuristic_play",
        "action_heuristic_play($self)\n--\n\n"
        "Get heuristic play action (perfect-info deterministic heuristic)."));
    t.push_back(py::method<&env_legal_actions_reduced>(
        "legal_actions_reduced",
        "legal_actions_reduced($self)\n--\n\n"
        "Legal play actions with equivalent cards collapsed to one representative.\n"
        "During the auction every legal bid; once the deal is done, none."));
    t.push_back(py::method<&env_bid_a_dd>("bid_a_dd", BID_A_DD_DOC));
    t.push_back(py::method<&env_bid_improved>(
        "bid_improved",
        "bid_improved($self)\n--\n\nGet improved_v2_bid action (default bidding strategy)."));
    // The same function as the entry above, so both names share one Entry and its static
    // signature: this later bind replaces the one parsed for bid_improved. Both texts list only
    // $self, so arguments are matched alike under either name.
    t.push_back(py::method<&env_bid_improved>(
        "bid_improved_v2",
        "bid_improved_v2($self)\n--\n\nAlias for bid_improved (same as improved_v2)."));
    t.push_back(py::method<&env_bid_improved_v1>(
        "bid_improved_v1",
        "bid_improved_v1($self)\n--\n\nGet the OLD improved_bid action (legacy, pre-v2)."));
    t.push_back(py::method<&env_evaluate_hand>(
        "evaluate_hand",
        "evaluate_hand($self, player)\n--\n\n"
        "Evaluate a player's hand for all 4 trump suits.\n"
        "Returns dict: {scores: [s0,s1,s2,s3], best_suit, best_score}"));
}

} // namespace duvrel::lib
