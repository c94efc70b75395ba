// The record of the Analyst class and its type object.
#pragma once

#include "lib/frame.hpp"

namespace duvrel::lib {

struct Analyst {};

} // namespace duvrel::lib

template <> struct duvrel::py::Class<duvrel::lib::Analyst> {
    static constexpr const char* name = "Analyst";
    static PyTypeObject* create();
};
