// Conversions between Python objects and the C++ values of method
// signatures: `Arg<T>::from` for arguments, `to_py` for results.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/py.hpp"

namespace duvrel::py {

inline constexpr const char* OUT_OF_RANGE = "out of range integral type conversion attempted";

// ---- arguments --------------------------------------------------------------

// An omittable parameter with a non-None default (the body applies it).
template <class T> struct Opt {
    using value_type = T;
    std::optional<T> value;
    T value_or(T d) const { return value ? *value : d; }
};

// A path argument as UTF-8 text.
struct Path {
    std::string text;
};

// A sequence of integers 0..255 that is not a str.
using U8List = std::vector<std::uint8_t>;
// A sequence of such sequences (hands).
using U8Lists = std::vector<U8List>;

template <class T> struct Arg;

long long index_as_ll(PyObject* o, bool& overflow); // index protocol
unsigned long long index_as_ull(PyObject* o);

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Arg<T> {
    static T from(PyObject* o) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            return static_cast<T>(index_as_ull(o));
        } else {
            bool overflow = false;
            const long long v = index_as_ll(o, overflow);
            if constexpr (std::is_unsigned_v<T>) {
                if (overflow || v < 0 ||
                    static_cast<unsigned long long>(v) > std::numeric_limits<T>::max())
                    raise(PyExc_OverflowError, OUT_OF_RANGE);
            } else {
                if (overflow || v < std::numeric_limits<T>::min() ||
                    v > std::numeric_limits<T>::max())
                    raise(PyExc_OverflowError, OUT_OF_RANGE);
            }
            return static_cast<T>(v);
        }
    }
};

template <> struct Arg<bool> {
    static bool from(PyObject* o);
};
template <> struct Arg<double> {
    static double from(PyObject* o);
};
template <> struct Arg<float> {
    static float from(PyObject* o) { return static_cast<float>(Arg<double>::from(o)); }
};
template <> struct Arg<std::string> {
    static std::string from(PyObject* o);
};
template <> struct Arg<Path> {
    static Path from(PyObject* o);
};
template <> struct Arg<U8List> {
    static U8List from(PyObject* o);
};
template <> struct Arg<U8Lists> {
    static U8Lists from(PyObject* o);
};
// Any object, borrowed for the call.
template <> struct Arg<PyObject*> {
    static PyObject* from(PyObject* o) { return o; }
};

// The message for a str given where a list is expected.
extern const char* const STR_AS_LIST;

// ---- results ----------------------------------------------------------------

// An ordered dict under construction.
class Dict {
  public:
    Dict() : d_(Ref::steal(PyDict_New())) {}
    template <class V> Dict& set(const char* key, V&& value);
    Ref take() { return std::move(d_); }
    PyObject* get() const { return d_.get(); }

  private:
    Ref d_;
};

inline Ref to_py(Ref r) { return r; }
inline Ref to_py(Dict d) { return d.take(); }
inline Ref to_py(bool b) { return Ref::borrowed(b ? Py_True : Py_False); }
template <std::integral T>
    requires(!std::same_as<T, bool>)
Ref to_py(T v) {
    if constexpr (std::is_signed_v<T>) return Ref::steal(PyLong_FromLongLong(v));
    else return Ref::steal(PyLong_FromUnsignedLongLong(v));
}
Ref to_py(double v);
inline Ref to_py(float v) { return to_py(static_cast<double>(v)); }
inline Ref to_py(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline Ref to_py(const char* s) { return to_py(std::string_view(s)); }
inline Ref to_py(std::nullopt_t) { return Ref::borrowed(Py_None); }

template <class T> Ref to_py(const std::optional<T>& o);
template <class T> Ref to_py(const std::vector<T>& v);
template <class T, std::size_t N> Ref to_py(const std::array<T, N>& v);
template <class A, class B> Ref to_py(const std::pair<A, B>& p);
template <class... T> Ref to_py(const std::tuple<T...>& t);

inline Ref none() { return Ref::borrowed(Py_None); }

template <class It, class F> Ref list_of(It first, It last, F&& convert) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(last - first)));
    Py_ssize_t i = 0;
    for (; first != last; ++first, ++i)
        if (PyList_SetItem(list.get(), i, convert(*first).release()) != 0) throw PendingError{};
    return list;
}

template <class T> Ref to_py(const std::optional<T>& o) { return o ? to_py(*o) : none(); }
template <class T> Ref to_py(const std::vector<T>& v) {
    return list_of(v.begin(), v.end(), [](const T& x) { return to_py(x); });
}
template <class T, std::size_t N> Ref to_py(const std::array<T, N>& v) {
    return list_of(v.begin(), v.end(), [](const T& x) { return to_py(x); });
}
template <class... T> Ref to_py(const std::tuple<T...>& t) {
    Ref tup = Ref::steal(PyTuple_New(sizeof...(T)));
    Py_ssize_t i = 0;
    std::apply(
        [&](const auto&... x) {
            ((PyTuple_SetItem(tup.get(), i++, to_py(x).release())), ...);
        },
        t);
    return tup;
}
template <class A, class B> Ref to_py(const std::pair<A, B>& p) {
    return to_py(std::tuple<const A&, const B&>(p.first, p.second));
}

template <class V> Dict& Dict::set(const char* key, V&& value) {
    Ref v = to_py(std::forward<V>(value));
    if (PyDict_SetItemString(d_.get(), key, v.get()) != 0) throw PendingError{};
    return *this;
}

// A float list, sharing the 0.0 and 1.0 objects that fill most observations.
Ref float_list(const float* data, std::size_t n);

// The set bits of a mask as an ascending list of ints: the cards of a card
// mask, the actions of a legal-action mask.
Ref set_bits(std::uint64_t mask);
inline Ref cards_of(std::uint32_t mask) { return set_bits(mask); }

// NumPy arrays, made through NumPy's array-API capsule.
Ref numpy_u8(const std::uint8_t* data, std::size_t n);
Ref numpy_f32(const float* data, std::size_t n);

} // namespace duvrel::py
