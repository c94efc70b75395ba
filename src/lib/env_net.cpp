// Env network methods: loading a bid or DMC network into the Env and asking
// it for a decision on the current position, with every legal action's value.
#include <array>
#include <span>

#include <fmt/format.h>

#include "bid/bid_obs.hpp"
#include "bid/nn_bid.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/play.hpp"
#include "lib/env.hpp"
#include "platform/clock.hpp"

namespace duvrel::lib {
namespace {

using engine::Phase;

// Never returns, so callers can use the loaded network right after their check. The failure
// reaches Python as OSError, whether the file could not be loaded or the network has an unsuitable
// shape.
[[noreturn]] void load_failed(const char* what, const std::string& message) {
    py::raise(PyExc_OSError, fmt::format("Failed to load {} model: {}", what, message));
}

// The new network stays in a local until it passes the width check, so a failed load leaves the
// earlier model and its canonical flag in place.
void env_load_bid_model(Env& env, py::Path path, std::optional<std::uint64_t> hidden,
                        py::Opt<bool> canonical) {
    // Without a given hidden width, load_auto is left to work from the file alone; a given width
    // is passed on as it is.
    auto net = hidden ? bid::BidNet::load(path.text, *hidden) : bid::BidNet::load_auto(path.text);
    if (!net) load_failed("bid", net.error().message);
    // Every observation the decision can feed has at least the 108 base
    // entries; a narrower network could never be given its input.
    if (net->obs_dim() < bid::BID_OBS_DIM)
        load_failed("bid", fmt::format("input width {} is narrower than the {}-float bid "
                                       "observation",
                                       net->obs_dim(), bid::BID_OBS_DIM));
    env.bid_model = std::move(*net);
    // Set together with the network, because nn_bid receives both and the flag describes how this
    // network is to be used. Leaving the argument out resets it to false, even after a canonical
    // model.
    env.bid_canonical = canonical.value_or(false);
}

bool env_has_bid_model(const Env& env) { return env.bid_model.has_value(); }

// The phase is tested before the model, so a call during the play reports the wrong phase even
// when no network is loaded. The decision also reads the bid history and match scores kept in
// env.deal, not just the position, and the chosen action is only returned, not played.
py::Dict env_action_bid_nn(Env& env) {
    if (env.game.phase != Phase::Bidding) py::runtime_error("Bid NN only valid during bidding phase");
    if (!env.bid_model) py::runtime_error("Call load_bid_model() first");
    const bid::QValueChoice choice =
        bid::nn_bid(*env.bid_model, env.bid_canonical, env.game, env.deal.bid_history, env.deal.match_scores);
    py::Dict d;
    d.set("best_action", choice.best_action);
    d.set("q_values", choice.q_values);
    return d;
}

void env_load_dmc_model(Env& env, py::Path path, std::optional<std::uint64_t> hidden) {
    // Unlike the bid loader, a missing hidden width means 1024 here instead of being worked out
    // from the file.
    auto net = dmc::DmcNet::load(path.text, hidden.value_or(1024));
    if (!net) load_failed("DMC", net.error().message);
    // The input width alone decides the mode: a network of the canonical width is marked residual.
    // dmc_choice makes the same comparison to choose the observation, so the two must stay in
    // agreement.
    net->residual = net->obs_dim() == dmc::CANONICAL_DMC_OBS_DIM;
    env.dmc_model = std::move(*net);
}

bool env_has_dmc_model(const Env& env) { return env.dmc_model.has_value(); }

// Requires a loaded network, since the optional is dereferenced without a test;
// env_action_dmc_with_stats checks it first.
bid::QValueChoice dmc_choice(Env& env) {
    dmc::DmcNet& net = *env.dmc_model;
    std::array<float, dmc::DMC_OBS_DIM> obs;
    // The array is sized for DMC_OBS_DIM and only its first part is handed on, as long as this
    // network's input width calls for. That length must not exceed the array.
    const std::span<float> buffer = std::span<float>(obs).first(dmc::dmc_buffer_floats(net.obs_dim()));
    // Holds the network by reference, so it is valid only while the Env keeps this model; it is
    // used within this call alone.
    auto decide = [&](std::span<const float> x, engine::CardMask legal) { return net.decide(x, legal); };
    return dmc::dmc_act(decide, buffer, net.obs_dim() == dmc::CANONICAL_DMC_OBS_DIM, env.game,
                        env.history());
}

py::Dict env_action_dmc_with_stats(Env& env) {
    if (env.game.phase != Phase::Playing) py::runtime_error("DMC only valid during play phase");
    if (!env.dmc_model) py::runtime_error("Call load_dmc_model() first");
    // The clock starts after the checks and stops before the dict is built, so elapsed_ms covers
    // building the observation and running the network, but not the conversion to Python objects.
    const platform::Instant start = platform::now();
    const bid::QValueChoice choice = dmc_choice(env);
    const double elapsed = platform::elapsed_ms(start);
    py::Dict d;
    d.set("best_action", choice.best_action);
    d.set("q_values", choice.q_values);
    d.set("elapsed_ms", elapsed);
    return d;
}

} // namespace

// These methods share state through the Env: the load methods fill dmc_model or bid_model, the has
// methods report whether they are filled, and the action methods refuse to run until they are.
// Loading again replaces the earlier network, and a new deal keeps it.
void add_env_net_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::method<&env_load_dmc_model>(
        "load_dmc_model",
        "load_dmc_model($self, path, hidden=None)\n--\n\n"
        "Load DMC Q-network weights from a raw binary file.\n"
        "Call once, then use action_dmc_with_stats() for inference."));
    t.push_back(py::method<&env_has_dmc_model>(
        "has_dmc_model", "has_dmc_model($self)\n--\n\nCheck if DMC model is loaded."));
    t.push_back(py::method<&env_action_dmc_with_stats>(
        "action_dmc_with_stats",
        "action_dmc_with_stats($self)\n--\n\n"
        "Get DMC Q-network action with Q-value statistics.\n"
        "Returns dict: {best_action, q_values: [(action, q)...], elapsed_ms}\n"
        "Only valid during play phase. Requires load_dmc_model() first."));
    t.push_back(py::method<&env_load_bid_model>(
        "load_bid_model",
        "load_bid_model($self, path, hidden=None, canonical=False)\n--\n\n"
        "Load NN bid model weights from a raw binary file.\n"
        "Call once, then use action_bid_nn() for inference."));
    t.push_back(py::method<&env_has_bid_model>(
        "has_bid_model", "has_bid_model($self)\n--\n\nCheck if bid model is loaded."));
    t.push_back(py::method<&env_action_bid_nn>(
        "action_bid_nn",
        "action_bid_nn($self)\n--\n\n"
        "Get NN bid action with Q-value statistics.\n"
        "Returns dict: {best_action, q_values: [(action, q)...]}\n"
        "Only valid during bidding phase. Requires load_bid_model() first."));
}

} // namespace duvrel::lib
