// The Python C API under the stable ABI, owned references, and the errors
// thrown inside the binding layer (never across the C API: the entries of
// frame.hpp turn them into Python exceptions).
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace duvrel::py {

// A Python exception is already set.
struct PendingError {};

// An exception to raise: its class and message.
struct Error {
    PyObject* type;
    std::string message;
    bool unprefixed = false; // raised as it stands even during argument conversion
};

[[noreturn]] inline void raise(PyObject* type, std::string message) {
    throw Error{type, std::move(message)};
}
[[noreturn]] inline void value_error(std::string m) { raise(PyExc_ValueError, std::move(m)); }
[[noreturn]] inline void type_error(std::string m) { raise(PyExc_TypeError, std::move(m)); }
[[noreturn]] inline void runtime_error(std::string m) { raise(PyExc_RuntimeError, std::move(m)); }

// An owned reference.
class Ref {
  public:
    Ref() = default;
    // Takes a new reference; nullptr means a Python error is pending.
    static Ref steal(PyObject* p) {
        if (!p) throw PendingError{};
        return Ref(p);
    }
    static Ref borrowed(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Name of an object's type, e.g. "str".
std::string type_name(PyObject* o);

// Takes the interpreter lock back. During finalisation the interpreter ends
// a thread that does so by unwinding it (pthread_exit): that forced
// unwinding must pass through every frame above, so the lock is never taken
// back in a destructor, and every `catch (...)` on the way rethrows it.
// Frames above hold no Python reference across the release (they copy what
// they need first), so a thread ended here releases no object on its way
// out; it only gives back its borrows, plain integers in objects that its
// own frames keep alive.
inline void take_back_lock(PyThreadState* state) { PyEval_RestoreThread(state); }

// Runs f with the interpreter lock released and takes the lock back on
// every way out, f's exceptions included. f never calls into Python.
template <class F> auto without_gil(F&& f) {
    using R = std::invoke_result_t<F&>;
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (...) {
            take_back_lock(state);
            throw;
        }
        take_back_lock(state);
    } else {
        std::optional<R> result;
        try {
            result.emplace(f());
        } catch (...) {
            take_back_lock(state);
            throw;
        }
        take_back_lock(state);
        return std::move(*result);
    }
}

} // namespace duvrel::py
