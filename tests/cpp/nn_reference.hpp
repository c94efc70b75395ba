// Plain scalar references for the network tests: the eight-lane float32
// arithmetic written out one operation at a time, weight-file writers and
// random data. Compared with the kernels bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nn_kernels/nn_kernels.hpp"
#include "platform/file.hpp"
#include "platform/rng.hpp"

namespace nnref {

// Computes in plain scalar code the results the network kernels must match to the last bit, and
// supplies the files and loops the tests need. Dot products and the sums of the normalisation go
// through lane_dot, which fixes the order of additions: eight running sums over whole blocks of
// eight, joined from lane 0 to 7, then the leftover entries one by one. Layers and heads pull
// their tensors from one Reader, so the order of the take calls is the file layout, and the
// forward passes check that every float was used. Reordering float operations can change the
// rounding and break the comparison.
inline float lane_dot(const float* w, const float* x, std::size_t n) {
    // With n = 20, m is 16: two rounds fill the lanes and entries 16 to 19 are left for the last
    // loop.
    const std::size_t m = n / 8 * 8;
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < m; k += 8)
        for (std::size_t j = 0; j < 8; ++j) {
            // Product and addition are two roundings; a fused multiply-add rounds once and can
            // differ in the last bit.
            const float p = w[k + j] * x[k + j];
            s[j] = s[j] + p;
        }
    float t = 0.0f;
    for (std::size_t j = 0; j < 8; ++j) t = t + s[j];
    for (std::size_t k = m; k < n; ++k) {
        const float p = w[k] * x[k];
        t = t + p;
    }
    return t;
}

// W is stored row by row, so row i starts at i * in. The bias is added after the whole dot
// product, leftovers included; starting the sum from it could round differently.
inline std::vector<float> matvec(const float* W, const float* b, const float* x, std::size_t in,
                                 std::size_t out) {
    std::vector<float> y(out);
    for (std::size_t i = 0; i < out; ++i) y[i] = lane_dot(W + i * in, x, in) + b[i];
    return y;
}

// Uses weights of 1 to sum in the lane order of a dot product, so mean and variance round as the
// eight-lane sum does.
inline float lane_sum(const std::vector<float>& v) {
    const std::vector<float> ones(v.size(), 1.0f);
    return lane_dot(v.data(), ones.data(), v.size()); // x * 1 is x exactly
}

// Normalises in place, then scales by gamma and shifts by beta. The variance divides by n, not by
// n - 1.
inline void layer_norm(std::vector<float>& x, const float* gamma, const float* beta) {
    const std::size_t n = x.size();
    const float mean = lane_sum(x) / static_cast<float>(n);
    std::vector<float> sq(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float d = x[k] - mean;
        sq[k] = d * d;
    }
    const float var = lane_sum(sq) / static_cast<float>(n);
    // The 1e-5 under the root keeps inv finite for a constant vector: for {3, 3} each difference
    // and the variance are 0, and the result is just beta.
    const float inv = 1.0f / std::sqrt(var + 1e-5f);
    for (std::size_t k = 0; k < n; ++k) {
        const float a = (x[k] - mean) * gamma[k];
        const float c = a * inv;
        x[k] = c + beta[k];
    }
}

// Negative zero and NaN are not below 0, so both pass through unchanged.
inline void relu(std::vector<float>& x) {
    for (float& v : x)
        if (v < 0.0f) v = 0.0f;
}

// Reads tensors off a weight file's floats in order.
struct Reader {
    // Held by reference: the vector must outlive the Reader.
    const std::vector<float>& f;
    std::size_t pos = 0;
    // Does no bounds check, so the vector must hold n more floats; callers compare pos with the
    // size once they are done.
    const float* take(std::size_t n) {
        const float* p = f.data() + pos;
        pos += n;
        return p;
    }
};

// One hidden layer: matvec, layer norm, optional residual, rectifier.
inline std::vector<float> hidden_layer(Reader& r, const std::vector<float>& x, std::size_t h,
                                       const std::vector<float>* residual = nullptr) {
    // One statement per tensor keeps the file order; as arguments of a single call they could be
    // taken in another order.
    const float* W = r.take(h * x.size());
    const float* b = r.take(h);
    const float* g = r.take(h);
    const float* be = r.take(h);
    std::vector<float> y = matvec(W, b, x.data(), x.size(), h);
    layer_norm(y, g, be);
    // The residual joins between normalisation and rectifier and must have h entries.
    if (residual)
        for (std::size_t k = 0; k < h; ++k) y[k] = (*residual)[k] + y[k];
    relu(y);
    return y;
}

// Without `dueling` this is one matvec. With it the layout is value weights, value bias, output
// weights, output biases, and the result is a[i] + v less the mean of a: a = {1, 3} and v = 10
// give {9, 11}.
inline std::vector<float> head(Reader& r, const std::vector<float>& h, std::size_t outs,
                               bool dueling, float count_scale, bool divide) {
    const std::size_t n = h.size();
    if (!dueling) {
        const float* W = r.take(outs * n);
        const float* b = r.take(outs);
        return matvec(W, b, h.data(), n, outs);
    }
    const float* vw = r.take(n);
    const float vb = *r.take(1);
    const float* aw = r.take(outs * n);
    const float* ab = r.take(outs);
    const float v = vb + lane_dot(vw, h.data(), n);
    std::vector<float> a = matvec(aw, ab, h.data(), n, outs);
    float s = 0.0f;
    for (float x : a) s = s + x;
    // count_scale is the count when dividing and its reciprocal when multiplying; the two forms
    // can round differently for a count such as 43.
    const float mean = divide ? s / count_scale : s * count_scale;
    std::vector<float> q(outs);
    for (std::size_t i = 0; i < outs; ++i) q[i] = (a[i] + v) - mean;
    return q;
}

inline std::vector<float> bid_forward(const std::vector<float>& f, std::size_t d, std::size_t h,
                                      std::size_t layers, bool dueling, const float* obs) {
    Reader r{f};
    std::vector<float> x(obs, obs + d);
    for (std::size_t k = 0; k < layers; ++k) x = hidden_layer(r, x, h);
    std::vector<float> q = head(r, x, 43, dueling, 43.0f, true);
    EXPECT_EQ(r.pos, f.size());
    return q;
}

// The residuals start at the second layer because the first changes the width from d to h. The
// factor 0.03125 is exactly 1/32.
inline std::vector<float> dmc_forward(const std::vector<float>& f, std::size_t d, std::size_t h,
                                      bool dueling, bool residual, const float* obs) {
    Reader r{f};
    std::vector<float> x(obs, obs + d);
    std::vector<float> a = hidden_layer(r, x, h);
    std::vector<float> b = hidden_layer(r, a, h, residual ? &a : nullptr);
    std::vector<float> c = hidden_layer(r, b, h, residual ? &b : nullptr);
    std::vector<float> q = head(r, c, 32, dueling, 0.03125f, false);
    EXPECT_EQ(r.pos, f.size());
    return q;
}

// Each hidden unit has its input weights plus bias, gamma and beta, hence the + 3; l must be at
// least 1. For d = 10, h = 2, l = 2 without dueling: 26 + 10 + 86 + 43 = 165.
inline std::size_t bid_count(std::size_t d, std::size_t h, std::size_t l, bool dueling) {
    return h * (d + 3) + (l - 1) * h * (h + 3) + (dueling ? h + 1 : 0) + 43 * h + 43;
}
// Three layers take h * (d + 3) + 2 * h * (h + 3) = h * (d + 2 * h + 9); the 32 outputs add 32 * h
// + 32, which makes the 41.
inline std::size_t dmc_count(std::size_t d, std::size_t h, bool dueling) {
    return h * (d + 2 * h + 41) + 32 + (dueling ? h + 1 : 0);
}

// Floats in [-scale, scale), with a sprinkling of exact zeros and negative zeros.
inline std::vector<float> random_floats(std::size_t n, std::uint64_t seed, float scale = 1.0f) {
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
    std::vector<float> v(n);
    for (float& x : v) {
        // Two picks of 64 give a zero, and these draw no second value from the generator.
        const std::uint32_t pick = rng.next_u32() % 64;
        x = pick == 0 ? 0.0f
            : pick == 1
                ? -0.0f
                : (duvrel::platform::uniform_float(rng) * 2.0f - 1.0f) * scale;
    }
    return v;
}

// One row of an architecture-inference table: a float count, a hidden width
// and the architecture wanted (none: no architecture fits).
template <class Arch> struct InferenceCase {
    std::size_t floats;
    std::uint64_t hidden;
    std::optional<Arch> want;
};

// Runs `infer` (float count, hidden) on every row. Where no architecture is
// wanted, the result is invalid data with the text message(floats, hidden).
template <class Arch, std::size_t N, class Infer, class Message>
void expect_inference(const InferenceCase<Arch> (&cases)[N], Infer&& infer, Message&& message) {
    using duvrel::platform::IoError;
    for (const InferenceCase<Arch>& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.floats << " floats, hidden " << c.hidden);
        const auto got = infer(c.floats, c.hidden);
        if (c.want) {
            // The ASSERT macros return from this function, so a row that fails one ends the table.
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
            EXPECT_EQ(got.error().message, message(c.floats, c.hidden));
        }
    }
}

// Comparing patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of which == does.
inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Element-wise identity of the bit patterns, with the first difference shown.
inline ::testing::AssertionResult same_bits(const float* a, const float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (bits(a[i]) != bits(b[i]))
            return ::testing::AssertionFailure()
                   << fmt::format("entry {}: {} ({:#010x}) vs {} ({:#010x})", i, a[i],
                                  bits(a[i]), b[i], bits(b[i]));
    return ::testing::AssertionSuccess();
}

// The process id keeps test processes running side by side apart; within one process the same name
// gives the same path.
inline std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "duvrel_nn_" + std::to_string(::getpid()) + "_" + name;
}

// Writes little-endian floats (the host is little-endian on every target we build).
inline std::string write_floats(const std::string& name, const std::vector<float>& f) {
    const std::string path = temp_path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()),
              static_cast<std::streamsize>(f.size() * sizeof(float)));
    // The stream closes on return, so the data is flushed before the caller opens the path. The
    // caller removes the file.
    return path;
}

inline std::string write_raw(const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::string path = temp_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Makes a file of n zero bytes, for sizes that are not whole floats, such as 10.
inline std::string write_bytes(const std::string& name, std::size_t n) {
    const std::string path = temp_path(name);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < n; ++i) out.put('\0');
    return path;
}

// Runs a test body once per kernel path the processor supports.
template <class F> void on_each_path(F&& body) {
    using duvrel::nn::KernelPath;
    for (const KernelPath p : {KernelPath::Baseline, KernelPath::Avx2}) {
        if (!duvrel::nn::force_kernel_path(p)) continue;
        SCOPED_TRACE(p == KernelPath::Baseline ? "baseline path" : "avx2 path");
        body();
    }
    // Chooses by processor support, not by the path in force before the call, so later tests do
    // not stay on the last path forced here.
    duvrel::nn::force_kernel_path(duvrel::nn::avx2_supported() ? KernelPath::Avx2
                                                                : KernelPath::Baseline);
}

} // namespace nnref
