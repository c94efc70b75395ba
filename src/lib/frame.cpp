/*
 * Holds the non-template half of the Python binding layer: it builds heap types, reads text
 * signatures, matches call arguments to parameters and turns C++ exceptions into Python ones. A
 * signature is parsed when a method is bound, and match_args then uses it on calls to fill a slot
 * per parameter. Failures travel as C++ exceptions: Error carries a Python type and a message,
 * PendingError says that the Python error is already set, and Fatal ends as InternalError. They
 * meet in raise_current_exception, which leaves a Python error set and returns nullptr.
 */
#include "lib/frame.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <new>

#include <fmt/format.h>

namespace duvrel::py {

void type_creation_failed(const char* name) {
    // PyErr_Print writes out the underlying Python error and clears it, since the fatal message
    // names just the type.
    if (PyErr_Occurred()) PyErr_Print();
    fatal(fmt::format("failed to create type object for {}", name));
}

void cannot_convert(PyObject* o, const char* target) {
    type_error(fmt::format("'{}' object cannot be converted to '{}'", type_name(o), target));
}

namespace {

// Fills tp_new for classes without a constructor. With the slot left out, the type would inherit
// object's tp_new, and Python code could make an object whose C++ record was never constructed.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* name = PyType_GetName(type);
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
    Py_DECREF(name);
    return nullptr;
}

} // namespace

PyTypeObject* make_type(ClassSpec spec, int basicsize, destructor dealloc) {
    // The tables must outlive the type, which lives for the process.
    auto* methods = new std::vector<PyMethodDef>(std::move(spec.methods));
    // The zeroed entry ends the table for CPython. It has to be added before data() is taken
    // below, because push_back may move the buffer.
    methods->push_back({nullptr, nullptr, 0, nullptr});
    auto* getset = new std::vector<PyGetSetDef>(std::move(spec.getset));
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    auto* qualified = new std::string(std::string("_duvrel.") + spec.name);

    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(spec.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : &no_constructor)},
        {Py_tp_methods, methods->data()},
        {Py_tp_getset, getset->data()},
    };
    if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    slots.push_back({0, nullptr});
    // Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE means that Python code cannot subclass the
    // type.
    auto* type_spec = new PyType_Spec{qualified->c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT,
                                      nullptr};
    auto* slot_store = new std::vector<PyType_Slot>(std::move(slots));
    type_spec->slots = slot_store->data();
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_spec));
}

PyObject* internal_error_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "_duvrel.InternalError",
            "A broken internal invariant of the engine. Derived from BaseException so that "
            "handlers for Exception do not hide it.",
            PyExc_BaseException, nullptr);
        // A failed creation is not cached: this call falls back to SystemError, and the next one
        // tries again.
        if (!type) {
            PyErr_Clear();
            return PyExc_SystemError;
        }
    }
    return type;
}

void set_error(const Error& e) noexcept {
    // "replace" substitutes malformed UTF-8 instead of failing on it. If no string can be made,
    // the error set by the decoder stays pending and reaches the caller in place of this one.
    PyObject* text = PyUnicode_DecodeUTF8(e.message.data(),
                                          static_cast<Py_ssize_t>(e.message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(e.type, text);
    Py_DECREF(text);
}

void report_fatal(const char* message) noexcept {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    PyErr_SetString(internal_error_type(), message);
}

// UBSan reads the binding of a forced unwinding, which has no C++ object,
// as a null reference.
__attribute__((no_sanitize("undefined"))) PyObject* raise_current_exception() {
    // The bare throw needs an exception in flight; outside a handler it would terminate the
    // process. Handler order matters: forced unwinding must come before the catch-all, which would
    // swallow it, and bad_alloc before its base std::exception. PendingError needs no action
    // because the Python error is already set.
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PendingError&) {
    } catch (const Error& e) {
        set_error(e);
    } catch (const Fatal& e) {
        report_fatal(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        report_fatal(e.what());
    } catch (...) {
        report_fatal("unknown C++ exception");
    }
    return nullptr;
}

// With owner "Env", "step($self, action)" gives the qualname "Env.step", names {"action"} and
// has_default {false}. The list ends at the first ')' and is split at every comma, so a default
// value may contain neither.
Signature parse_signature(const char* owner, const char* doc) {
    Signature sig;
    const std::string text = doc ? doc : "";
    const auto open = text.find('(');
    const auto close = text.find(')', open);
    if (open == std::string::npos || close == std::string::npos)
        fatal(fmt::format("method docstring without a text signature: {}", text.substr(0, 40)));
    const std::string name = text.substr(0, open);
    sig.qualname = owner ? fmt::format("{}.{}", owner, name) : name;
    std::string params = text.substr(open + 1, close - open - 1);
    std::size_t pos = 0;
    // The bound is inclusive so that an empty list takes one harmless pass; after the last piece
    // pos is size + 1, which ends the loop.
    while (pos <= params.size()) {
        auto comma = params.find(',', pos);
        if (comma == std::string::npos) comma = params.size();
        std::string p = params.substr(pos, comma - pos);
        pos = comma + 1;
        const auto b = p.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        p = p.substr(b, p.find_last_not_of(' ') - b + 1);
        if (p == "$self" || p == "/" || p == "$type" || p == "$module") continue;
        if (p == "*") {
            // The star is not a parameter itself, so the count so far is the index of the next
            // name: "a, *, c=None" gives 1.
            sig.keyword_only = sig.names.size();
            continue;
        }
        const auto eq = p.find('=');
        sig.names.push_back(p.substr(0, eq));
        sig.has_default.push_back(eq != std::string::npos);
    }
    return sig;
}

void signature_mismatch(const Signature& sig, const char* what) {
    fatal(fmt::format("text signature of {}() does not match its C++ parameters ({})",
                      sig.qualname, what));
}

namespace {

std::string plural(std::size_t n, const char* word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Yields 'a', then 'a' and 'b', then 'a', 'b', and 'c' for one, two and three names.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

} // namespace

// The caller passes one slot per parameter, all null, since a non-null slot is read as already
// filled. Positional arguments go in first, then keywords, and what is still empty without a
// default is reported as missing.
void match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** slots) {
    const std::size_t n = sig.names.size();
    // Without a star keyword_only is SIZE_MAX, so every parameter may be positional.
    const std::size_t max_positional = std::min(n, sig.keyword_only);
    const auto given = static_cast<std::size_t>(nargs);
    if (given > max_positional) {
        // For "a, b=0" called with three arguments, required is 1 and the text reads "takes from 1
        // to 2 positional arguments but 3 were given".
        std::size_t required = 0;
        for (std::size_t i = 0; i < max_positional; ++i) required += sig.has_default[i] ? 0 : 1;
        const std::string takes =
            required == max_positional
                ? plural(max_positional, "positional argument")
                : fmt::format("from {} to {} positional arguments", required, max_positional);
        type_error(fmt::format("{}() takes {} but {} {} given", sig.qualname, takes, given,
                               given == 1 ? "was" : "were"));
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GetItem(kwnames, j);
            std::size_t found = n;
            for (std::size_t i = 0; i < n; ++i)
                if (PyUnicode_CompareWithASCIIString(key, sig.names[i].c_str()) == 0) {
                    found = i;
                    break;
                }
            if (found == n) {
                const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
                // A key with no UTF-8 form, such as a lone surrogate, has already set a Python
                // error, which is passed on.
                if (!k) throw PendingError{};
                type_error(
                    fmt::format("{}() got an unexpected keyword argument '{}'", sig.qualname, k));
            }
            if (slots[found])
                type_error(fmt::format("{}() got multiple values for argument '{}'", sig.qualname,
                                       sig.names[found]));
            // Keyword values follow the positional ones in args, in the order of kwnames.
            slots[found] = args[nargs + j];
        }
    }
    std::vector<std::string> missing_positional, missing_keyword;
    for (std::size_t i = 0; i < n; ++i)
        if (!slots[i] && !sig.has_default[i])
            (i < sig.keyword_only ? missing_positional : missing_keyword).push_back(sig.names[i]);
    if (!missing_positional.empty())
        type_error(fmt::format("{}() missing {}: {}", sig.qualname,
                               plural(missing_positional.size(), "required positional argument"),
                               quoted_list(missing_positional)));
    if (!missing_keyword.empty())
        type_error(fmt::format("{}() missing {}: {}", sig.qualname,
                               plural(missing_keyword.size(), "required keyword-only argument"),
                               quoted_list(missing_keyword)));
}

void prefix_error(const std::string& name, const Error& e) {
    if (e.unprefixed) throw e;
    raise(e.type, fmt::format("argument '{}': {}", name, e.message));
}

void prefix_pending(const std::string& name) {
    PyObject *type, *value, *tb;
    // Fetching clears the error indicator and gives this function the three references, so each
    // path below must restore or release them.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* kind = nullptr;
    for (PyObject* k : {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError})
        if (PyErr_GivenExceptionMatches(type, k)) {
            // The new error takes the matched base type: a UnicodeEncodeError comes out as a plain
            // ValueError. Errors of other kinds are restored unchanged.
            kind = k;
            break;
        }
    if (!kind || !value) {
        PyErr_Restore(type, value, tb);
        throw PendingError{};
    }
    PyObject* text = PyObject_Str(value);
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_FromString("");
    }
    PyErr_Format(kind, "argument '%s': %U", name.c_str(), text);
    Py_XDECREF(text);
    PyObject *t2, *v2, *tb2;
    // The new error is fetched back as an object so that the original can be attached as its
    // __cause__.
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2) PyException_SetCause(v2, value); // steals value
    else Py_DECREF(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
    throw PendingError{};
}

} // namespace duvrel::py
