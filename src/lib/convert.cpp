/*
 * Turns Python arguments into C++ values and C++ results into Python objects, through the Python C
 * API, so the interpreter lock must be held throughout. A conversion that fails throws:
 * PendingError while a Python error is already set, otherwise an exception carrying a message
 * composed here. Nested arguments go down through the same conversions, a list of lists calling
 * the list one, which calls the integer one per item. On the way back, float lists reuse shared
 * float objects kept for the life of the process, and NumPy arrays are made through a function
 * table that is looked up once and then remembered.
 */
#include "lib/convert.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/fatal.hpp"

namespace duvrel::py {

const char* const STR_AS_LIST = "Can't extract `str` to a list";

// Used while composing error messages, so a failure to read the name is cleared and shown as "?"
// instead of replacing the error being reported. The UTF-8 buffer belongs to the name object; the
// returned string copies it before that object is released.
std::string type_name(PyObject* o) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!utf8) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

// An integer too large for long long is reported through the flag, not by an exception: 2**63
// gives v = -1 and overflow = true. Callers must therefore look at the flag before they trust the
// value.
long long index_as_ll(PyObject* o, bool& overflow) {
    Ref idx = Ref::steal(PyNumber_Index(o));
    int ovf = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &ovf);
    // -1 is also an ordinary value, so only a pending Python error makes it a failure.
    if (v == -1 && PyErr_Occurred()) throw PendingError{};
    overflow = ovf != 0;
    return v;
}

// The signed read settles the sign and serves everything up to 2**63 - 1. Only a positive overflow
// reaches the unsigned read: 2**63 is returned from there, 2**64 fails there, and -1 is refused
// before it.
unsigned long long index_as_ull(PyObject* o) {
    Ref idx = Ref::steal(PyNumber_Index(o));
    int ovf = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &ovf);
    if (v == -1 && PyErr_Occurred()) throw PendingError{};
    if (ovf < 0 || (ovf == 0 && v < 0)) raise(PyExc_OverflowError, OUT_OF_RANGE);
    if (ovf == 0) return static_cast<unsigned long long>(v);
    const unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
    // The error marker equals 2**64 - 1, a valid result, hence the second test. Python's own error
    // is cleared so that the range message replaces it.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, OUT_OF_RANGE);
    }
    return u;
}

// Compares identity with the two bool singletons, so 0, 1 and other truthy or falsy objects are
// refused, not tested for truth.
bool Arg<bool>::from(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    type_error(fmt::format("'{}' object cannot be converted to 'bool'", type_name(o)));
}

double Arg<double>::from(PyObject* o) {
    // Floats, integers and numbers with __float__ or __index__; never text.
    if (!PyUnicode_Check(o) && !PyBytes_Check(o)) {
        const double v = PyFloat_AsDouble(o);
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        // Only a TypeError is reworded below. Others pass through unchanged, such as the
        // OverflowError for an integer too large for a double.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PendingError{};
        PyErr_Clear();
    }
    type_error(fmt::format("must be real number, not {}", type_name(o)));
}

std::string Arg<std::string>::from(PyObject* o) {
    if (!PyUnicode_Check(o))
        type_error(fmt::format("'{}' object cannot be converted to 'str'", type_name(o)));
    Py_ssize_t n = 0;
    // The length is taken along with the text so that embedded NUL characters survive. A str
    // holding a lone surrogate has no UTF-8 form and fails here.
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
    if (!utf8) throw PendingError{};
    return std::string(utf8, static_cast<std::size_t>(n));
}

Path Arg<Path>::from(PyObject* o) {
    Ref fs = Ref::steal(PyOS_FSPath(o));
    Ref bytes;
    if (PyUnicode_Check(fs.get()))
        bytes = Ref::steal(PyUnicode_AsEncodedString(fs.get(), "utf-8", "surrogateescape"));
    else
        bytes = std::move(fs);
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) != 0) throw PendingError{};
    // Decoded only as a validity test; the resulting object is dropped and the bytes themselves
    // are returned.
    PyObject* strict = PyUnicode_DecodeUTF8(data, n, "strict");
    if (!strict) {
        PyErr_Clear();
        Ref lossy = Ref::steal(PyUnicode_DecodeUTF8(data, n, "replace"));
        const char* shown = PyUnicode_AsUTF8AndSize(lossy.get(), nullptr);
        throw Error{PyExc_ValueError, fmt::format("chemin non-UTF-8 : {}", shown ? shown : ""),
                    true};
    }
    Py_DECREF(strict);
    return Path{std::string(data, static_cast<std::size_t>(n))};
}

U8List Arg<U8List>::from(PyObject* o) {
    // A str passes the sequence check too, so it has to be refused before that check.
    if (PyUnicode_Check(o)) type_error(STR_AS_LIST);
    // Bytes are already in range, so they are copied whole without a conversion per item.
    if (PyBytes_Check(o)) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(o, &data, &n) != 0) throw PendingError{};
        return U8List(data, data + n);
    }
    if (!PySequence_Check(o))
        type_error(fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw PendingError{};
    U8List out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        out.push_back(Arg<std::uint8_t>::from(item.get()));
    }
    return out;
}

// A non-empty bytes object passes the sequence check here, but its items are ints, which the inner
// conversion refuses.
U8Lists Arg<U8Lists>::from(PyObject* o) {
    if (PyUnicode_Check(o)) type_error(STR_AS_LIST);
    if (!PySequence_Check(o))
        type_error(fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw PendingError{};
    U8Lists out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        out.push_back(Arg<U8List>::from(item.get()));
    }
    return out;
}

Ref to_py(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

namespace {

// Float objects of the non-0/1 values seen lately, found by their bits:
// observation entries come from small sets (eighths, quarters, bid values,
// points / 252), so most of them are shared instead of allocated. Touched
// only with the interpreter lock held.
class FloatCache {
  public:
    // Returns a new reference, while the slot keeps one of its own. Each value has a single
    // possible slot, and a different value hashing there replaces it: 0.5f has bits 0x3F000000,
    // whose product is 0x8F000000 modulo 2**32, and its top 9 bits give slot 286.
    PyObject* get(float v) {
        const auto b = std::bit_cast<std::uint32_t>(v);
        const std::size_t i = (b * 0x9E3779B1u) >> (32 - BITS);
        // The null test matters because an empty slot stores bits 0, the pattern of +0.0.
        // Comparing bits keeps -0.0 apart from +0.0 and lets a NaN match itself.
        if (!objects_[i] || bits_[i] != b) {
            PyObject* o = PyFloat_FromDouble(v);
            if (!o) throw PendingError{};
            // The old object is released only after the new one exists, so a failed allocation
            // leaves the slot valid.
            Py_XDECREF(objects_[i]);
            objects_[i] = o;
            bits_[i] = b;
        }
        Py_INCREF(objects_[i]);
        return objects_[i];
    }

  private:
    static constexpr int BITS = 9;
    std::array<std::uint32_t, 1u << BITS> bits_{};
    std::array<PyObject*, 1u << BITS> objects_{};
};

// Bit j set when p[j] is not +0.0, for len <= 64 floats.
std::uint64_t nonzero_bits(const float* p, std::size_t len) {
    std::uint64_t set = 0;
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; j + 4 <= len; j += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        // Compared as integers, so that -0.0 counts as set. For {0, 1, 0, 2} zeros is 0101 in
        // binary, and its complement 1010 marks entries 1 and 3.
        const int zeros = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero)));
        set |= std::uint64_t(~zeros & 0xF) << j;
    }
#endif
    // Takes the last entries that do not fill a group of four, or the whole block when SSE2 is
    // absent.
    for (; j < len; ++j) set |= std::uint64_t{std::bit_cast<std::uint32_t>(p[j]) != 0} << j;
    return set;
}

} // namespace

Ref float_list(const float* data, std::size_t n) {
    // Shared for the life of the process: most observation entries are 0 or 1.
    // A failed initialisation throws and is tried again on the next call.
    static PyObject* zeros = [] {
        Ref l = Ref::steal(PyList_New(1));
        PyList_SetItem(l.get(), 0, Ref::steal(PyFloat_FromDouble(0.0)).release());
        return l.release();
    }();
    static PyObject* one = Ref::steal(PyFloat_FromDouble(1.0)).release();
    static FloatCache cache;
    // A list of n shared zeros (one tight loop in the interpreter), then the
    // other entries set one by one.
    Ref list = Ref::steal(PySequence_Repeat(zeros, static_cast<Py_ssize_t>(n)));
    // The entries other than +0.0 (-0.0 keeps its sign), found 64 at a time
    // without a branch per entry: the zeros come in unpredictable runs.
    for (std::size_t base = 0; base < n; base += 64) {
        // The last block may be short: 100 floats give blocks of 64 and 36.
        const std::size_t len = std::min<std::size_t>(64, n - base);
        std::uint64_t set = nonzero_bits(data + base, len);
        // Clears the lowest set bit on each turn, so the loop runs once per nonzero entry.
        for (; set; set &= set - 1) {
            const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(set));
            const float v = data[i];
            PyObject* item;
            if (v == 1.0f) {
                Py_INCREF(one);
                item = one;
            } else {
                item = cache.get(v);
            }
            // The list takes over the reference in item and drops the one to the shared zero it
            // replaces, which is why the shared 1.0 needs its count raised first.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
        }
    }
    return list;
}

// The popcount gives the exact list length, and taking the lowest bit first gives ascending order:
// mask 41, binary 101001, becomes [0, 3, 5]. A zero mask gives an empty list.
Ref set_bits(std::uint64_t mask) {
    Ref list = Ref::steal(PyList_New(std::popcount(mask)));
    Py_ssize_t i = 0;
    for (std::uint64_t m = mask; m; m &= m - 1) {
        PyObject* item = PyLong_FromLong(std::countr_zero(m));
        if (!item) throw PendingError{};
        PyList_SetItem(list.get(), i++, item);
    }
    return list;
}

namespace {

// Entries of NumPy's array-API table used here.
constexpr int NPY_API_ARRAY_TYPE = 2;
constexpr int NPY_API_NEW = 93;
constexpr int NPY_UBYTE = 2;
constexpr int NPY_FLOAT = 11;

// Tries both module names in turn and clears the error of a failed attempt so that the next starts
// clean. Only a success is remembered; if neither name works, the call ends in fatal.
void** numpy_api() {
    static void** api = nullptr;
    if (api) return api;
    for (const char* module : {"numpy._core.multiarray", "numpy.core.multiarray"}) {
        PyObject* m = PyImport_ImportModule(module);
        if (!m) {
            PyErr_Clear();
            continue;
        }
        PyObject* capsule = PyObject_GetAttrString(m, "_ARRAY_API");
        Py_DECREF(m);
        if (!capsule) {
            PyErr_Clear();
            continue;
        }
        void* p = PyCapsule_GetPointer(capsule, nullptr);
        Py_DECREF(capsule);
        if (!p) {
            PyErr_Clear();
            continue;
        }
        api = static_cast<void**>(p);
        return api;
    }
    fatal("Failed to access NumPy array API capsule");
}

Ref numpy_array(const void* data, std::size_t n, int typenum, std::size_t item) {
    using NewFn = PyObject* (*)(PyTypeObject*, int, const Py_ssize_t*, int, const Py_ssize_t*,
                                void*, int, int, PyObject*);
    void** api = numpy_api();
    auto* array_type = static_cast<PyTypeObject*>(api[NPY_API_ARRAY_TYPE]);
    auto array_new = reinterpret_cast<NewFn>(api[NPY_API_NEW]);
    const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(n)};
    // With null strides and data, NumPy allocates the memory itself, so the array never aliases
    // the caller's buffer.
    Ref arr = Ref::steal(array_new(array_type, 1, dims, typenum, nullptr, nullptr, 0, 0, nullptr));
    Py_buffer view;
    if (PyObject_GetBuffer(arr.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw PendingError{};
    // Guards the copy below: item must be the byte size of typenum, so 3 floats need a view of
    // exactly 12 bytes.
    if (static_cast<std::size_t>(view.len) != n * item) {
        PyBuffer_Release(&view);
        fatal("NumPy array has an unexpected size");
    }
    std::memcpy(view.buf, data, n * item);
    PyBuffer_Release(&view);
    return arr;
}

} // namespace

Ref numpy_u8(const std::uint8_t* data, std::size_t n) { return numpy_array(data, n, NPY_UBYTE, 1); }
Ref numpy_f32(const float* data, std::size_t n) { return numpy_array(data, n, NPY_FLOAT, 4); }

} // namespace duvrel::py
