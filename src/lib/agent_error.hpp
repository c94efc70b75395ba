// An AgentError raised to Python: RuntimeError with its display text
// ("model error: …", "world source error: …", "unsupported: …",
// "config error: …").
#pragma once

#include "interfaces/interfaces.hpp"
#include "lib/py.hpp"

namespace duvrel::lib {

[[noreturn]] inline void agent_error_to_py(const search::AgentError& e) {
    py::runtime_error(e.display());
}

} // namespace duvrel::lib
