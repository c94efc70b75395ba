// The method frame: every Python-visible function enters through one of the
// entries below, which match and convert its arguments (all of them before
// any borrow is taken), borrow the receiver shared or exclusively, call the
// C++ body, convert its result and map every failure to a Python exception.
//
// A method is one line in its class's table:
//
//     py::method<&env_step>("step", "step($self, action)\n--\n\nTake an action.")
//
// The body's C++ signature says the rest: a first parameter `const Env&`
// borrows shared, `Env&` exclusively; the parameter names come from the text
// signature; `std::optional<T>` is a "=None" parameter, `Opt<T>` one with
// another default; `Shared<T>` is an object argument borrowed shared for the
// call, `Lent<T>` one that the body borrows for as long as it reads it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/convert.hpp"
#include "platform/fatal.hpp"

namespace duvrel::py {

// ---- classes ----------------------------------------------------------------

// A Python object of a bound class: the record, then its borrow flag
// (0 free, n > 0 shared by n calls, -1 exclusive).
template <class T> struct Object {
    PyObject_HEAD T value;
    std::intptr_t borrow;
};

// Each bound class specialises Class<T> with `name` and `create()`.
template <class T> struct Class;

[[noreturn]] void type_creation_failed(const char* name);

template <class T> PyTypeObject* type_of() {
    static PyTypeObject* cell = nullptr;
    if (!cell) {
        cell = Class<T>::create();
        if (!cell) type_creation_failed(Class<T>::name);
    }
    return cell;
}

template <class T> bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, type_of<T>());
}

[[noreturn]] void cannot_convert(PyObject* o, const char* target);

template <class T> T& record(PyObject* o) { return reinterpret_cast<Object<T>*>(o)->value; }

class BorrowGuard {
  public:
    BorrowGuard() = default;
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    BorrowGuard(BorrowGuard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    ~BorrowGuard() { release(); }

    void shared(std::intptr_t& flag) {
        if (flag < 0) runtime_error("Already mutably borrowed");
        ++flag;
        flag_ = &flag;
    }
    void exclusive(std::intptr_t& flag) {
        if (flag != 0) runtime_error("Already borrowed");
        flag = -1;
        flag_ = &flag;
    }
    void release() {
        if (!flag_) return;
        if (*flag_ < 0) *flag_ = 0;
        else --*flag_;
        flag_ = nullptr;
    }

  private:
    std::intptr_t* flag_ = nullptr;
};

template <class T> Object<T>& checked_object(PyObject* o) {
    if (!is_instance<T>(o)) cannot_convert(o, Class<T>::name);
    return *reinterpret_cast<Object<T>*>(o);
}
template <class T> const T& borrow(PyObject* o, BorrowGuard& g) {
    auto& obj = checked_object<T>(o);
    g.shared(obj.borrow);
    return obj.value;
}
template <class T> T& borrow_mut(PyObject* o, BorrowGuard& g) {
    auto& obj = checked_object<T>(o);
    g.exclusive(obj.borrow);
    return obj.value;
}

// An object argument borrowed shared for the length of the call.
template <class T> struct Shared {
    PyObject* object = nullptr;
    BorrowGuard guard;
    const T& get() const { return record<T>(object); }
    const T* operator->() const { return &get(); }
    void acquire() { guard.shared(reinterpret_cast<Object<T>*>(object)->borrow); }
};
template <class T> struct Arg<Shared<T>> {
    static Shared<T> from(PyObject* o) {
        if (!is_instance<T>(o)) cannot_convert(o, Class<T>::name);
        Shared<T> s;
        s.object = o;
        return s;
    }
};

// An object argument that the body borrows itself, shared and only for as
// long as it reads it: a method that releases the interpreter lock copies
// what it needs and gives the object back before it computes.
template <class T> struct Lent {
    PyObject* object = nullptr;
    // f(const T&) while the object is borrowed shared.
    template <class F> decltype(auto) read(F&& f) const {
        BorrowGuard guard;
        guard.shared(reinterpret_cast<Object<T>*>(object)->borrow);
        return f(static_cast<const T&>(record<T>(object)));
    }
};
template <class T> struct Arg<Lent<T>> {
    static Lent<T> from(PyObject* o) {
        if (!is_instance<T>(o)) cannot_convert(o, Class<T>::name);
        return Lent<T>{o};
    }
};

// A new object of the class around a record; allocation failure is fatal.
template <class T> Ref new_object(T&& value, PyTypeObject* type = nullptr) {
    if (!type) type = type_of<std::remove_cvref_t<T>>();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (!o) {
        PyErr_Clear();
        fatal("failed to allocate an object");
    }
    auto* obj = reinterpret_cast<Object<std::remove_cvref_t<T>>*>(o);
    new (&obj->value) std::remove_cvref_t<T>(std::forward<T>(value));
    obj->borrow = 0;
    return Ref::steal(o);
}

template <class T> void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Object<T>*>(self)->value.~T();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

struct ClassSpec {
    const char* name; // unqualified, e.g. "Env"
    const char* doc;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    newfunc tp_new = nullptr; // nullptr: "No constructor defined for {name}"
    reprfunc repr = nullptr;
};

// Creates a fixed-layout heap type (no instance dict, no weak references).
PyTypeObject* make_type(ClassSpec spec, int basicsize, destructor dealloc);

template <class T> PyTypeObject* make_class(ClassSpec spec) {
    return make_type(std::move(spec), static_cast<int>(sizeof(Object<T>)), &dealloc<T>);
}

// ---- entries ----------------------------------------------------------------

PyObject* internal_error_type();

// Raises the error, its message kept whole (NUL characters included).
void set_error(const Error& e) noexcept;

// Prints on standard error and raises InternalError.
void report_fatal(const char* message) noexcept;

// Called inside a handler: sets the Python exception for the exception being
// handled and returns nullptr. The forced unwinding of a thread that the
// interpreter ends (see take_back_lock) is rethrown, as it must be.
PyObject* raise_current_exception();

// Runs a body that returns a Ref; maps every failure to a Python exception.
template <class Body> PyObject* guarded(Body&& body) {
    try {
        return body().release();
    } catch (...) {
        return raise_current_exception();
    }
}

struct Signature {
    std::string qualname; // "Env.step"
    std::vector<std::string> names;
    std::vector<bool> has_default;
    std::size_t keyword_only = SIZE_MAX; // index of the first keyword-only parameter
};

// Parses "name($self, a, b=0, *, c=None)\n--\n\n...".
Signature parse_signature(const char* owner, const char* doc);

[[noreturn]] void signature_mismatch(const Signature& sig, const char* what);

// Fills slots[i] with the argument for parameter i (borrowed) or nullptr.
void match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** slots);

// Re-raises the pending (or given) conversion error with "argument 'x': ".
[[noreturn]] void prefix_pending(const std::string& name);
[[noreturn]] void prefix_error(const std::string& name, const Error& e);

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsOpt : std::false_type {};
template <class T> struct IsOpt<Opt<T>> : std::true_type {};

template <class T> T convert_one(const Signature& sig, std::size_t i, PyObject* o) {
    try {
        return Arg<T>::from(o);
    } catch (const Error& e) {
        prefix_error(sig.names[i], e);
    } catch (const PendingError&) {
        prefix_pending(sig.names[i]);
    }
}

template <class P> P convert_param(const Signature& sig, std::size_t i, PyObject* o) {
    if constexpr (IsOptional<P>::value) {
        if (!o || o == Py_None) return std::nullopt;
        return convert_one<typename P::value_type>(sig, i, o);
    } else if constexpr (IsOpt<P>::value) {
        if (!o) return P{};
        return P{convert_one<typename P::value_type>(sig, i, o)};
    } else {
        return convert_one<P>(sig, i, o);
    }
}

template <class T> void acquire(T&) {}
template <class T> void acquire(Shared<T>& s) { s.acquire(); }

template <class F> struct FnTraits;
template <class R, class... A> struct FnTraits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <class T>
concept BoundClass = requires { Class<T>::name; };

// The receiver of an instance method: its first parameter.
template <class A> struct Receiver {
    using Type = std::remove_cvref_t<A>;
    static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<A>>;
};

template <class R> Ref result_of(R&& r) { return to_py(std::forward<R>(r)); }

template <auto F, bool Instance> struct Entry {
    using Tr = FnTraits<decltype(F)>;
    static constexpr std::size_t first = Instance ? 1 : 0;
    static constexpr std::size_t nparams = Tr::arity - first;
    template <std::size_t I> using ParamT = std::remove_cvref_t<std::tuple_element_t<I + first, typename Tr::Args>>;

    static inline Signature sig;

    template <std::size_t... I> static constexpr auto omittable(std::index_sequence<I...>) {
        return std::array<bool, nparams + 1>{
            (IsOptional<ParamT<I>>::value || IsOpt<ParamT<I>>::value)..., false};
    }
    // A parameter with a default in the text signature must be omittable in
    // C++, and only such a parameter: checked once, when the table is built.
    static void bind(Signature s) {
        constexpr auto flags = omittable(std::make_index_sequence<nparams>{});
        if (s.names.size() != nparams) signature_mismatch(s, "parameter count");
        for (std::size_t i = 0; i < nparams; ++i)
            if (s.has_default[i] != flags[i]) signature_mismatch(s, s.names[i].c_str());
        sig = std::move(s);
    }

    template <std::size_t... I> static auto convert(PyObject** slots, std::index_sequence<I...>) {
        return std::tuple<ParamT<I>...>{convert_param<ParamT<I>>(sig, I, slots[I])...};
    }

    template <class... Pre, class Tuple, std::size_t... I>
    static Ref invoke(Tuple& vals, std::index_sequence<I...>, Pre&... pre) {
        if constexpr (std::is_void_v<typename Tr::Ret>) {
            F(pre..., std::move(std::get<I>(vals))...);
            return none();
        } else {
            return result_of(F(pre..., std::move(std::get<I>(vals))...));
        }
    }

    static Ref run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        std::array<PyObject*, nparams + 1> slots{};
        match_args(sig, args, nargs, kwnames, slots.data());
        auto vals = convert(slots.data(), std::make_index_sequence<nparams>{});
        std::apply([](auto&... v) { (acquire(v), ...); }, vals);
        if constexpr (Instance) {
            using Rc = Receiver<std::tuple_element_t<0, typename Tr::Args>>;
            BorrowGuard guard;
            if constexpr (Rc::exclusive) {
                auto& rec = borrow_mut<typename Rc::Type>(self, guard);
                return invoke(vals, std::make_index_sequence<nparams>{}, rec);
            } else {
                const auto& rec = borrow<typename Rc::Type>(self, guard);
                return invoke(vals, std::make_index_sequence<nparams>{}, rec);
            }
        } else {
            return invoke(vals, std::make_index_sequence<nparams>{});
        }
    }

    static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        return guarded([&] { return run(self, args, nargs, kwnames); });
    }
    static PyObject* noargs(PyObject* self, PyObject*) {
        return guarded([&] { return run(self, nullptr, 0, nullptr); });
    }
    static PyObject* unary(PyObject* self) {
        return guarded([&] { return run(self, nullptr, 0, nullptr); });
    }
    static PyObject* getter(PyObject* self, void*) {
        return guarded([&] { return run(self, nullptr, 0, nullptr); });
    }
    // A constructor: F returns the record, wrapped into an object of `type`.
    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&] {
            std::vector<PyObject*> flat;
            const Py_ssize_t n = PyTuple_Size(args);
            for (Py_ssize_t i = 0; i < n; ++i) flat.push_back(PyTuple_GetItem(args, i));
            Ref kwnames;
            if (kwargs && PyDict_Size(kwargs) > 0) {
                kwnames = Ref::steal(PyTuple_New(PyDict_Size(kwargs)));
                PyObject *k, *v;
                Py_ssize_t pos = 0, j = 0;
                while (PyDict_Next(kwargs, &pos, &k, &v)) {
                    Py_INCREF(k);
                    PyTuple_SetItem(kwnames.get(), j++, k);
                    flat.push_back(v);
                }
            }
            std::array<PyObject*, nparams + 1> slots{};
            match_args(sig, flat.data(), n, kwnames.get(), slots.data());
            auto vals = convert(slots.data(), std::make_index_sequence<nparams>{});
            std::apply([](auto&... v) { (acquire(v), ...); }, vals);
            auto rec = std::apply([](auto&... a) { return F(std::move(a)...); }, vals);
            return new_object(std::move(rec), type);
        });
    }
};

template <auto F> constexpr bool is_instance_fn() {
    using Tr = FnTraits<decltype(F)>;
    if constexpr (Tr::arity == 0) return false;
    else return BoundClass<std::remove_cvref_t<std::tuple_element_t<0, typename Tr::Args>>>;
}

template <auto F> const char* owner_name() {
    using Tr = FnTraits<decltype(F)>;
    return Class<std::remove_cvref_t<std::tuple_element_t<0, typename Tr::Args>>>::name;
}

// An instance method.
template <auto F> PyMethodDef method(const char* name, const char* doc) {
    static_assert(is_instance_fn<F>(), "an instance method takes its record first");
    using E = Entry<F, true>;
    E::bind(parse_signature(owner_name<F>(), doc));
    if constexpr (E::nparams == 0)
        return {name, reinterpret_cast<PyCFunction>(&E::noargs), METH_NOARGS, doc};
    else
        return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fast)),
                METH_FASTCALL | METH_KEYWORDS, doc};
}

// A static method of class `owner`.
template <auto F> PyMethodDef static_method(const char* owner, const char* name, const char* doc) {
    using E = Entry<F, false>;
    E::bind(parse_signature(owner, doc));
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fast)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

// A module-level function.
template <auto F> PyMethodDef function(const char* name, const char* doc) {
    using E = Entry<F, false>;
    E::bind(parse_signature(nullptr, doc));
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fast)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// The `__new__` slot of a class; `doc` is the class docstring, which starts
// with the class name and the constructor's text signature.
template <auto F> newfunc constructor(const char* doc) {
    using E = Entry<F, false>;
    E::bind(parse_signature(nullptr, doc));
    return &E::construct;
}

template <auto F> reprfunc repr() {
    using E = Entry<F, true>;
    E::bind(Signature{});
    return &E::unary;
}

template <auto F> PyGetSetDef getter(const char* name, const char* doc) {
    using E = Entry<F, true>;
    E::bind(Signature{});
    return {name, &E::getter, nullptr, doc, nullptr};
}

} // namespace duvrel::py
