// The Analyst class: what a playgen model believes about a deal, seen from
// one observer (card-location marginals, bid policy, sampled deals and
// worlds), apart from any bot.
#pragma once

#include "lib/frame.hpp"
#include "platform/rng.hpp"
#include "playgen/context.hpp"

namespace duvrel::lib {

struct Analyst {
    // Every sampling query draws from it.
    platform::Rng rng;
    // Over a model shared through the process-wide playgen cache.
    playgen::PlaygenContext context;
};

} // namespace duvrel::lib

template <> struct duvrel::py::Class<duvrel::lib::Analyst> {
    static constexpr const char* name = "Analyst";
    static PyTypeObject* create();
};
