// The module entry: refuses sub-interpreters, creates the module once and
// registers its classes, functions and constants in order, each also listed
// in __all__.
#include <atomic>
#include <vector>

#include "hand_class/hand_class.hpp"
#include "platform/thread_local.hpp"
#include "lib/agent.hpp"
#include "lib/analyst.hpp"
#include "lib/beliefs.hpp"
#include "lib/env.hpp"
#include "lib/functions.hpp"

namespace duvrel::lib {
namespace {

// The method table is null because create_module adds the functions one by one, which lets it list
// them in __all__ too. The definition is static since the module object keeps pointing to it.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_duvrel", "", 0, nullptr,
                          nullptr,               nullptr,   nullptr, nullptr};

// Holds one strong reference that is never given back, so the module outlives its removal from
// sys.modules. It is read and written only in init, which Python calls with the interpreter lock
// held.
PyObject* module_cell = nullptr;
// Id of the interpreter that first imported the module; -1 means none yet, as real ids start at 0.
std::atomic<std::int64_t> interpreter_slot{-1};

// Sets the attribute and appends the name to __all__.
void add(PyObject* module, PyObject* all, const char* name, py::Ref value) {
    // PyModule_AddObjectRef takes its own reference, so value still releases its own on return.
    if (PyModule_AddObjectRef(module, name, value.get()) != 0) throw py::PendingError{};
    py::Ref n = py::to_py(name);
    if (PyList_Append(all, n.get()) != 0) throw py::PendingError{};
}

// A failure at any step throws, and the Refs drop the partly built module. module_cell is then
// still null, so a later import starts again.
py::Ref create_module() {
    py::Ref module = py::Ref::steal(PyModule_Create(&module_def));
    py::Ref all = py::Ref::steal(PyList_New(0));
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) != 0) throw py::PendingError{};
    auto add_type = [&](const char* name, PyTypeObject* t) {
        add(module.get(), all.get(), name, py::Ref::borrowed(reinterpret_cast<PyObject*>(t)));
    };
    add_type("Env", py::type_of<Env>());
    add_type("Agent", py::type_of<Agent>());
    add_type("Analyst", py::type_of<Analyst>());
    add_type("Beliefs", py::type_of<Beliefs>());
    // Each function object keeps a pointer to its PyMethodDef instead of a copy, so the vector
    // must live as long as the process and must not grow or move after this line.
    static std::vector<PyMethodDef> functions = module_functions();
    for (PyMethodDef& def : functions)
        add(module.get(), all.get(), def.ml_name,
            py::Ref::steal(PyCFunction_NewEx(&def, nullptr, module_name())));
    add(module.get(), all.get(), "NUM_HAND_CLASSES", py::to_py(hand_class::NUM_HAND_CLASSES));
    add(module.get(), all.get(), "NUM_HAND_CLASSES_TRUMP",
        py::to_py(hand_class::NUM_HAND_CLASSES_TRUMP));
    add(module.get(), all.get(), "PLAYGEN_SURFACE", py::to_py("5425680a7e67f410"));
    // Reachable, not exported by "from _duvrel import *".
    if (PyModule_AddObjectRef(module.get(), "InternalError", py::internal_error_type()) != 0)
        throw py::PendingError{};
    return module;
}

PyObject* init() {
    // The C++ runtime allocates a thread's exception data on its first use,
    // and ends the process when that fails: the importing thread gets it
    // here, not on an exception under memory pressure.
    platform::prime_runtime_thread_data();
    return py::guarded([]() -> py::Ref {
        const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1 && PyErr_Occurred()) throw py::PendingError{};
        std::int64_t expected = -1;
        if (!interpreter_slot.compare_exchange_strong(expected, id) && expected != id)
            py::raise(PyExc_ImportError, "_duvrel does not support sub-interpreters");
        if (module_cell) return py::Ref::borrowed(module_cell);
        py::Ref module = create_module();
        module_cell = py::Ref::borrowed(module.get()).release();
        return module;
    });
}

} // namespace

// Returns a borrowed reference: the static keeps the only one made here, so callers must not
// release it.
PyObject* module_name() {
    static PyObject* name = PyUnicode_FromString("_duvrel");
    return name;
}

} // namespace duvrel::lib

extern "C" PyMODINIT_FUNC PyInit__duvrel() { return duvrel::lib::init(); }
