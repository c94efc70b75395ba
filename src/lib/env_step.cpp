// Env stepping and reset, and the two observation getters that need no
// network: the 415-float play observation and the 108-float bid observation.
#include <array>
#include <bit>

#include <fmt/format.h>

#include "bid/bid_obs.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/bidding.hpp"
#include "engine/scoring.hpp"
#include "lib/env.hpp"

namespace duvrel::lib {
namespace {

using engine::Phase;

py::Ref play_observation(const Env& env) {
    std::array<float, dmc::DMC_OBS_DIM> buf;
    dmc::encode_dmc_obs(buf, env.game, env.history());
    return py::float_list(buf.data(), buf.size());
}

// Hands the reference held by each argument to the new tuple: PyTuple_SetItem steals what
// release() gives up, so the caller's Refs no longer own the items. The comma fold runs left to
// right, which keeps tuple order equal to argument order.
template <class... R> py::Ref tuple_of(R&&... items) {
    py::Ref t = py::Ref::steal(PyTuple_New(sizeof...(R)));
    Py_ssize_t i = 0;
    (PyTuple_SetItem(t.get(), i++, items.release()), ...);
    return t;
}

// The binding counts C++ parameters against the names in the text signature, so this wrapper hides
// the third parameter of step_env, the callback.
py::Ref env_step(Env& env, std::uint8_t action) { return step_env(env, action); }

py::Ref env_reset(Env& env) {
    // The top two bits of a 32-bit draw give a seat from 0 to 3: 0xC0000000 >> 30 is 3. The dealer
    // is drawn before the cards from the same generator, so swapping the two changes the deal that
    // a given generator state yields.
    const Seat dealer = static_cast<Seat>(env.rng.next_u32() >> 30);
    env.start_deal(GameState::random_deal(dealer, env.rng));
    py::Ref obs = play_observation(env);
    py::Ref legal = py::set_bits(engine::legal_actions(env.game));
    return tuple_of(obs, legal);
}

py::Ref env_get_observation(const Env& env) { return play_observation(env); }

py::Ref env_get_bid_observation(const Env& env) {
    std::array<float, bid::BID_OBS_DIM> buf;
    bid::encode_bid_obs(buf, env.game, env.deal.bid_history);
    return py::float_list(buf.data(), buf.size());
}

} // namespace

py::Ref step_env(Env& env, std::uint8_t action, void (*observe)(Env&, std::uint8_t)) {
    GameState& g = env.game;
    // Kept before the step, which may change current_player: the reward belongs to the team of the
    // seat that acted.
    const Seat p = g.current_player;
    if (p > 3) fatal(fmt::format("Env.step on a state with current_player {}", p));
    // Codes the engine cannot represent are refused before anything is
    // recorded; illegal codes within range are applied as they are.
    check_action_range(g, action);
    env.deal.record(g, action);
    // The callback runs after the action is recorded but before it is applied, so it still sees
    // the state in which the action was chosen.
    if (observe && g.phase != Phase::Done) observe(env, action);
    g.step(action); // fatal in Done: "Cannot step a terminal state"

    const bool done = g.phase == Phase::Done;
    double reward = 0.0;
    // Stays 0.0 until the deal is done, and also for a finished deal whose contract value is 0.
    if (done && g.contract.value != 0) reward = engine::final_deal_score(g)[engine::team_of(p)];
    // Observation and legal actions describe the state after the step.
    py::Ref obs = play_observation(env);
    py::Ref r = py::to_py(reward);
    py::Ref d = py::to_py(done);
    py::Ref legal = py::set_bits(engine::legal_actions(g));
    return tuple_of(obs, r, d, legal);
}

void add_env_step_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::method<&env_step>(
        "step",
        "step($self, action)\n--\n\n"
        "Take an action. Returns (observation, reward, done, legal_actions)."));
    t.push_back(py::method<&env_reset>(
        "reset", "reset($self)\n--\n\nReset the environment with a new random deal."));
    t.push_back(py::method<&env_get_observation>(
        "get_observation",
        "get_observation($self)\n--\n\nGet observation (415 floats) for current state."));
    t.push_back(py::method<&env_get_bid_observation>(
        "get_bid_observation",
        "get_bid_observation($self)\n--\n\n"
        "Get the bidding observation vector (108/110/113-dim depending on obs).\n"
        "Without NN loaded, returns the base 108-dim obs for feature inspection."));
}

} // namespace duvrel::lib
