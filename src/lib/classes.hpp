// The records of the Agent and Analyst classes and their type objects.
#pragma once

#include <cstdint>
#include <string>

#include "lib/frame.hpp"

namespace duvrel::lib {

struct Agent {
    std::uint8_t seat = 0;
    std::string label;
};

struct Analyst {};

} // namespace duvrel::lib

template <> struct duvrel::py::Class<duvrel::lib::Agent> {
    static constexpr const char* name = "Agent";
    static PyTypeObject* create();
};
template <> struct duvrel::py::Class<duvrel::lib::Analyst> {
    static constexpr const char* name = "Analyst";
    static PyTypeObject* create();
};
