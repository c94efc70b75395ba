// The Agent class: a seated bot built from a bot spec, with its own record
// of the deal, which Python drives move by move.
#pragma once

#include <memory>
#include <string>

#include "agent/bot.hpp"
#include "engine/deal_context.hpp"
#include "lib/frame.hpp"

namespace duvrel::lib {

struct Agent {
    engine::DealContext context; // the deal as the agent has observed it
    std::string label;
    std::unique_ptr<agent::Bot> bot;
    engine::Seat seat = 0;
};

} // namespace duvrel::lib

template <> struct duvrel::py::Class<duvrel::lib::Agent> {
    static constexpr const char* name = "Agent";
    static PyTypeObject* create();
};
