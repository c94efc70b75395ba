// The dense-layer kernels every network is built from: matrix-vector product
// with bias, in-place layer normalisation and the rectifier.
//
// Results are fixed to the bit: every dot product keeps eight partial sums
// (lane j gets the products of the columns k with k % 8 == j, over the first
// multiple of eight columns), reduces them in lane order starting from +0,
// then adds the remaining products one at a time; a multiply and an add are
// never fused. Two code paths compute exactly that: 256-bit AVX2 and a
// baseline (two 128-bit SSE2 vectors per row, or plain scalar code off x86).
// The path is picked once per process from the processor's features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace duvrel::nn {

// y[i] = b[i] + dot(W row i, x[0, in)) for i < out; W is row-major, `out`
// rows of `in` floats. Slices shorter than the sizes are a fatal error.
void matvec(std::span<const float> W, std::span<const float> b, std::span<const float> x,
            std::span<float> y, std::size_t in, std::size_t out);

// The dot product of the first n entries, in the eight-lane order.
float dot(std::span<const float> a, std::span<const float> x, std::size_t n);

// Normalises x[0, n) in place: mean and population variance by eight-lane
// sums, then x = ((x - mean) * gamma) * (1 / sqrt(var + 1e-5)) + beta.
// n = 0 leaves everything as it is.
void layer_norm(std::span<float> x, std::span<const float> gamma, std::span<const float> beta,
                std::size_t n);

// Sets every element below 0 to 0; -0 and NaN are kept.
void relu(std::span<float> x);

enum class KernelPath : std::uint8_t { Baseline, Avx2 };

// Whether the processor and the operating system support AVX2 (CPUID,
// OSXSAVE and the XGETBV register-state mask); detected once.
bool avx2_supported();

// The path in use: AVX2 when supported, unless a test forced another one.
KernelPath kernel_path();

// Forces a path for the whole process (tests compare the two). Returns false,
// changing nothing, when the path is not supported here.
bool force_kernel_path(KernelPath path);

} // namespace duvrel::nn
