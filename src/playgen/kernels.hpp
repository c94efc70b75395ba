// The vector kernels of the playgen forward pass: a matrix product for one
// or many rows over weights packed in panels, RMS normalisation, the gated
// tanh-GELU, the attention softmax and the attention of one row.
//
// A matrix product runs over weights repacked at load time into panels of
// 16 outputs, stored input by input, so that a step reads the weights in
// long straight runs and every output of a block is a vector lane: there is
// no horizontal sum. Every output is b + sum over k of W[i][k] x[k],
// accumulated in ascending k from 0, so a row alone and the same row inside
// a batch agree to the bit.
//
// Two paths: AVX2 with fused multiply-adds, and a baseline of 128-bit
// vectors with separate multiplies and adds. Their results differ in the
// last bits; each is fixed for a build. The AVX2 path is used when the
// dense-layer kernels use theirs (`nn::kernel_path`, chosen once per process
// or forced by a test) and the processor has FMA.
//
// Pointers are raw and trusted: the forward pass sized every buffer.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

namespace duvrel::playgen::kernels {

// Outputs per panel.
inline constexpr std::size_t PANEL = 16;

// Floats on 64-byte boundaries (2 MB for a megabyte or more), uninitialised
// until written. Move-only.
class AlignedFloats {
  public:
    AlignedFloats() = default;
    explicit AlignedFloats(std::size_t n);
    AlignedFloats(AlignedFloats&& o) noexcept { swap(o); }
    AlignedFloats& operator=(AlignedFloats&& o) noexcept {
        AlignedFloats(std::move(o)).swap(*this);
        return *this;
    }
    ~AlignedFloats();

    float* data() { return p_; }
    const float* data() const { return p_; }
    std::size_t size() const { return n_; }

  private:
    void swap(AlignedFloats& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(align_, o.align_);
    }
    float* p_ = nullptr;
    std::size_t n_ = 0;
    std::size_t align_ = 0;
};

// A row-major `out` x `in` matrix and its bias, packed: panel p holds, for
// each input k, the weights of outputs 16p .. 16p + 15 (zeros past `out`).
struct PackedMatrix {
    AlignedFloats data; // panels * in * 16
    AlignedFloats bias; // panels * 16
    std::size_t in = 0, out = 0;

    // W holds out * in floats, b holds out (or is empty: no bias).
    static PackedMatrix pack(std::span<const float> W, std::span<const float> b, std::size_t out,
                             std::size_t in);
    std::size_t panels() const { return (out + PANEL - 1) / PANEL; }
};

// A run of cached positions: `count` keys and values at stride D.
struct Positions {
    const float* keys;
    const float* values;
    std::size_t count;
};

struct Ops {
    // For rows r < `rows` and outputs i < W.out:
    //   t = W.bias[i] + sum over k < W.in of W[i][k] * X[r * xs + k]
    //   Y[r * ys + i] = accumulate ? Y[r * ys + i] + t : t
    // Each weight panel is read once for all the rows of X.
    void (*matmul)(const PackedMatrix& W, const float* X, std::size_t xs, float* Y, std::size_t ys,
                   std::size_t rows, bool accumulate);
    // y = (x * r) * g with r = 1 / sqrt(sum(x^2) / n + 1e-6).
    void (*rms_norm)(const float* x, const float* g, float* y, std::size_t n);
    // gate[j] = ((tanh((g * 0.044715 * g * g + g) * 0.7978846) + 1) * (0.5 * g)) * up[j],
    // g = gate[j]: the tanh form of GELU on the gate times the up projection.
    void (*gelu_mul)(float* gate, const float* up, std::size_t n);
    // s[i] = e_i * (1 / Z) with e_i = exp(s[i] * scale - max), Z = sum e_i; n >= 1.
    void (*softmax)(float* s, std::size_t n, float scale);
    // The attention of one row over its cached positions, those of `first`
    // then those of `second` (keys and values at stride D): for each of the
    // H heads of width hd, scores q_h . key_i,h scaled by `scale`, their
    // softmax, and the head's output sum over ascending i of p_i value_i,h.
    // Dimensions past H * hd are 0. `scores` holds H * 128 floats; there are
    // 1 to 128 positions.
    void (*attention)(const float* q, Positions first, Positions second, std::size_t D,
                      std::size_t H, std::size_t hd, float scale, float* scores, float* out);
};

// Rows of the attention's score buffer per head.
inline constexpr std::size_t SCORE_ROW = 128;

// The kernels of the path in use.
const Ops& ops();

} // namespace duvrel::playgen::kernels
