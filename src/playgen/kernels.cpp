/*
 * Packs weight matrices into aligned storage and selects which of two builds of the vector kernels
 * runs. The kernels come from one included body, compiled once inside `baseline` and once inside
 * `avx2`. Each namespace first defines the same small vocabulary for it (V, VI, the v* helpers,
 * `reduce` and two constants), and `baseline` has both an SSE2 and a plain form of that
 * vocabulary, so a helper the body starts to use must be added in all three places. `ops` then
 * hands out the table of one namespace.
 */
#include "playgen/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "nn_kernels/nn_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Set by processor family alone, not by the instruction set the build targets: the AVX2 kernels
// are compiled into every x86 build and chosen at run time.
#define DUVREL_PLAYGEN_X86 1
#endif

namespace duvrel::playgen::kernels {

namespace {

constexpr std::size_t LINE = 64;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

} // namespace

// Arrays of a megabyte or more (weights, batch caches) sit on 2 MB pages
// where the system offers them: a step streams several megabytes, and small
// pages would cost a table walk every few kilobytes.
AlignedFloats::AlignedFloats(std::size_t n) : n_(n) {
    // The spare HUGE_PAGE in the limit covers the rounding up below as well as the multiplication,
    // so neither can wrap to a small size.
    if (n > (SIZE_MAX - HUGE_PAGE) / sizeof(float)) throw std::bad_alloc();
    std::size_t bytes = n * sizeof(float);
    // The switch is at half a huge page: 262144 floats are exactly 1 MiB and already take the 2 MB
    // alignment, one float fewer takes 64 bytes.
    align_ = bytes < HUGE_PAGE / 2 ? LINE : HUGE_PAGE;
    // Whole pages, so that the advice below covers only memory of this array: 300000 floats are
    // 1200000 bytes and become 2097152.
    if (align_ == HUGE_PAGE) bytes = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = ::operator new[](bytes, std::align_val_t{align_});
#if defined(MADV_HUGEPAGE)
    if (align_ == HUGE_PAGE) ::madvise(p, bytes, MADV_HUGEPAGE); // a hint: failure changes nothing
#endif
    p_ = static_cast<float*>(p);
}

AlignedFloats::~AlignedFloats() {
    // The alignment must be the one given to operator new[], which is why `align_` is kept and
    // swapped along with the pointer. A moved-from array holds null and frees nothing.
    if (p_ != nullptr) ::operator delete[](p_, std::align_val_t{align_});
}

// Reorders row-major weights so that the 16 weights meeting one input lie side by side. With out =
// 20 and in = 3 there are 2 panels and 96 floats; the weight of output 17 and input 2, W[53],
// lands in panel 1, input 2, lane 1, at 1 * 48 + 2 * 16 + 1 = 81.
PackedMatrix PackedMatrix::pack(std::span<const float> W, std::span<const float> b, std::size_t out,
                                std::size_t in) {
    PackedMatrix m;
    m.in = in;
    m.out = out;
    const std::size_t panels = m.panels();
    m.data = AlignedFloats(panels * in * PANEL);
    m.bias = AlignedFloats(panels * PANEL);
    float* d = m.data.data();
    // The nesting order is the storage order: `d` only moves forward, so panel, input and lane
    // must stay outermost to innermost.
    for (std::size_t p = 0; p < panels; ++p)
        for (std::size_t k = 0; k < in; ++k)
            for (std::size_t j = 0; j < PANEL; ++j) {
                // In the last panel `i` can pass `out`; the test below then stores a zero instead
                // of reading beyond W, and those lanes compute 0.
                const std::size_t i = p * PANEL + j;
                *d++ = i < out ? W[i * in + k] : 0.0f;
            }
    // The storage starts uninitialised, so every lane is written, including the padding and the
    // whole array when there is no bias.
    for (std::size_t i = 0; i < panels * PANEL; ++i)
        m.bias.data()[i] = i < out && !b.empty() ? b[i] : 0.0f;
    return m;
}

namespace baseline {

#if defined(DUVREL_PLAYGEN_X86) && defined(__SSE2__)

// Lanes 0-3 and 4-7 in two 128-bit vectors.
struct V {
    __m128 lo, hi;
};
struct VI {
    __m128i lo, hi;
};

inline V vzero() { return {_mm_setzero_ps(), _mm_setzero_ps()}; }
inline V vload(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
inline void vstore(float* p, V v) {
    _mm_storeu_ps(p, v.lo);
    _mm_storeu_ps(p + 4, v.hi);
}
inline V vset1(float f) { return {_mm_set1_ps(f), _mm_set1_ps(f)}; }
inline V vadd(V a, V b) { return {_mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi)}; }
inline V vsub(V a, V b) { return {_mm_sub_ps(a.lo, b.lo), _mm_sub_ps(a.hi, b.hi)}; }
inline V vmul(V a, V b) { return {_mm_mul_ps(a.lo, b.lo), _mm_mul_ps(a.hi, b.hi)}; }
inline V vdiv(V a, V b) { return {_mm_div_ps(a.lo, b.lo), _mm_div_ps(a.hi, b.hi)}; }
inline V vmin(V a, V b) { return {_mm_min_ps(a.lo, b.lo), _mm_min_ps(a.hi, b.hi)}; }
inline V vmax(V a, V b) { return {_mm_max_ps(a.lo, b.lo), _mm_max_ps(a.hi, b.hi)}; }
// Rounds by the current mode, by default to nearest with ties to even: 2.5 gives 2 and 3.5 gives
// 4.
inline VI vround(V a) { return {_mm_cvtps_epi32(a.lo), _mm_cvtps_epi32(a.hi)}; }
inline V vfloat(VI a) { return {_mm_cvtepi32_ps(a.lo), _mm_cvtepi32_ps(a.hi)}; }
// Two roundings, one after the product and one after the sum. `smadd` is the same operation on a
// single float.
inline V vmadd(V a, V b, V c) { return vadd(vmul(a, b), c); }
inline float smadd(float a, float b, float c) { return a * b + c; }
// Builds 2^n by writing n + 127 into the exponent field of a float: n = 3 gives 130 << 23, which
// reads as 8.0. This holds for n from -126 to 127; -127 gives 0 and 128 gives infinity.
inline V vpow2(VI n) {
    const __m128i bias = _mm_set1_epi32(127);
    return {_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n.lo, bias), 23)),
            _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n.hi, bias), 23))};
}

// Four vectors at a time: transposed, so that one vector addition tree
// reduces four lane sets at once in the shared order.
inline __m128 reduce4_half(__m128 a, __m128 b, __m128 c, __m128 d) {
    // After the transpose `a` holds lane 0 of all four inputs, `b` lane 1 and so on, so result j
    // is (l0 + l1) + (l2 + l3) of input j.
    _MM_TRANSPOSE4_PS(a, b, c, d);
    return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
}

// Writes the sum of the eight lanes of a[k] to out[k]. Float addition is not associative, so the
// pairing ((0+1)+(2+3))+((4+5)+(6+7)) is part of the result and must match the other versions of
// `reduce`.
inline void reduce(const V* a, std::size_t count, float* out) {
    for (std::size_t k = 0; k < count; k += 4) {
        V v[4] = {vzero(), vzero(), vzero(), vzero()};
        const std::size_t n = count - k < 4 ? count - k : 4;
        for (std::size_t j = 0; j < n; ++j) v[j] = a[k + j];
        const __m128 lo = reduce4_half(v[0].lo, v[1].lo, v[2].lo, v[3].lo);
        const __m128 hi = reduce4_half(v[0].hi, v[1].hi, v[2].hi, v[3].hi);
        float s[4];
        _mm_storeu_ps(s, _mm_add_ps(lo, hi));
        // Only the real sums are stored: with count = 6 the second round has n = 2, and its two
        // zero vectors must not reach past the end of `out`.
        for (std::size_t j = 0; j < n; ++j) out[k + j] = s[j];
    }
}

constexpr std::size_t SINGLE_PANELS = 2;
constexpr std::size_t BATCH_ROWS = 2;

#else

// Without SSE2: the same lanes in plain code.
struct V {
    float l[8];
};
struct VI {
    std::int32_t l[8];
};

// Serves as a whole function body: `expr` is evaluated once per lane and may use the index `j`.
// The closing semicolon comes from the place of use.
#define DUVREL_LANEWISE(expr)                                                                      \
    V r;                                                                                           \
    for (int j = 0; j < 8; ++j) r.l[j] = (expr);                                                   \
    return r

inline V vzero() { return V{}; }
inline V vload(const float* p) {
    V v;
    std::memcpy(v.l, p, sizeof v.l);
    return v;
}
inline void vstore(float* p, V v) { std::memcpy(p, v.l, sizeof v.l); }
inline V vset1(float f) { DUVREL_LANEWISE(f); }
inline V vadd(V a, V b) { DUVREL_LANEWISE(a.l[j] + b.l[j]); }
inline V vsub(V a, V b) { DUVREL_LANEWISE(a.l[j] - b.l[j]); }
inline V vmul(V a, V b) { DUVREL_LANEWISE(a.l[j] * b.l[j]); }
inline V vdiv(V a, V b) { DUVREL_LANEWISE(a.l[j] / b.l[j]); }
// Argument order matters for NaN: the comparison is then false and b is returned, as the SSE
// minimum does. `vmax` behaves the same way.
inline V vmin(V a, V b) { DUVREL_LANEWISE(a.l[j] < b.l[j] ? a.l[j] : b.l[j]); }
inline V vmax(V a, V b) { DUVREL_LANEWISE(a.l[j] > b.l[j] ? a.l[j] : b.l[j]); }
inline VI vround(V a) {
    VI r;
    // nearbyint follows the current rounding mode like the SSE2 conversion; std::round would turn
    // 2.5 into 3.
    for (int j = 0; j < 8; ++j) r.l[j] = static_cast<std::int32_t>(std::nearbyint(a.l[j]));
    return r;
}
inline V vfloat(VI a) { DUVREL_LANEWISE(static_cast<float>(a.l[j])); }
inline V vmadd(V a, V b, V c) { return vadd(vmul(a, b), c); }
inline float smadd(float a, float b, float c) { return a * b + c; }
inline V vpow2(VI n) {
    V r;
    for (int j = 0; j < 8; ++j) {
        // The cast to unsigned comes before the shift, so no bit is shifted into the sign of a
        // signed integer.
        const std::uint32_t bits = static_cast<std::uint32_t>(n.l[j] + 127) << 23;
        std::memcpy(&r.l[j], &bits, 4);
    }
    return r;
}
#undef DUVREL_LANEWISE

inline void reduce(const V* a, std::size_t count, float* out) {
    for (std::size_t k = 0; k < count; ++k) {
        const float* s = a[k].l;
        out[k] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }
}

constexpr std::size_t SINGLE_PANELS = 2;
constexpr std::size_t BATCH_ROWS = 2;

#endif

#include "playgen/kernels_body.inc"

} // namespace baseline

#if defined(DUVREL_PLAYGEN_X86)

#pragma GCC push_options
#pragma GCC target("avx2,fma")

// AVX2 with fused multiply-adds: every processor with AVX2 we run on has
// FMA, and the fused form doubles the arithmetic a core can issue here.
namespace avx2 {

using V = __m256;
using VI = __m256i;

inline V vzero() { return _mm256_setzero_ps(); }
inline V vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V vset1(float f) { return _mm256_set1_ps(f); }
inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
inline V vsub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V vmul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V vdiv(V a, V b) { return _mm256_div_ps(a, b); }
inline V vmin(V a, V b) { return _mm256_min_ps(a, b); }
inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
inline VI vround(V a) { return _mm256_cvtps_epi32(a); }
inline V vfloat(VI a) { return _mm256_cvtepi32_ps(a); }
inline V vmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
// One rounding, like the vector form above, so a float handled alone gets the same bits as in a
// lane.
inline float smadd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
inline V vpow2(VI n) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
}

// Eight vectors at a time: horizontal pair sums within each 128-bit half,
// then the two halves added, which is the shared order lane for lane.
inline void reduce(const V* a, std::size_t count, float* out) {
    for (std::size_t k = 0; k < count; k += 8) {
        V v[8];
        const std::size_t n = count - k < 8 ? count - k : 8;
        for (std::size_t j = 0; j < 8; ++j) v[j] = j < n ? a[k + j] : vzero();
        // The low half of `h0` now holds the sums of lanes 0-3 of v[0] to v[3], the high half
        // those of lanes 4-7; `h1` has the same for v[4] to v[7].
        const V h0 = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
        const V h1 = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
        // 0x20 joins the two low halves and 0x31 the two high halves, so the addition yields the
        // eight full sums in the order of `v`.
        const V sum = _mm256_add_ps(_mm256_permute2f128_ps(h0, h1, 0x20),
                                    _mm256_permute2f128_ps(h0, h1, 0x31));
        if (n == 8) {
            _mm256_storeu_ps(out + k, sum);
        } else {
            float s[8];
            _mm256_storeu_ps(s, sum);
            for (std::size_t j = 0; j < n; ++j) out[k + j] = s[j];
        }
    }
}

constexpr std::size_t SINGLE_PANELS = 4;
constexpr std::size_t BATCH_ROWS = 6;

#include "playgen/kernels_body.inc"

} // namespace avx2

#pragma GCC pop_options

#endif

#if defined(DUVREL_PLAYGEN_X86)
namespace {
bool fma_supported() {
    static const bool supported = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // Bit 12 of ECX in CPUID leaf 1 reports FMA. __get_cpuid returns 0 if the processor lacks
        // the leaf, which counts as no support.
        return __get_cpuid(1, &a, &b, &c, &d) && (c >> 12 & 1);
    }();
    return supported;
}
} // namespace
#endif

// The path is asked for again on each call, and only the CPUID answer is remembered. Both
// conditions are needed, since an FMA instruction on a processor without it would trap.
const Ops& ops() {
#if defined(DUVREL_PLAYGEN_X86)
    // The dense-layer kernels checked AVX2 and the operating system's
    // support for the wide registers; FMA comes with the same support.
    if (nn::kernel_path() == nn::KernelPath::Avx2 && fma_supported()) return avx2::OPS;
#endif
    return baseline::OPS;
}

} // namespace duvrel::playgen::kernels
