// The module-level functions, in registration order.
#pragma once

#include <vector>

#include "lib/frame.hpp"

namespace duvrel::lib {

std::vector<PyMethodDef> module_functions();
PyObject* module_name();

} // namespace duvrel::lib
