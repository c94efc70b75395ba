// Env methods of the tree searches: perfect-information MCTS on the true
// deal, and naive and smart IS-MCTS over worlds dealt from what the player
// to move knows, with the per-seat smart states fed move by move. In the
// auction the IS-MCTS methods bid with the improved v2 bidder. They hold
// the interpreter lock for the whole search, however long it runs, and draw
// from the Env's own generator.
#include <cstdint>

#include "bid/bid_eval/improved.hpp"
#include "lib/env.hpp"
#include "platform/clock.hpp"
#include "search/mcts.hpp"
#include "search/naive_ismcts.hpp"
#include "search/smart_ismcts.hpp"

namespace duvrel::lib {
namespace {

using engine::Phase;

constexpr const char* INIT_FIRST = "Call smart_ismcts_init() first";

// The position a search plays out: no card held in two places, and every
// seat holding the cards it still has to play, or a rollout would find a
// mover without a card.
const GameState& search_position(const Env& env, const char* who) {
    const GameState& g = env.game;
    check_search_position(g, who);
    check_playable_to_end(g, who);
    return g;
}

int auction_bid(const Env& env) { return bid::improved_v2_bid(env.game, bid::V2_DEF_L1); }

py::Dict stats(int best, const search::MctsResult& r, double elapsed_ms) {
    py::Dict d;
    d.set("best_action", best);
    d.set("visit_counts", r.visits);
    d.set("root_visits", r.root_visits);
    d.set("elapsed_ms", elapsed_ms);
    return d;
}

// The auction's answer: the bid, no search.
py::Dict bid_stats(const Env& env) { return stats(auction_bid(env), {}, 0.0); }

// The search with its time, and its statistics dict.
template <class Search> py::Dict timed(Search&& search) {
    const platform::Instant start = platform::now();
    const search::MctsResult r = search();
    const double elapsed = platform::elapsed_ms(start);
    return stats(r.best, r, elapsed);
}

int env_action_oracle_mcts(Env& env, std::uint32_t time_ms) {
    if (env.game.phase != Phase::Playing)
        py::runtime_error("Oracle MCTS only valid during play phase");
    const GameState& g = search_position(env, "action_oracle_mcts");
    search::MctsParams params;
    params.iterations = search::oracle_iterations(time_ms);
    search::MctsTree tree; // this call's own, dropped afterwards
    return search::mcts_search(tree, g, params, env.rng).best;
}

search::MctsResult naive_search(Env& env, std::uint32_t time_ms, const char* who) {
    const GameState& g = search_position(env, who);
    search::NaiveIsmctsConfig config;
    config.time_ms = time_ms;
    if (!env.mcts_tree) env.mcts_tree.emplace();
    return search::naive_ismcts_search(*env.mcts_tree, g, config, env.rng);
}

int env_action_naive_ismcts(Env& env, std::uint32_t time_ms) {
    if (env.game.phase == Phase::Bidding) return auction_bid(env);
    return naive_search(env, time_ms, "action_naive_ismcts").best;
}

py::Dict env_action_naive_ismcts_with_stats(Env& env, std::uint32_t time_ms) {
    if (env.game.phase == Phase::Bidding) return bid_stats(env);
    return timed([&] { return naive_search(env, time_ms, "action_naive_ismcts_with_stats"); });
}

void env_smart_ismcts_init(Env& env) {
    if (!env.smart_states) env.smart_states.emplace();
    for (Seat s = 0; s < 4; ++s) (*env.smart_states)[s].init_deal(env.game, s);
    env.smart_ready = true;
}

// The states follow the deal only once built for it: after a new deal and
// before smart_ismcts_init they still hold the last deal's beliefs.
void feed_smart_states(Env& env, std::uint8_t action) {
    if (!env.smart_ready || !env.smart_states) return;
    for (search::SmartIsmctsState& st : *env.smart_states)
        st.observe(env.game, env.game.current_player, action);
}

py::Ref env_smart_ismcts_step(Env& env, std::uint8_t action) {
    return step_env(env, action, &feed_smart_states);
}

search::MctsResult smart_search(Env& env, std::uint32_t time_ms, const char* who) {
    const GameState& g = search_position(env, who);
    if (!env.smart_ready || !env.smart_states) py::runtime_error(INIT_FIRST);
    search::SmartIsmctsConfig config;
    config.time_ms = time_ms;
    return search::smart_ismcts_search((*env.smart_states)[g.current_player], g, config, env.rng);
}

int env_action_smart_ismcts(Env& env, std::uint32_t time_ms) {
    if (!env.smart_ready) py::runtime_error(INIT_FIRST);
    if (env.game.phase == Phase::Bidding) return auction_bid(env);
    return smart_search(env, time_ms, "action_smart_ismcts").best;
}

py::Dict env_action_smart_ismcts_with_stats(Env& env, std::uint32_t time_ms) {
    if (env.game.phase == Phase::Bidding) return bid_stats(env);
    if (!env.smart_ready) py::runtime_error(INIT_FIRST);
    return timed([&] { return smart_search(env, time_ms, "action_smart_ismcts_with_stats"); });
}

} // namespace

void add_env_search_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::method<&env_action_oracle_mcts>(
        "action_oracle_mcts",
        "action_oracle_mcts($self, time_ms)\n--\n\n"
        "Oracle MCTS: perfect-information MCTS with time budget.\n\n"
        "The oracle sees all hands. time_ms is an iteration budget, not a clock limit:\n"
        "700 iterations per millisecond (at most 2**32 - 1). Only valid during play phase."));
    t.push_back(py::method<&env_action_naive_ismcts>(
        "action_naive_ismcts",
        "action_naive_ismcts($self, time_ms)\n--\n\n"
        "Get Naive IS-MCTS action for current state. time_ms is the search budget in ms.\n\n"
        "Worlds are dealt uniformly from what the player to move knows, each searched by\n"
        "MCTS, and voted by their root visits; the budget shrinks with the hand\n"
        "(h * time_ms / 8 ms for h cards, at least 1 ms). During bidding returns\n"
        "bid_improved_v2(); once the deal is done, 0."));
    t.push_back(py::method<&env_action_naive_ismcts_with_stats>(
        "action_naive_ismcts_with_stats",
        "action_naive_ismcts_with_stats($self, time_ms)\n--\n\n"
        "Get Naive IS-MCTS action with search statistics.\n\n"
        "Returns dict: {best_action, visit_counts: [(action, visits)...], root_visits, elapsed_ms}:\n"
        "every legal action in ascending order with its votes, their sum, and the search time.\n"
        "During bidding returns bid_improved_v2() with minimal stats ([], 0, 0.0)."));
    t.push_back(py::method<&env_smart_ismcts_init>(
        "smart_ismcts_init",
        "smart_ismcts_init($self)\n--\n\n"
        "Initialize Smart IS-MCTS beliefs for a new deal.\n\n"
        "Call it after reset() (or any new deal) and before action_smart_ismcts(); then step\n"
        "with smart_ismcts_step() so that every seat's beliefs follow the deal."));
    t.push_back(py::method<&env_smart_ismcts_step>(
        "smart_ismcts_step",
        "smart_ismcts_step($self, action)\n--\n\n"
        "Record an action for Smart IS-MCTS beliefs, then step the game.\n\n"
        "Returns what step() returns: (observation, reward, done, legal_actions). Use it in\n"
        "place of step() when Smart IS-MCTS is used; the beliefs are fed only once\n"
        "smart_ismcts_init() has built them for this deal."));
    t.push_back(py::method<&env_action_smart_ismcts>(
        "action_smart_ismcts",
        "action_smart_ismcts($self, time_ms)\n--\n\n"
        "Get Smart IS-MCTS action for current state. time_ms is the search budget in ms.\n\n"
        "Worlds are dealt from the card beliefs of the player to move (uniformly where they\n"
        "fail). Needs smart_ismcts_init() for this deal, in every phase. During bidding\n"
        "returns bid_improved_v2(); once the deal is done, 0."));
    t.push_back(py::method<&env_action_smart_ismcts_with_stats>(
        "action_smart_ismcts_with_stats",
        "action_smart_ismcts_with_stats($self, time_ms)\n--\n\n"
        "Get Smart IS-MCTS action with search statistics.\n\n"
        "Returns dict: {best_action, visit_counts: [(action, visits)...], root_visits, elapsed_ms}\n"
        "as action_naive_ismcts_with_stats() does. During bidding returns bid_improved_v2()\n"
        "with minimal stats, without needing smart_ismcts_init()."));
}

} // namespace duvrel::lib
