// The record of the Agent class and its type object.
#pragma once

#include <cstdint>
#include <string>

#include "lib/frame.hpp"

namespace duvrel::lib {

struct Agent {
    std::uint8_t seat = 0;
    std::string label;
};

} // namespace duvrel::lib

template <> struct duvrel::py::Class<duvrel::lib::Agent> {
    static constexpr const char* name = "Agent";
    static PyTypeObject* create();
};
