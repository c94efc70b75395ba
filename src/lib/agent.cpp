/*
 * Binds a bot to Python as the Agent class. Both ways of building one, from spec text or from a
 * file, meet in make_agent, which turns build failures into Python exceptions. An Agent keeps two
 * views of the deal, its own context and whatever the bot tracks, and init_deal and observe feed
 * both from the same copy of the Env's position. Decisions go through decision_at, which copies
 * and checks the position, then lets the bot think on that copy with the interpreter lock
 * released.
 */
#include "lib/agent.hpp"

#include <fmt/format.h>

#include "agent/factory.hpp"
#include "lib/agent_error.hpp"
#include "lib/env.hpp"
#include "platform/file.hpp"

namespace duvrel::lib {
namespace {

using engine::Phase;

// CPython takes the text before the "--" line as the call signature and shows only the rest as the
// docstring, so that layout has to stay as it is here and in the method docs below.
constexpr const char* AGENT_DOC =
    "Agent(spec, seat, seed=0)\n--\n\n"
    "A seated bot, built from a bot spec (the same TOML the arena reads).\n\n"
    "Lifecycle of a deal: build the agent, call init_deal(env) when the deal starts,\n"
    "then for every action of the deal every agent calls observe(env, action) while\n"
    "env still holds the position before the move, and only then env.step(action).\n"
    "When it is the agent's seat to act, decide(env) returns its choice.";

// Spec files are a few hundred bytes; nothing larger than this is read.
constexpr std::size_t MAX_SPEC_FILE = std::size_t{1} << 20;

Agent make_agent(std::string_view spec, std::uint8_t seat, std::uint64_t seed) {
    auto built = agent::build_agent(spec, seat, seed);
    if (!built) {
        // The error is one of two types: a bad seat becomes a ValueError, and an AgentError
        // becomes a RuntimeError with its display text.
        if (std::holds_alternative<agent::SeatError>(built.error())) py::value_error(agent::SEAT_ERROR);
        agent_error_to_py(std::get<search::AgentError>(built.error()));
    }
    return Agent{std::move(built->context), std::move(built->label), std::move(built->bot),
                 built->seat};
}

Agent agent_new(std::string spec, std::uint8_t seat, py::Opt<std::uint64_t> seed) {
    return make_agent(spec, seat, seed.value_or(0));
}

py::Ref agent_from_file(py::Path path, std::uint8_t seat, py::Opt<std::uint64_t> seed) {
    // File trouble of either kind, a failed read or bytes that are not UTF-8, reaches Python as an
    // OSError that starts with the path.
    auto bytes = platform::read_file(path.text, MAX_SPEC_FILE);
    if (!bytes) py::raise(PyExc_OSError, fmt::format("{}: {}", path.text, bytes.error().message));
    const auto* data = reinterpret_cast<const char*>(bytes->data());
    const auto size = static_cast<Py_ssize_t>(bytes->size());
    // Decoded only to validate the bytes: the string object is dropped below and the spec is
    // parsed from the raw bytes, which have to stay alive until make_agent returns.
    PyObject* text = PyUnicode_DecodeUTF8(data, size, "strict");
    if (!text) {
        // Clears the pending UnicodeDecodeError so that the OSError takes its place.
        PyErr_Clear();
        py::raise(PyExc_OSError,
                  fmt::format("{}: stream did not contain valid UTF-8", path.text));
    }
    Py_DECREF(text);
    return py::new_object(make_agent(std::string_view(data, bytes->size()), seat, seed.value_or(0)));
}

int agent_seat(const Agent& a) { return a.seat; }
std::string agent_label(const Agent& a) { return a.label; }

void agent_set_time_ms(Agent& a, std::uint32_t ms) { a.bot->set_time_ms(ms); }

void agent_set_scores(Agent& a, std::int32_t ns, std::int32_t ew) { a.context.match_scores = {ns, ew}; }

void agent_init_deal(Agent& a, py::Shared<Env> env) {
    // One copy serves both calls, so the context and the bot start from the same position.
    const GameState position = env->game;
    a.context.start_deal(position);
    a.bot->init_deal(position);
}

void agent_observe(Agent& a, py::Shared<Env> env, std::uint8_t action) {
    // Copied before anything else; the bot and the context both receive the position as it stood
    // before the move.
    const GameState before = env->game;
    // The action is not checked against the legal ones, but a code the
    // engine cannot represent in this phase reaches no bot; nothing follows
    // a finished deal.
    check_action_range(before, action);
    // Past this point an action has been range-checked: check_action_range lets any code through
    // in phases other than these two, and such a call ends here without an error.
    if (before.phase != Phase::Bidding && before.phase != Phase::Playing) return;
    // The mover is taken from the position, not from the caller, so it has to be a real seat
    // before the bot is told of it.
    if (before.current_player > 3)
        fatal(fmt::format("Agent.observe on a state with current_player {}", before.current_player));
    a.bot->observe(before, before.current_player, action);
    a.context.record(before, action);
}

// The bot's decision at the Env's position, computed with the lock
// released; the Env is borrowed only while its position is copied.
search::Decision decision_at(Agent& a, const py::Lent<Env>& env, const char* method) {
    // The bot works on this copy, so a change made to the Env by another Python thread while the
    // lock is released cannot alter the position being searched.
    const GameState position = env.read([](const Env& e) { return e.game; });
    // Runs while the lock is still held because it may raise; `method` opens the error text, as in
    // "decide: a card is in two hands".
    const search::CheckedPosition checked = checked_search_position(position, method);
    auto d = py::without_gil([&] { return a.bot->decide(checked, a.context); });
    // The error is carried out of the unlocked section and raised only here, since Python
    // exceptions need the lock.
    if (!d) agent_error_to_py(d.error());
    return std::move(*d);
}

py::Dict agent_decide(Agent& a, py::Lent<Env> env) {
    const search::Decision d = decision_at(a, env, "decide");
    py::Dict out;
    out.set("action", d.action);
    out.set("source", d.source);
    out.set("candidates", d.candidates);
    out.set("determinizations", d.determinizations);
    out.set("elapsed_ms", d.elapsed_ms);
    // Counts of sampled worlds by source, nested as a dict of their own under "worlds".
    py::Dict worlds;
    worlds.set("injected", d.worlds.injected);
    worlds.set("playgen", d.worlds.playgen);
    worlds.set("belief", d.worlds.belief);
    worlds.set("uniform", d.worlds.uniform);
    out.set("worlds", std::move(worlds));
    return out;
}

// Makes a full decision and keeps only the action, so calling this as well as decide at one
// position runs the bot twice.
int agent_action(Agent& a, py::Lent<Env> env) { return decision_at(a, env, "action").action; }

} // namespace
} // namespace duvrel::lib

using namespace duvrel;

// Fills in the type declared in agent.hpp. The constructor takes spec text, while from_file is a
// static method that returns a new Agent; both apply a seed of 0 when none is given.
PyTypeObject* py::Class<lib::Agent>::create() {
    using namespace lib;
    py::ClassSpec spec{.name = "Agent", .doc = AGENT_DOC};
    spec.methods = {
        py::static_method<&agent_from_file>(
            "Agent", "from_file",
            "from_file(path, seat, seed=0)\n--\n\n"
            "Build from a bot spec file, e.g. `arena/bots/v6_isdd_75M_belief.toml`."),
        py::method<&agent_set_time_ms>(
            "set_time_ms",
            "set_time_ms($self, ms)\n--\n\n"
            "Retune the per-move time budget without rebuilding the agent (which\n"
            "would discard its belief state mid-deal). No-op in count mode."),
        py::method<&agent_set_scores>(
            "set_scores",
            "set_scores($self, ns, ew)\n--\n\n"
            "Cumulative match score, which score-aware bidders condition on.\n"
            "Leave at zero for single-deal play."),
        py::method<&agent_init_deal>(
            "init_deal",
            "init_deal($self, env)\n--\n\n"
            "Start a new deal. `env` must be the freshly dealt, pre-auction position."),
        py::method<&agent_observe>(
            "observe",
            "observe($self, env, action)\n--\n\n"
            "Observe an action. `env` must still hold the position **before** the\n"
            "action is applied \u2014 call this on every agent, for every seat's move,\n"
            "then `env.step(action)`."),
        py::method<&agent_decide>(
            "decide",
            "decide($self, env)\n--\n\n"
            "Decide at the current position.\n\n"
            "Returns `{action, source, candidates: [[action, score], \u2026],\n"
            "determinizations, worlds: {injected, playgen, belief, uniform},\n"
            "elapsed_ms}`. `worlds` is what makes a degraded run visible: if the\n"
            "playgen sidecar were substituted by uniform sampling, the counts would\n"
            "say so instead of the agent quietly getting weaker."),
        py::method<&agent_action>("action",
                                  "action($self, env)\n--\n\nConvenience: just the action."),
    };
    spec.getset = {
        py::getter<&agent_seat>("seat", nullptr),
        py::getter<&agent_label>("label", nullptr),
    };
    spec.tp_new = py::constructor<&agent_new>(AGENT_DOC);
    return py::make_class<Agent>(std::move(spec));
}
