// Agent: registered with its documentation; the bots are not part of this
// build yet.
#include "lib/classes.hpp"

namespace duvrel::lib {
namespace {

constexpr const char* AGENT_DOC =
    "Agent(spec, seat, seed=0)\n--\n\n"
    "A seated bot, built from a bot spec (the same TOML the arena reads).\n\n"
    "Lifecycle of a deal: build the agent, call init_deal(env) when the deal starts,\n"
    "then for every action of the deal every agent calls observe(env, action) while\n"
    "env still holds the position before the move, and only then env.step(action).\n"
    "When it is the agent's seat to act, decide(env) returns its choice.";

Agent agent_new(std::string /*spec*/, std::uint8_t /*seat*/, py::Opt<std::uint64_t> /*seed*/) {
    py::runtime_error("unsupported: bots are not available in this build");
}

} // namespace
} // namespace duvrel::lib

using namespace duvrel;

PyTypeObject* py::Class<lib::Agent>::create() {
    py::ClassSpec spec{.name = "Agent", .doc = lib::AGENT_DOC};
    spec.tp_new = py::constructor<&lib::agent_new>(lib::AGENT_DOC);
    return py::make_class<lib::Agent>(std::move(spec));
}
