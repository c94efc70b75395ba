/*
 * Runs the numeric kernels of the networks on a code path chosen at run time. The public functions
 * check the span sizes, ending in a fatal error when one is short, then call raw-pointer kernels
 * through a table. The pointer to that table is the only shared state: it is set on first use from
 * what the processor supports, or by force_kernel_path. The paths sum over the same eight lanes,
 * reduce them in the same order and share the scalar endings, so a change to the order of
 * operations in one path must be made in the others, or their rounding will differ.
 */
#include "nn_kernels/nn_kernels.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "platform/fatal.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Covers 32-bit and 64-bit x86. The SSE2 baseline asks for __SSE2__ as well, so a build without it
// combines the plain baseline with the AVX2 path.
#define DUVREL_X86 1
#endif

namespace duvrel::nn {

namespace {

// Function table of one code path. Pointers are raw: sizes were checked by
// the public entry points.
struct Kernels {
    // W is stored row by row, out rows of in floats. y must not overlap x, since x is read again
    // for the later rows after the first outputs are written.
    void (*matvec)(const float* W, const float* b, const float* x, float* y, std::size_t in,
                   std::size_t out);
    float (*dot)(const float* a, const float* x, std::size_t n);
    // Works in place: x is both input and output.
    void (*layer_norm)(float* x, const float* gamma, const float* beta, std::size_t n);
};

// Keeps the inverse finite when the entries are all equal: a variance of 0 gives 1 / sqrt(1e-5),
// about 316, instead of a division by zero.
constexpr float LN_EPS = 1e-5f;

// The lane reduction shared by every path: (((0 + s0) + s1) + ...) + s7.
inline float reduce8(const float* s) {
    // Float addition is not associative, so adding the lanes in pairs would be quicker but could
    // change the last bits of the result.
    float t = 0.0f;
    for (int j = 0; j < 8; ++j) t = t + s[j];
    return t;
}

// The scalar ends every path shares: the paths differ only in how they fill
// the eight lanes over the first m = n & ~7 entries. Inlined into the AVX2
// kernels too (their target is a superset of the default one).

// The dot product of w and x[0, n) from its lanes over [0, m): the lanes
// reduced, then the remaining products one at a time.
[[gnu::always_inline]] inline float finish_dot(const float* lanes, const float* w, const float* x,
                                               std::size_t m, std::size_t n) {
    // With n = 11 and m = 8, the lanes cover entries 0 to 7 and the loop adds 8, 9 and 10 in
    // order. Below eight entries m is 0, the lanes are zero and the loop does all the work.
    float t = reduce8(lanes);
    for (std::size_t k = m; k < n; ++k) t = t + w[k] * x[k];
    return t;
}

// The mean of x[0, n) from the lane sums over [0, m).
[[gnu::always_inline]] inline float finish_mean(const float* lanes, const float* x, std::size_t m,
                                                std::size_t n) {
    // n must not be 0, as the sum is divided by it; layer_norm returns before reaching the kernels
    // in that case.
    float t = reduce8(lanes);
    for (std::size_t k = m; k < n; ++k) t = t + x[k];
    return t / static_cast<float>(n);
}

// 1 / sqrt(var + eps) from the lane sums of squared deviations over [0, m).
[[gnu::always_inline]] inline float finish_inv_std(const float* lanes, const float* x,
                                                   std::size_t m, std::size_t n, float mean) {
    float t = reduce8(lanes);
    for (std::size_t k = m; k < n; ++k) {
        const float d = x[k] - mean;
        t = t + d * d;
    }
    // Divides by n, not n - 1: this is the variance of the vector itself, not a sample estimate.
    const float var = t / static_cast<float>(n);
    return 1.0f / std::sqrt(var + LN_EPS);
}

// x = ((x - mean) * gamma) * inv + beta over [from, n).
[[gnu::always_inline]] inline void normalise_tail(float* x, const float* gamma, const float* beta,
                                                  std::size_t from, std::size_t n, float mean,
                                                  float inv) {
    // The grouping matters: gamma is applied before inv, as in the vector loops, so an entry gets
    // the same value whether it falls in the vector part or in the tail.
    for (std::size_t k = from; k < n; ++k) x[k] = ((x[k] - mean) * gamma[k]) * inv + beta[k];
}

// Rows per pass of matvec: independent rows keep the adder busy while each
// row's own eight-lane chain waits on its previous addition.
constexpr std::size_t BASE_ROWS = 4;
// Eight accumulators and the shared input vector fit in the sixteen vector registers of x86-64.
// The baseline needs two accumulators per row, so its four rows also make eight.
constexpr std::size_t AVX2_ROWS = 8;

#if defined(DUVREL_X86) && defined(__SSE2__)

// ---- Baseline: two 128-bit vectors per row, lanes 0-3 and 4-7.

template <std::size_t R>
void rows_base(const float* W, const float* b, const float* x, float* y, std::size_t in) {
    // Clearing the low three bits rounds down to a multiple of eight: 20 columns give 16 in the
    // vector loop and 4 for finish_dot.
    const std::size_t m = in & ~std::size_t{7};
    __m128 lo[R], hi[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) lo[r] = hi[r] = _mm_setzero_ps();
    for (std::size_t k = 0; k < m; k += 8) {
        const __m128 xl = _mm_loadu_ps(x + k);
        const __m128 xh = _mm_loadu_ps(x + k + 4);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            // Row r starts at W + r * in, so the R rows are read side by side at the same column k
            // while x is loaded only once per step.
            const float* w = W + r * in + k;
            lo[r] = _mm_add_ps(lo[r], _mm_mul_ps(_mm_loadu_ps(w), xl));
            hi[r] = _mm_add_ps(hi[r], _mm_mul_ps(_mm_loadu_ps(w + 4), xh));
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        float s[8];
        _mm_storeu_ps(s, lo[r]);
        _mm_storeu_ps(s + 4, hi[r]);
        const float t = finish_dot(s, W + r * in, x, m, in);
        // The bias is added last, after the tail products. A null b means a plain dot product.
        y[r] = b != nullptr ? t + b[r] : t;
    }
}

// Three passes are needed: the mean, the squared deviations from it, then the rewrite. x must stay
// unchanged until the third, since the second reads the original entries.
void layer_norm_base(float* x, const float* gamma, const float* beta, std::size_t n) {
    const std::size_t m = n & ~std::size_t{7};
    __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
    for (std::size_t k = 0; k < m; k += 8) {
        lo = _mm_add_ps(lo, _mm_loadu_ps(x + k));
        hi = _mm_add_ps(hi, _mm_loadu_ps(x + k + 4));
    }
    float s[8];
    _mm_storeu_ps(s, lo);
    _mm_storeu_ps(s + 4, hi);
    const float mean = finish_mean(s, x, m, n);

    const __m128 mv = _mm_set1_ps(mean);
    // The accumulators are used again for the squared deviations, so the sums of the first pass
    // must be cleared.
    lo = hi = _mm_setzero_ps();
    for (std::size_t k = 0; k < m; k += 8) {
        const __m128 dl = _mm_sub_ps(_mm_loadu_ps(x + k), mv);
        const __m128 dh = _mm_sub_ps(_mm_loadu_ps(x + k + 4), mv);
        lo = _mm_add_ps(lo, _mm_mul_ps(dl, dl));
        hi = _mm_add_ps(hi, _mm_mul_ps(dh, dh));
    }
    _mm_storeu_ps(s, lo);
    _mm_storeu_ps(s + 4, hi);
    const float inv = finish_inv_std(s, x, m, n, mean);

    const __m128 iv = _mm_set1_ps(inv);
    // The rewrite carries no sum between entries, so it can go in steps of four without changing a
    // result. With n = 14, m is 8 but m4 is 12, leaving two entries for the scalar tail instead of
    // six.
    const std::size_t m4 = n & ~std::size_t{3};
    for (std::size_t k = 0; k < m4; k += 4) {
        const __m128 d = _mm_sub_ps(_mm_loadu_ps(x + k), mv);
        const __m128 v = _mm_mul_ps(_mm_mul_ps(d, _mm_loadu_ps(gamma + k)), iv);
        _mm_storeu_ps(x + k, _mm_add_ps(v, _mm_loadu_ps(beta + k)));
    }
    normalise_tail(x, gamma, beta, m4, n, mean, inv);
}

#else

// ---- Baseline without SSE2: the same eight lanes in plain code.

template <std::size_t R>
void rows_base(const float* W, const float* b, const float* x, float* y, std::size_t in) {
    const std::size_t m = in & ~std::size_t{7};
    // Lane j of row r gathers columns j, j + 8, j + 16 and so on, just as the vector registers do.
    // One running sum per row would round differently.
    float s[R][8] = {};
    for (std::size_t k = 0; k < m; k += 8)
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t j = 0; j < 8; ++j) s[r][j] = s[r][j] + W[r * in + k + j] * x[k + j];
    for (std::size_t r = 0; r < R; ++r) {
        const float t = finish_dot(s[r], W + r * in, x, m, in);
        y[r] = b != nullptr ? t + b[r] : t;
    }
}

void layer_norm_base(float* x, const float* gamma, const float* beta, std::size_t n) {
    const std::size_t m = n & ~std::size_t{7};
    float s[8] = {};
    for (std::size_t k = 0; k < m; k += 8)
        for (std::size_t j = 0; j < 8; ++j) s[j] = s[j] + x[k + j];
    const float mean = finish_mean(s, x, m, n);
    float q[8] = {};
    for (std::size_t k = 0; k < m; k += 8)
        for (std::size_t j = 0; j < 8; ++j) {
            const float d = x[k + j] - mean;
            q[j] = q[j] + d * d;
        }
    const float inv = finish_inv_std(q, x, m, n, mean);
    // There is no vector rewrite here, so the tail starts at 0 and handles the whole vector.
    normalise_tail(x, gamma, beta, 0, n, mean, inv);
}

#endif

void matvec_base(const float* W, const float* b, const float* x, float* y, std::size_t in,
                 std::size_t out) {
    std::size_t i = 0;
    // With 10 rows, two passes take rows 0 to 7 and the loop below takes rows 8 and 9 singly.
    // Testing i + BASE_ROWS, not out - BASE_ROWS, avoids unsigned wrap when there are fewer than
    // four rows.
    for (; i + BASE_ROWS <= out; i += BASE_ROWS)
        rows_base<BASE_ROWS>(W + i * in, b + i, x, y + i, in);
    for (; i < out; ++i) rows_base<1>(W + i * in, b + i, x, y + i, in);
}

float dot_base(const float* a, const float* x, std::size_t n) {
    float y;
    // A dot product is one matrix row without bias, so it rounds exactly as a row of matvec does.
    rows_base<1>(a, nullptr, x, &y, n);
    return y;
}

// The entries follow the member order of Kernels. The table's address also identifies the path,
// which kernel_path relies on.
constexpr Kernels BASE_KERNELS{matvec_base, dot_base, layer_norm_base};

#if defined(DUVREL_X86)

// ---- AVX2: one 256-bit vector per row holds the eight lanes. Only the avx2
// target is enabled, so the compiler has no fused multiply-add to use.

template <std::size_t R>
__attribute__((target("avx2"))) void rows_avx2(const float* W, const float* b, const float* x,
                                               float* y, std::size_t in) {
    const std::size_t m = in & ~std::size_t{7};
    // Lane j of acc[r] holds what lo and hi hold together in the baseline, so both paths pass the
    // same eight sums to finish_dot.
    __m256 acc[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < m; k += 8) {
        const __m256 xv = _mm256_loadu_ps(x + k);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r)
            acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_loadu_ps(W + r * in + k), xv));
    }
    for (std::size_t r = 0; r < R; ++r) {
        float s[8];
        _mm256_storeu_ps(s, acc[r]);
        const float t = finish_dot(s, W + r * in, x, m, in);
        y[r] = b != nullptr ? t + b[r] : t;
    }
}

// With 15 rows, one pass takes 8, one takes 4 and three go singly. The target attribute allows
// AVX2 in this function alone, so it must be reached only after detect_avx2 has succeeded.
__attribute__((target("avx2"))) void matvec_avx2(const float* W, const float* b, const float* x,
                                                 float* y, std::size_t in, std::size_t out) {
    std::size_t i = 0;
    for (; i + AVX2_ROWS <= out; i += AVX2_ROWS)
        rows_avx2<AVX2_ROWS>(W + i * in, b + i, x, y + i, in);
    for (; i + 4 <= out; i += 4) rows_avx2<4>(W + i * in, b + i, x, y + i, in);
    for (; i < out; ++i) rows_avx2<1>(W + i * in, b + i, x, y + i, in);
}

__attribute__((target("avx2"))) float dot_avx2(const float* a, const float* x, std::size_t n) {
    float y;
    rows_avx2<1>(a, nullptr, x, &y, n);
    return y;
}

__attribute__((target("avx2"))) void layer_norm_avx2(float* x, const float* gamma,
                                                     const float* beta, std::size_t n) {
    const std::size_t m = n & ~std::size_t{7};
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t k = 0; k < m; k += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(x + k));
    float s[8];
    _mm256_storeu_ps(s, acc);
    const float mean = finish_mean(s, x, m, n);

    const __m256 mv = _mm256_set1_ps(mean);
    // Clears the sums of the mean pass before the squared deviations are gathered.
    acc = _mm256_setzero_ps();
    for (std::size_t k = 0; k < m; k += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + k), mv);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
    }
    _mm256_storeu_ps(s, acc);
    const float inv = finish_inv_std(s, x, m, n, mean);

    const __m256 iv = _mm256_set1_ps(inv);
    // Steps of eight end at m, so up to seven entries are left for the scalar tail, which applies
    // the same operations in the same order.
    for (std::size_t k = 0; k < m; k += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + k), mv);
        const __m256 v = _mm256_mul_ps(_mm256_mul_ps(d, _mm256_loadu_ps(gamma + k)), iv);
        _mm256_storeu_ps(x + k, _mm256_add_ps(v, _mm256_loadu_ps(beta + k)));
    }
    normalise_tail(x, gamma, beta, m, n, mean, inv);
}

constexpr Kernels AVX2_KERNELS{matvec_avx2, dot_avx2, layer_norm_avx2};

bool detect_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // OSXSAVE must be known to be set before xgetbv runs, as the instruction faults without it.
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    if (!osxsave || !avx) return false;
    // The operating system must save the XMM and YMM registers (XCR0 bits 1, 2).
    unsigned xlo = 0, xhi = 0;
    __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    // Both bits are required: a low word of 7 passes, while 3 has the XMM bit without the YMM bit
    // and is refused.
    if ((xlo & 6u) != 6u) return false;
    // AVX2 is reported in leaf 7, subleaf 0, EBX bit 5. The call returns 0 when the processor has
    // no such leaf.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b >> 5) & 1;
}

#else

bool detect_avx2() { return false; }

#endif

// Null until a path is chosen, then the address of one of the constant tables, so nothing is ever
// freed.
std::atomic<const Kernels*> g_kernels{nullptr};

const Kernels* select_kernels() {
    const Kernels* chosen = &BASE_KERNELS;
#if defined(DUVREL_X86)
    if (avx2_supported()) chosen = &AVX2_KERNELS;
#endif
    const Kernels* none = nullptr;
    // A forced path set meanwhile wins over the detected one.
    g_kernels.compare_exchange_strong(none, chosen, std::memory_order_acq_rel);
    // Reads the pointer back instead of returning chosen, because the exchange fails when another
    // thread has set it first, and that choice must be used.
    return g_kernels.load(std::memory_order_acquire);
}

// The pointer is loaded afresh on each call, so a forced path applies from the next kernel call
// on, while a call already running keeps its table.
inline const Kernels& kernels() {
    const Kernels* k = g_kernels.load(std::memory_order_acquire);
    if (k == nullptr) [[unlikely]]
        k = select_kernels();
    return *k;
}

[[noreturn]] void short_slice(const char* what, std::size_t have, std::size_t need) {
    fatal(fmt::format("nn kernel: {} holds {} floats, needs {}", what, have, need));
}

// Checks that a matrix slice holds rows * cols floats, without forming the
// product when it would overflow.
void check_matrix(std::span<const float> W, std::size_t cols, std::size_t rows) {
    // The rounded-down division gives the same answer as comparing with the product: 23 floats in
    // rows of 8 hold 2 full rows, too few for 3. With no columns nothing is needed, and the test
    // also avoids dividing by zero.
    if (cols != 0 && W.size() / cols < rows)
        fatal(fmt::format("nn kernel: matrix holds {} floats, needs {} x {}", W.size(), rows,
                          cols));
}

} // namespace

void matvec(std::span<const float> W, std::span<const float> b, std::span<const float> x,
            std::span<float> y, std::size_t in, std::size_t out) {
    // Spans longer than needed are accepted and the excess is ignored. The checks must come before
    // the call, since the kernels see only pointers.
    check_matrix(W, in, out);
    if (b.size() < out) short_slice("bias", b.size(), out);
    if (y.size() < out) short_slice("output", y.size(), out);
    if (x.size() < in) short_slice("input", x.size(), in);
    if (out == 0) return;
    kernels().matvec(W.data(), b.data(), x.data(), y.data(), in, out);
}

float dot(std::span<const float> a, std::span<const float> x, std::size_t n) {
    if (a.size() < n) short_slice("weights", a.size(), n);
    if (x.size() < n) short_slice("input", x.size(), n);
    // n = 0 needs no special case: the lanes stay zero and the result is 0.
    return kernels().dot(a.data(), x.data(), n);
}

void layer_norm(std::span<float> x, std::span<const float> gamma, std::span<const float> beta,
                std::size_t n) {
    if (x.size() < n) short_slice("vector", x.size(), n);
    if (gamma.size() < n) short_slice("gamma", gamma.size(), n);
    if (beta.size() < n) short_slice("beta", beta.size(), n);
    // Without this return the mean would be 0 / 0.
    if (n == 0) return;
    kernels().layer_norm(x.data(), gamma.data(), beta.data(), n);
}

void relu(std::span<float> x) {
    // A NaN compares false and stays in place, so it is carried on to the next layer instead of
    // being turned into 0.
    for (float& v : x)
        if (v < 0.0f) v = 0.0f;
}

bool avx2_supported() {
    // A function-local static runs the detection once, even when several threads arrive together.
    static const bool supported = detect_avx2();
    return supported;
}

KernelPath kernel_path() {
    // Asking for the path also chooses one if none is set yet; force_kernel_path can still replace
    // it afterwards.
    return &kernels() == &BASE_KERNELS ? KernelPath::Baseline : KernelPath::Avx2;
}

// Replaces any earlier choice, detected or forced. When AVX2 is asked for and not supported, it
// returns false and leaves the current choice as it was.
bool force_kernel_path(KernelPath path) {
    if (path == KernelPath::Baseline) {
        g_kernels.store(&BASE_KERNELS, std::memory_order_release);
        return true;
    }
#if defined(DUVREL_X86)
    if (avx2_supported()) {
        g_kernels.store(&AVX2_KERNELS, std::memory_order_release);
        return true;
    }
#endif
    return false;
}

} // namespace duvrel::nn
