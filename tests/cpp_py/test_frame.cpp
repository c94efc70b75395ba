// The method frame inside an embedded interpreter: borrows, conversion
// order, fatal errors and error mapping, on a probe class of the test's own.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "lib/frame.hpp"

namespace {

// The receiver for every borrow and error case. Its single number shows which writes took effect,
// for instance after a call that ended in an error.
struct Probe {
    int value = 0;
};

} // namespace

// The specialization has to be seen before anything uses `Class<Probe>`, and it cannot be declared
// inside the unnamed namespace, hence the break. `create` is defined further down because it lists
// the functions in between.
template <> struct duvrel::py::Class<Probe> {
    static constexpr const char* name = "Probe";
    static PyTypeObject* create();
};

namespace {

using namespace duvrel;

// The receiver's type picks the borrow: `const Probe&` takes a shared one, `Probe&` an exclusive
// one. The `hold` pair below differs only in this.
int probe_get(const Probe& p) { return p.value; }
void probe_set(Probe& p, int v) { p.value = v; }
// Calls back into Python while the probe is borrowed.
py::Ref probe_hold_mut(Probe&, PyObject* fn) { return py::Ref::steal(PyObject_CallNoArgs(fn)); }
py::Ref probe_hold(const Probe&, PyObject* fn) { return py::Ref::steal(PyObject_CallNoArgs(fn)); }
// The write comes before the error, so the test can read 99 afterwards and see that the object
// survived.
void probe_fatal(Probe& p) {
    p.value = 99;
    fatal("probe invariant broken");
}
// Stands for a failed allocation, which Python must see as `MemoryError`.
void probe_oom(Probe&) { throw std::bad_alloc(); }
py::Ref probe_release(const Probe&, PyObject* fn) {
    // Another thread could run while the lock is released; here the callback
    // retakes it and finds the probe still borrowed.
    return py::without_gil([&] {
        // No Python call is allowed without the lock, so it is held for exactly the callback. If
        // the callback raises, `r` is null and the exception stays pending on this thread for the
        // caller to pass on.
        PyGILState_STATE s = PyGILState_Ensure();
        PyObject* r = PyObject_CallNoArgs(fn);
        PyGILState_Release(s);
        return py::Ref::steal(r);
    });
}
// A fatal error while the lock is released: the lock is taken back before
// the frame raises it.
int probe_release_fatal(const Probe&) {
    // The explicit `int` is needed: the body returns nothing, so the lambda's type would otherwise
    // be deduced as void.
    return py::without_gil([]() -> int { fatal("probe failed without the lock"); });
}
// One parameter for each kind of conversion. `std::optional` stands for a value that may be None,
// while `py::Opt` leaves the default to the function, so the `value_or` values must agree with the
// text signature in `create`.
std::string kinds(std::uint8_t a, std::optional<std::uint16_t> b, py::Opt<std::int32_t> c, bool d,
                  py::Opt<double> e, py::Opt<std::string> f) {
    // `kinds(1, d=True)` gives "1,None,-5,T,0.000000,x"; `std::to_string` prints a double with six
    // decimals.
    return std::to_string(a) + "," + (b ? std::to_string(*b) : "None") + "," +
           std::to_string(c.value_or(-5)) + "," + (d ? "T" : "F") + "," +
           std::to_string(e.value_or(0.0)) + "," + f.value_or("x");
}
// Each element must fit in a byte, so `[1, 300]` is refused before this runs.
std::size_t list_len(py::U8List l) { return l.size(); }
// Returns its argument so that the whole unsigned 64-bit range can be checked, up to 2**64 - 1.
std::uint64_t seed_of(std::uint64_t s) { return s; }

Probe probe_new(py::Opt<int> v) { return Probe{v.value_or(0)}; }

// The line before `--` is the signature in CPython's docstring form; the text after the blank line
// is the visible doc.
constexpr const char* PROBE_DOC = "Probe(v=0)\n--\n\nA test class.";

} // namespace

PyTypeObject* py::Class<Probe>::create() {
    py::ClassSpec spec{.name = "Probe", .doc = PROBE_DOC};
    // The C++ parameter types come from the function and the Python names from the signature text,
    // so a changed parameter list means changing both.
    spec.methods = {
        py::method<&probe_get>("get", "get($self)\n--\n\n"),
        py::method<&probe_set>("set", "set($self, v)\n--\n\n"),
        py::method<&probe_hold_mut>("hold_mut", "hold_mut($self, fn)\n--\n\n"),
        py::method<&probe_hold>("hold", "hold($self, fn)\n--\n\n"),
        py::method<&probe_fatal>("fatal", "fatal($self)\n--\n\n"),
        py::method<&probe_oom>("oom", "oom($self)\n--\n\n"),
        py::method<&probe_release>("release", "release($self, fn)\n--\n\n"),
        py::method<&probe_release_fatal>("release_fatal", "release_fatal($self)\n--\n\n"),
        py::static_method<&kinds>("Probe", "kinds",
                                  "kinds(a, b=None, c=-5, *, d, e=0.0, f=\"x\")\n--\n\n"),
        py::static_method<&list_len>("Probe", "list_len", "list_len(cards)\n--\n\n"),
        py::static_method<&seed_of>("Probe", "seed_of", "seed_of(seed)\n--\n\n"),
    };
    spec.tp_new = py::constructor<&probe_new>(PROBE_DOC);
    return py::make_class<Probe>(std::move(spec));
}

namespace {

class Frame : public ::testing::Test {
  protected:
    // Runs once for the suite. The 0 keeps Python from installing its signal handlers.
    static void SetUpTestSuite() {
        Py_InitializeEx(0);
        globals_ = PyDict_New();
        PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals_, "Probe",
                             reinterpret_cast<PyObject*>(py::type_of<Probe>()));
        // `InternalError` is not a Python builtin, so the snippets can catch it by name only if it
        // is put here.
        PyDict_SetItemString(globals_, "InternalError", py::internal_error_type());
    }

    // Runs Python statements; returns "" or the text of the uncaught error.
    static std::string run(const std::string& code) {
        // Both lookups return borrowed references, so neither is released below.
        PyObject* builtins = PyEval_GetBuiltins();
        PyObject* exec = PyDict_GetItemString(builtins, "exec");
        // With one dictionary for globals and locals, functions and lambdas in a snippet can see
        // its variables. The names also outlive the call, so each test that uses `p` makes its
        // own.
        PyObject* r = PyObject_CallFunction(exec, "sO", code.c_str(), globals_);
        if (r) {
            Py_DECREF(r);
            return "";
        }
        PyObject *t, *v, *tb;
        // Fetching clears the pending error, so the next snippet starts without one, and hands
        // over three references that may be null.
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject* s = PyObject_Str(v);
        // The UTF-8 buffer belongs to `s`, so the text is copied before `s` is released.
        std::string out = s ? PyUnicode_AsUTF8AndSize(s, nullptr) : "?";
        Py_XDECREF(s);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return out;
    }

    static PyObject* globals_;
};

PyObject* Frame::globals_ = nullptr;

// `get` wants a shared borrow and fails only under an exclusive one, with "Already mutably
// borrowed". `set` wants an exclusive borrow and fails under either kind, with "Already borrowed".
// The error is raised inside the callback and travels out through the outer method.
TEST_F(Frame, BorrowConflictsAreRuntimeErrors) {
    EXPECT_EQ(run(R"(
p = Probe(3)
def expect(fn, text):
    try:
        fn()
    except RuntimeError as e:
        assert str(e) == text, str(e)
    else:
        raise AssertionError("no error: " + text)
expect(lambda: p.hold_mut(p.get), "Already mutably borrowed")
expect(lambda: p.hold_mut(lambda: p.set(1)), "Already borrowed")
expect(lambda: p.hold(lambda: p.set(1)), "Already borrowed")
assert p.hold(p.get) == 3            # shared inside shared is fine
expect(lambda: p.release(lambda: p.set(2)), "Already borrowed")  # kept across the lock release
p.set(4)                             # every borrow was given back
assert p.get() == 4
)"),
              "");
}

// The conversion of `Sneaky` stores 7, then the outer call stores 5. Were the receiver borrowed
// first, the inner `set` would fail with "Already borrowed".
TEST_F(Frame, ArgumentsAreConvertedBeforeTheReceiverIsBorrowed) {
    EXPECT_EQ(run(R"(
p = Probe()
class Sneaky:
    def __index__(self):
        p.set(7)          # calls back into the same object during conversion
        return 5
p.set(Sneaky())
assert p.get() == 5
)"),
              "");
}

// The inner `except Exception` must let the fatal error through, as its type derives from
// `BaseException` alone. The `set` calls after the failures would raise if a borrow had been left
// behind.
TEST_F(Frame, FatalErrorsAreInternalErrors) {
    // The capture must start before the snippet, because the fatal message is also written to
    // stderr and is looked for there at the end.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(R"(
assert issubclass(InternalError, BaseException)
assert not issubclass(InternalError, Exception)
p = Probe()
try:
    try:
        p.fatal()
    except Exception:
        raise AssertionError("caught as Exception")
except InternalError as e:
    assert str(e) == "probe invariant broken"
assert p.get() == 99       # the object stays usable
try:
    p.release_fatal()
except InternalError as e:
    assert str(e) == "probe failed without the lock"
p.set(1)
try:
    p.oom()
except MemoryError:
    pass
p.set(2)
)"),
              "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("probe invariant broken"),
              std::string::npos);
}

// The limits are probed just past the edge: 256 for 8 bits, 2**31 for a signed 32-bit value.
// Conversion is one-way for booleans: True passes as the integer 1, but 1 is refused as a bool. A
// str is refused as a list although it is a sequence, while bytes and a range are accepted. Where
// the text is None, only the exception type is compared.
TEST_F(Frame, ArgumentMatchingAndConversions) {
    EXPECT_EQ(run(R"(
import re
k = Probe.kinds
assert k(1, d=True) == "1,None,-5,T,0.000000,x"
assert k(True, 2, 3, d=False, e=1, f="y") == "1,2,3,F,1.000000,y"
assert k(a=4, b=None, d=True) == "4,None,-5,T,0.000000,x"
cases = [
    (lambda: k(), TypeError, "Probe.kinds() missing 1 required positional argument: 'a'"),
    (lambda: k(1), TypeError, "Probe.kinds() missing 1 required keyword-only argument: 'd'"),
    (lambda: k(1, 2, 3, 4, d=True), TypeError,
     "Probe.kinds() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: k(1, a=2, d=True), TypeError, "Probe.kinds() got multiple values for argument 'a'"),
    (lambda: k(1, d=True, z=1), TypeError, "Probe.kinds() got an unexpected keyword argument 'z'"),
    (lambda: k(256, d=True), OverflowError,
     "argument 'a': out of range integral type conversion attempted"),
    (lambda: k(-1, d=True), OverflowError,
     "argument 'a': out of range integral type conversion attempted"),
    (lambda: k(1.0, d=True), TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
    (lambda: k("1", d=True), TypeError, "argument 'a': 'str' object cannot be interpreted as an integer"),
    (lambda: k(1, 70000, d=True), OverflowError,
     "argument 'b': out of range integral type conversion attempted"),
    (lambda: k(1, c=2**31, d=True), OverflowError,
     "argument 'c': out of range integral type conversion attempted"),
    (lambda: k(1, d=1), TypeError, "argument 'd': 'int' object cannot be converted to 'bool'"),
    (lambda: k(1, d=True, e="x"), TypeError, "argument 'e': must be real number, not str"),
    (lambda: k(1, d=True, f=3), TypeError, "argument 'f': 'int' object cannot be converted to 'str'"),
    (lambda: Probe.list_len("abc"), TypeError, "argument 'cards': Can't extract `str` to a list"),
    (lambda: Probe.list_len(5), TypeError,
     "argument 'cards': 'int' object cannot be converted to 'Sequence'"),
    (lambda: Probe.list_len([1, 300]), OverflowError,
     "argument 'cards': out of range integral type conversion attempted"),
    (lambda: Probe.seed_of(2**64), OverflowError,
     "argument 'seed': out of range integral type conversion attempted"),
    (lambda: Probe.seed_of(-1), OverflowError,
     "argument 'seed': out of range integral type conversion attempted"),
    (lambda: Probe.get(5), TypeError, None),
    (lambda: Probe(1, 2), TypeError, "Probe() takes from 0 to 1 positional arguments but 2 were given"),
]
for fn, exc, text in cases:
    try:
        fn()
    except exc as e:
        assert text is None or str(e) == text, (str(e), text)
    else:
        raise AssertionError(text)
assert Probe.list_len(b"\x00\x01\x02") == 3 and Probe.list_len(range(5)) == 5
assert Probe.seed_of(2**64 - 1) == 2**64 - 1
)"),
              "");
}

// Instances have neither an attribute dictionary nor a weak reference slot, so `p.x = 1` raises
// `AttributeError` and `weakref.ref(p)` raises `TypeError`.
TEST_F(Frame, ObjectsHaveAFixedLayout) {
    EXPECT_EQ(run(R"(
import weakref
p = Probe()
try:
    p.x = 1
except AttributeError:
    pass
else:
    raise AssertionError("instance dict")
try:
    weakref.ref(p)
except TypeError:
    pass
else:
    raise AssertionError("weak reference")
)"),
              "");
}

} // namespace

namespace {

TEST(FrameTables, TextSignatureMustMatchTheParameters) {
    // A default in the text signature for a required C++ parameter would
    // leave the argument unset: refused when the table is built.
    EXPECT_THROW(py::static_method<&list_len>("Probe", "x", "x(cards=None)\n--\n\n"), Fatal);
    // Two names for a function with one parameter.
    EXPECT_THROW(py::static_method<&list_len>("Probe", "x", "x(cards, more)\n--\n\n"), Fatal);
    // Text with no parameter list to match against.
    EXPECT_THROW(py::static_method<&list_len>("Probe", "x", "no signature"), Fatal);
}

} // namespace
