// The vector kernels of the playgen forward pass: a register-blocked matrix
// product for one or many rows, RMS normalisation, the gated tanh-GELU and
// the attention softmax.
//
// Every dot product keeps eight lane sums over the first multiple of eight
// columns, reduces them as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)),
// then adds the remaining products one at a time and then the bias. The AVX2
// path (one 256-bit vector per dot product) and the baseline path (two
// 128-bit vectors) keep that order and share the exponential's polynomial,
// so both give the same bits; a product of one row and a row of a batch
// also agree to the bit. The path follows the dense-layer kernels' choice
// (`nn::kernel_path`), made once per process.
//
// Pointers are raw and trusted: the forward pass sized every buffer.
#pragma once

#include <cstddef>

namespace duvrel::playgen::kernels {

struct Ops {
    // For rows r < `rows` and outputs i < `out`:
    //   t = dot(W + i * ws, X + r * xs, in) + b[i]   (no bias when b is null)
    //   Y[r * ys + i] = accumulate ? Y[r * ys + i] + t : t
    // Each row of W is read once for all the rows of X.
    void (*matmul)(const float* W, std::size_t ws, const float* b, const float* X, std::size_t xs,
                   float* Y, std::size_t ys, std::size_t in, std::size_t out, std::size_t rows,
                   bool accumulate);
    // y = (x * r) * g with r = 1 / sqrt(sum(x^2) / n + 1e-6).
    void (*rms_norm)(const float* x, const float* g, float* y, std::size_t n);
    // gate[j] = ((tanh((g * 0.044715 * g * g + g) * 0.7978846) + 1) * (0.5 * g)) * up[j],
    // g = gate[j]: the tanh form of GELU on the gate times the up projection.
    void (*gelu_mul)(float* gate, const float* up, std::size_t n);
    // s[i] = e_i * (1 / Z) with e_i = exp(s[i] * scale - max), Z = sum e_i; n >= 1.
    void (*softmax)(float* s, std::size_t n, float scale);
    // out[d] = sum over i < count, ascending, of p[i] * V[i * vs + d], for d < n.
    void (*weighted_sum)(const float* p, const float* V, std::size_t vs, std::size_t count,
                         float* out, std::size_t n);
};

// The kernels of the path in use.
const Ops& ops();

} // namespace duvrel::playgen::kernels
