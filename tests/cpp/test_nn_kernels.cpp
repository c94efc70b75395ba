/*
 * Holds the numeric kernels to exact bit patterns, and the float reader and weight file loader to
 * their order and size rules. Most kernel tests compute the expected values once, then run the
 * kernel inside on_each_path on fresh buffers, so a different summation order or rounding on
 * either path shows up. The selected path is state shared by the tests, which force_kernel_path
 * changes. The later tests follow weights from bytes to floats to tensors: a bad file size comes
 * back as an error value, while a slice or take that is too short throws Fatal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nn_kernels/dense.hpp"
#include "nn_kernels/nn_kernels.hpp"
#include "nn_kernels/weight_file.hpp"
#include "nn_reference.hpp"
#include "platform/fatal.hpp"

using namespace duvrel;
using nnref::on_each_path;
using nnref::same_bits;

namespace {

// Lengths around the eight lanes: 1, 3 and 7 are tail only, 8, 16 and 1024 have no tail, 9 and 13
// leave 1 and 5, and 415 is 51 blocks of eight plus 7.
constexpr std::size_t SIZES[] = {0, 1, 3, 7, 8, 9, 13, 16, 415, 1024};

TEST(NnKernels, PathSelection) {
    // Needs the default path to be in force when the test starts.
    EXPECT_EQ(nn::kernel_path(),
              nn::avx2_supported() ? nn::KernelPath::Avx2 : nn::KernelPath::Baseline);
    EXPECT_TRUE(nn::force_kernel_path(nn::KernelPath::Baseline));
    EXPECT_EQ(nn::kernel_path(), nn::KernelPath::Baseline);
    // The call returns whether the path was taken. Without AVX2 it is refused and the Baseline set
    // above stays, so in both cases the test ends on the default path.
    EXPECT_EQ(nn::force_kernel_path(nn::KernelPath::Avx2), nn::avx2_supported());
    EXPECT_EQ(nn::kernel_path(),
              nn::avx2_supported() ? nn::KernelPath::Avx2 : nn::KernelPath::Baseline);
}

TEST(NnKernels, MatvecMatchesEightLaneReferenceOnBothPaths) {
    // Row counts that exercise the passes of several rows and the leftovers.
    for (const std::size_t in : SIZES)
        for (const std::size_t out : {1, 3, 4, 8, 13, 43}) {
            SCOPED_TRACE(testing::Message() << "in=" << in << " out=" << out);
            // The matrix is row-major, row i starting at i * in. Its seed depends on both sizes: 8
            // inputs and 3 outputs give 10 + 800 + 3 = 813.
            const auto W = nnref::random_floats(in * out, 10 + in * 100 + out);
            const auto b = nnref::random_floats(out, 20 + in);
            const auto x = nnref::random_floats(in, 30 + in, 3.0f);
            const auto want = nnref::matvec(W.data(), b.data(), x.data(), in, out);
            on_each_path([&] {
                // The filler 123 shows that each output is overwritten, not added to, even when
                // there are no inputs.
                std::vector<float> y(out, 123.0f);
                nn::matvec(W, b, x, y, in, out);
                EXPECT_TRUE(same_bits(y.data(), want.data(), out));
                // One row at a time through dot must give the same bits, so handling several rows
                // in one pass may not alter the order of additions within a row.
                for (std::size_t i = 0; i < out; ++i)
                    EXPECT_EQ(nnref::bits(nn::dot(std::span(W).subspan(i * in), x, in) + b[i]),
                              nnref::bits(want[i]));
            });
        }
}

TEST(NnKernels, DotOrderIsLanesThenTail) {
    // Lane 0 gets 1e8 and -1e8 and cancels; lanes 1..7 keep two ones each;
    // the three tail ones come last. A running sum would lose ones in 1e8.
    std::vector<float> w(19, 1.0f), x(19, 1.0f);
    w[0] = 1e8f;
    w[8] = -1e8f;
    // Tail only: 1e8 + 4 is a tie that rounds back to 1e8, twice; adding the
    // fours first would give 1e8 + 8.
    const std::vector<float> tw = {1e8f, 4.0f, 4.0f}, tx = {1.0f, 1.0f, 1.0f};
    on_each_path([&] {
        // Lane 0 ends at 0, the seven other lanes hold 2 each and the tail adds 3: 0 + 14 + 3 =
        // 17.
        EXPECT_EQ(nn::dot(w, x, 19), 17.0f);
        // Floats near 1e8 are 8 apart, and 1e8 / 8 = 12500000 is even, so each tie goes back down.
        EXPECT_EQ(nn::dot(tw, tx, 3), 1e8f);
    });
    // Empty input: every output is +0 + its bias (so a -0 bias gives +0).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> b = {-0.0f, 2.5f, nan}, want = {0.0f, 2.5f, nan};
    on_each_path([&] {
        // The nines must disappear: a row without inputs still writes its output.
        std::vector<float> y(3, 9.0f);
        nn::matvec({}, b, {}, y, 0, 3);
        EXPECT_TRUE(same_bits(y.data(), want.data(), 3));
    });
}

TEST(NnKernels, NoFusedMultiplyAdd) {
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 (a tie to even),
    // which cancels -(1 + 2^-11) exactly; a fused multiply-add keeps 2^-24.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    const float c = -(1.0f + std::ldexp(1.0f, -11));
    // Proves the numbers can tell the two apart: the fused result is 2^-24, so a zero from the
    // kernels can only come from rounding the product first.
    ASSERT_EQ(std::fma(a, a, c), std::ldexp(1.0f, -24));
    std::vector<float> lane_w(16, 0.0f), lane_x(16, 0.0f);
    // The order counts. c must already be in the lane when a * a arrives; the other way round, a
    // fused step would add a * a to 0, round it just the same and hide the difference.
    lane_w[0] = c, lane_x[0] = 1.0f, lane_w[8] = a, lane_x[8] = a; // both in lane 0
    const std::vector<float> tail_w = {c, a}, tail_x = {1.0f, a};  // the tail
    const std::vector<float> zero = {0.0f};
    on_each_path([&] {
        std::vector<float> y(1);
        nn::matvec(lane_w, zero, lane_x, y, 16, 1);
        // Compares bits, so that only +0 passes and -0 does not.
        EXPECT_EQ(nnref::bits(y[0]), 0u);
        nn::matvec(tail_w, zero, tail_x, y, 2, 1);
        EXPECT_EQ(nnref::bits(y[0]), 0u);
    });

    // Random data: the fused arithmetic differs somewhere, the kernels never.
    const std::size_t in = 415, out = 64;
    const auto W = nnref::random_floats(in * out, 5), b = nnref::random_floats(out, 6),
               x = nnref::random_floats(in, 7);
    const auto want = nnref::matvec(W.data(), b.data(), x.data(), in, out);
    // Counts the rows where fused arithmetic gives other bits than the reference.
    int fused_differs = 0;
    for (std::size_t i = 0; i < out; ++i) {
        // Repeats the kernels' order with std::fma: 51 blocks of eight into the lanes, the lanes
        // summed from first to last, then the 7 tail values. Only the rounding differs, so a
        // mismatch cannot come from the order.
        float s[8] = {};
        for (std::size_t k = 0; k < 408; k += 8)
            for (int j = 0; j < 8; ++j) s[j] = std::fma(W[i * in + k + j], x[k + j], s[j]);
        float t = 0.0f;
        for (float v : s) t = t + v;
        for (std::size_t k = 408; k < in; ++k) t = std::fma(W[i * in + k], x[k], t);
        fused_differs += nnref::bits(t + b[i]) != nnref::bits(want[i]);
    }
    // Guards the data: if no row differed, the comparison below could not detect fusing.
    EXPECT_GT(fused_differs, 0);
    on_each_path([&] {
        std::vector<float> y(out);
        nn::matvec(W, b, x, y, in, out);
        EXPECT_TRUE(same_bits(y.data(), want.data(), out));
    });
}

TEST(NnKernels, LayerNormMatchesReferenceOnBothPaths) {
    for (const std::size_t n : SIZES) {
        if (n == 0) continue;
        SCOPED_TRACE(testing::Message() << "n=" << n);
        const auto x0 = nnref::random_floats(n, 40 + n, 4.0f);
        const auto g = nnref::random_floats(n, 50 + n, 2.0f);
        const auto be = nnref::random_floats(n, 60 + n);
        // The normalisation works in place, so the reference and each kernel run start from their
        // own copy of x0.
        std::vector<float> want = x0;
        nnref::layer_norm(want, g.data(), be.data());
        on_each_path([&] {
            std::vector<float> x = x0;
            nn::layer_norm(x, g, be, n);
            EXPECT_TRUE(same_bits(x.data(), want.data(), n));
        });
    }
}

TEST(NnKernels, LayerNormEdgeCases) {
    // A constant vector (with an exact mean) normalises to beta.
    const std::size_t n = 13;
    const auto g = nnref::random_floats(n, 1), be = nnref::random_floats(n, 2);
    on_each_path([&] {
        // Thirteen threes sum to 39 and 39 / 13 is exactly 3, so each deviation is exactly 0 and
        // just the offset remains. A mean that had to be rounded could leave a residue and change
        // the bits.
        std::vector<float> x(n, 3.0f);
        nn::layer_norm(x, g, be, n);
        EXPECT_TRUE(same_bits(x.data(), be.data(), n));
        // n = 0 touches nothing.
        std::vector<float> y = {7.0f};
        nn::layer_norm(y, g, be, 0);
        EXPECT_EQ(y[0], 7.0f);
    });
}

TEST(NnKernels, RectifierKeepsNaNAndNegativeZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Only values below zero become +0. NaN and -0 both fail that comparison and pass through,
    // while -1e-45, the subnormal closest to zero, is still negative and must be cleared.
    std::vector<float> x = {-1.0f, -0.0f, 0.0f, 2.0f, nan, -inf, inf, -1e-45f};
    nn::relu(x);
    const std::vector<float> want = {0.0f, -0.0f, 0.0f, 2.0f, nan, 0.0f, inf, 0.0f};
    EXPECT_TRUE(same_bits(x.data(), want.data(), want.size()));
}

TEST(NnKernels, ShortSlicesAreFatal) {
    // The base shape is 6 inputs by 2 outputs, so 11 weights are one short. Each call below asks
    // for more than at least one slice holds.
    std::vector<float> w(11), b(2), x(6), y(2);
    EXPECT_THROW(nn::matvec(w, b, x, y, 6, 2), Fatal); // W needs 12
    // The exact size is accepted; the limit is not off by one.
    w.resize(12);
    EXPECT_NO_THROW(nn::matvec(w, b, x, y, 6, 2));
    EXPECT_THROW(nn::matvec(w, b, x, y, 7, 2), Fatal);
    EXPECT_THROW(nn::matvec(w, b, x, std::span(y).first(1), 6, 2), Fatal);
    // A size product that would overflow is a short slice, not a wrapped size.
    EXPECT_THROW(nn::matvec(w, b, x, y, std::size_t{1} << 62, 8), Fatal);
    // The shorter operand decides: w has 12 values, but x only 6.
    EXPECT_THROW(nn::dot(w, x, 7), Fatal);
    EXPECT_THROW(nn::layer_norm(x, b, b, 3), Fatal);
}

TEST(FloatReader, TakesTensorsInOrderAndNeverPastTheEnd) {
    const std::vector<float> f = {1, 2, 3, 4, 5, 6, 7};
    nn::FloatReader r(f);
    const nn::Linear l = nn::Linear::read(r, 2, 2); // 4 weights, then 2 biases
    EXPECT_EQ(l.weights, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(l.bias, (std::vector<float>{5, 6}));
    EXPECT_EQ(r.take_one(), 7.0f);
    EXPECT_EQ(r.position(), 7u);
    // Taking nothing at the very end is allowed; taking one more value is not.
    EXPECT_TRUE(r.take(0).empty());
    EXPECT_THROW(r.take(1), Fatal);
    EXPECT_THROW(r.take_one(), Fatal);
    nn::FloatReader big(f);
    EXPECT_THROW(big.take(std::size_t(-1)), Fatal);
    EXPECT_THROW(nn::Linear::read(big, std::size_t{1} << 62, 8), Fatal); // 2^65 weights
    // A refused take or read leaves the position where it was.
    EXPECT_EQ(big.position(), 0u);
}

TEST(WeightFile, DecodesLittleEndianAndChecksTheLength) {
    // Nine bytes hold two whole floats. The decoder drops the odd last byte; rejecting such a
    // length is left to read_weight_file.
    const std::uint8_t bytes[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x01};
    const auto f = nn::decode_f32_le(bytes);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], -2.0f);

    // The size is checked before the file is read: its length, then the
    // architecture's fit (here: exactly 3 floats), then the bound.
    std::vector<std::size_t> seen;
    // The fit check gets the number of floats, not bytes. Returning nullopt accepts it, and an
    // error is handed on to the caller. Recording the counts shows when the check was consulted.
    auto three = [&](std::size_t count) {
        seen.push_back(count);
        return count == 3 ? std::nullopt
                          : std::optional(platform::IoError::invalid_data("fits nothing"));
    };
    const std::string ten = nnref::write_bytes("ten_bytes", 10);
    auto r = nn::read_weight_file(ten, 100, three);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, platform::IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().message, "weight file size not a multiple of 4");
    const std::string eight = nnref::write_bytes("eight_bytes", 8);
    r = nn::read_weight_file(eight, 100, three);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "fits nothing");
    // Holds only the 2 of the eight-byte file: ten bytes were turned down before the fit check was
    // asked.
    EXPECT_EQ(seen, std::vector<std::size_t>{2});
    const std::string twelve = nnref::write_bytes("twelve_bytes", 12);
    r = nn::read_weight_file(twelve, 100, three);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 3u);
    // The bound is a count of floats, but the message gives bytes: 2 * 4 = 8. The fit check
    // accepts everything here, so only the bound can refuse the 12 bytes.
    r = nn::read_weight_file(twelve, 2, [](std::size_t) { return std::optional<platform::IoError>(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "file larger than 8 bytes");
    for (const auto& p : {ten, eight, twelve}) std::remove(p.c_str());
}

} // namespace
