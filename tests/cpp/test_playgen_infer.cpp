// The playgen forward pass against the float64 NumPy reference of
// tests/fixtures/playgen.py (single stream, batched with and without a
// prefix copy, on each kernel path), the kernels' own properties, and the
// fatal checks of the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "fixture_util.hpp"
#include "nn_reference.hpp"
#include "platform/fatal.hpp"
#include "platform/memory.hpp"
#include "playgen/infer.hpp"
#include "playgen/kernels.hpp"
#include "playgen_test_util.hpp"

using namespace duvrel;
using namespace duvrel::playgen;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw values of T. Bytes that don't fill a last value are dropped, and a
// file that can't be opened gives an empty vector. The copy through memcpy avoids reading the char
// buffer as another type.
template <class T> std::vector<T> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// |got - want| within 1e-4, relative above 1.
::testing::AssertionResult close(const float* got, const double* want, std::size_t n) {
    // The test is written as "not within" so that a NaN, which fails every comparison, counts as a
    // mismatch. An expected 250 allows an error of 0.025; an expected 0.01 still allows 1e-4.
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(got[i] - want[i]) <= 1e-4 * std::max(1.0, std::fabs(want[i]))))
            return ::testing::AssertionFailure()
                   << fmt::format("entry {}: {} vs {}", i, got[i], want[i]);
    return ::testing::AssertionSuccess();
}

// The reference output as flat arrays, ordered by stream, then position, then logit. The first
// prefix tokens are the same in every stream, which lets the batch test run them once and copy the
// result.
struct Reference {
    std::shared_ptr<const PlaygenModel> model;
    std::size_t streams = 0, length = 0, prefix = 0;
    std::vector<Token> tokens;     // streams x length
    std::vector<double> card, bid; // streams x length x 32 (43)

    Token token(std::size_t s, std::size_t t) const { return tokens[s * length + t]; }
    // Points at the 32 card logits that follow token t of stream s. With length 100, stream 1 at
    // position 2 starts at 102 * 32 = 3264.
    const double* card_at(std::size_t s, std::size_t t) const {
        return &card[(s * length + t) * 32];
    }
    // Must be called only for a model with a bid head; otherwise the array was not loaded and is
    // empty.
    const double* bid_at(std::size_t s, std::size_t t) const { return &bid[(s * length + t) * 43]; }
};

struct ModelCase {
    int version;
    std::uint32_t d, layers, heads;
};
// GoogleTest finds this by argument-dependent lookup and prints the shape in failure messages
// instead of raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << fmt::format("v{} D={} L={} H={}", c.version, c.d, c.layers, c.heads);
}

// Generates the reference in a temporary directory for each test, loads it, and removes the
// directory afterwards, even when the test is skipped or fails.
class PlaygenReference : public ::testing::TestWithParam<ModelCase> {
  protected:
    fs::path dir = nnref::temp_path("playgen_ref");
    void TearDown() override { fs::remove_all(dir); }

    // Returns false both when the script can't run and when the model doesn't load. The second
    // case records a failure first, so the skip in the caller doesn't hide it.
    bool load(Reference& r) {
        const ModelCase c = GetParam();
        // The last argument is derived from the shape, so each run of a case asks for the same
        // data: width 12 with 3 heads gives 123.
        if (!fixture::run("playgen.py", dir,
                          fmt::format("reference {} {} {} {} {} {}", fixture::quoted(dir.string()),
                                      c.version, c.d, c.layers, c.heads, c.d * 10 + c.heads)))
            return false;
        auto m = PlaygenModel::load((dir / "model.bin").string());
        EXPECT_TRUE(m.has_value()) << m.error().message;
        if (!m) return false;
        r.model = std::make_shared<const PlaygenModel>(std::move(*m));
        std::ifstream meta(dir / "meta.txt");
        meta >> r.streams >> r.length >> r.prefix;
        r.tokens = read_all<Token>(dir / "tokens.bin");
        r.card = read_all<double>(dir / "card.bin");
        if (r.model->has_bid_head) r.bid = read_all<double>(dir / "bid.bin");
        EXPECT_EQ(r.tokens.size(), r.streams * r.length);
        // The streams fill the model to its last position, so the end of the position table is
        // tested too.
        EXPECT_EQ(r.length, r.model->max_positions);
        return true;
    }

    // Both heads of one hidden state against stream s at position t.
    static void expect_heads(const Reference& r, std::span<const float> hidden, std::size_t s,
                             std::size_t t) {
        // The scratch buffer is working space as wide as the model. Both heads read the same
        // hidden state, so running the first must leave it unchanged for the second.
        std::vector<float> scratch(r.model->d_model);
        SCOPED_TRACE(fmt::format("stream {} position {}", s, t));
        EXPECT_TRUE(close(card_logits(*r.model, hidden, scratch).data(), r.card_at(s, t), 32));
        if (r.model->has_bid_head) {
            EXPECT_TRUE(close(bid_logits(*r.model, hidden, scratch).data(), r.bid_at(s, t), 43));
        }
    }
};

TEST_P(PlaygenReference, SingleStream) {
    Reference r;
    if (!load(r)) GTEST_SKIP() << "no Python with NumPy";
    nnref::on_each_path([&] {
        for (std::size_t s = 0; s < r.streams; ++s) {
            // A new cache for each stream: the position passed to forward_token must equal the
            // cache's length, which therefore has to restart at 0.
            KvCache cache(*r.model);
            for (std::size_t t = 0; t < r.length; ++t) {
                const auto h = forward_token(*r.model, cache, r.token(s, t), t);
                EXPECT_EQ(cache.length(), t + 1);
                // Every position of the shared prefix once, then every stream's tail.
                if (s == 0 || t >= r.prefix) expect_heads(r, h, s, t);
            }
        }
    });
}

TEST_P(PlaygenReference, BatchFromPrefixWithRowsPausing) {
    Reference r;
    if (!load(r)) GTEST_SKIP() << "no Python with NumPy";
    const PlaygenModel& m = *r.model;
    const std::size_t D = m.d_model;
    nnref::on_each_path([&] {
        // The second round starts from an empty prefix, so the rows compute for themselves the
        // positions that the first round copied.
        for (const std::size_t shared : {r.prefix, std::size_t{0}}) {
            SCOPED_TRACE(shared == 0 ? "no prefix copy" : "prefix copy");
            KvCache prefix(m);
            // Stream 0 can stand for all the others here, since they agree over the prefix.
            for (std::size_t t = 0; t < shared; ++t) forward_token(m, prefix, r.token(0, t), t);
            BatchKvCache batch = BatchKvCache::from_prefix(m, prefix, r.streams);
            // The next position to feed in each row. Rows pause at different steps, so these drift
            // apart and one step mixes rows of different lengths.
            std::vector<std::size_t> next(r.streams, shared);
            std::vector<Token> tokens(r.streams);
            std::vector<std::uint8_t> active(r.streams);
            for (int step = 0;
                 std::any_of(next.begin(), next.end(), [&](std::size_t n) { return n < r.length; });
                 ++step) {
                for (std::size_t s = 0; s < r.streams; ++s) {
                    // Row s sits out every (s + 2)-th step.
                    active[s] = next[s] < r.length && step % (s + 2) != 1;
                    // A paused row gets a token whose fields are all out of range, so a step that
                    // read it would not go unnoticed.
                    tokens[s] = active[s] ? r.token(s, next[s]) : 0xFFFFFFFFu;
                }
                // Copied, because the step updates the lengths that this is compared with.
                const std::vector<std::size_t> before(batch.lengths().begin(),
                                                      batch.lengths().end());
                const auto hidden = forward_step(m, batch, tokens, active);
                for (std::size_t s = 0; s < r.streams; ++s) {
                    const auto h = hidden.subspan(s * D, D);
                    // A paused row must come back as zeros with its length unchanged, so that it
                    // can resume later as if the step had not happened.
                    if (!active[s]) {
                        EXPECT_TRUE(
                            std::all_of(h.begin(), h.end(), [](float x) { return x == 0.0f; }));
                        EXPECT_EQ(batch.lengths()[s], before[s]);
                        continue;
                    }
                    EXPECT_EQ(batch.lengths()[s], next[s] + 1);
                    // Positions inside the prefix are the same in all rows, so beyond row 0 they
                    // are only sampled, every seventh step, to save time. Past the prefix, every
                    // position is compared.
                    if (next[s] >= r.prefix || s == 0 || step % 7 == 0)
                        expect_heads(r, h, s, next[s]);
                    ++next[s];
                }
            }
        }
    });
}

// The shapes cover the three versions and several head widths. With width 12 and 5 heads, each
// head is 12 / 5 = 2 wide and the last two dimensions belong to no head.
INSTANTIATE_TEST_SUITE_P(Models, PlaygenReference,
                         ::testing::Values(ModelCase{1, 8, 1, 2}, ModelCase{2, 8, 1, 2},
                                           ModelCase{3, 8, 1, 2}, ModelCase{2, 12, 2, 3},
                                           ModelCase{2, 12, 1, 5}, ModelCase{1, 40, 2, 4},
                                           ModelCase{2, 32, 1, 2}, ModelCase{1, 80, 1, 5}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the shape is spelled out, as in v2_d12_l1_h5.
                             const ModelCase c = info.param;
                             return fmt::format("v{}_d{}_l{}_h{}", c.version, c.d, c.layers,
                                                c.heads);
                         });

// The same token run alone and as one row of a batch over a copy of the same
// prefix gives the same bits, on each path.
TEST(PlaygenForward, SingleStreamAndBatchRowAgreeToTheBit) {
    auto model = pgtest::seeded_model(2, 40, 2, 4, 3);
    const PlaygenModel& m = *model;
    const Token prefix[] = {start_token(), dealer_token(1, 3),
                            make_token(9, 2, 0, TokenPhase::Prefix),
                            make_token(27, 4, 1, TokenPhase::Auction)};
    const Token next = make_token(15, 1, 1, TokenPhase::Auction);
    nnref::on_each_path([&] {
        KvCache cache(m);
        for (Token t : prefix) forward_token(m, cache, t, cache.length());
        // Two batches are needed because a step lengthens the one it runs on. Both are built
        // before the single-stream step below, while the cache still holds just the prefix.
        BatchKvCache one = BatchKvCache::from_prefix(m, cache, 5);
        BatchKvCache all = BatchKvCache::from_prefix(m, cache, 5);
        const auto single = forward_token(m, cache, next, cache.length());
        const std::vector<float> want(single.begin(), single.end());
        const std::vector<Token> tokens(5, next);
        // One batch computes row 2 alone and the other all five rows, so the result is shown not
        // to depend on how many rows are computed together.
        const std::vector<std::uint8_t> row2 = {0, 0, 1, 0, 0}, every(5, 1);
        const auto h1 = forward_step(m, one, tokens, row2);
        EXPECT_TRUE(nnref::same_bits(h1.data() + 2 * m.d_model, want.data(), m.d_model));
        const auto h5 = forward_step(m, all, tokens, every);
        for (std::size_t row = 0; row < 5; ++row)
            EXPECT_TRUE(nnref::same_bits(h5.data() + row * m.d_model, want.data(), m.d_model))
                << row;
    });
}

// The kernels against plain double arithmetic, over shapes that exercise
// every block size and tail.
TEST(PlaygenKernels, MatmulNormGeluSoftmaxAgainstDoubles) {
    nnref::on_each_path([] {
        const kernels::Ops& k = kernels::ops();
        for (const std::size_t rows : {1u, 2u, 3u, 5u, 6u, 7u, 16u, 17u})
            for (const std::size_t in : {1u, 7u, 8u, 13u, 40u})
                for (const std::size_t out : {1u, 3u, 16u, 21u, 70u}) {
                    // The weights are stored by output: entry i * in + j links input j to output
                    // i. The seed changes with the shape.
                    const auto W = nnref::random_floats(out * in, rows + 7 * in + 31 * out);
                    const auto b = nnref::random_floats(out, 5);
                    const auto X = nnref::random_floats(rows * in, 6);
                    const auto P = kernels::PackedMatrix::pack(W, b, out, in);
                    // Rows of Y wider than the outputs: the padding is never written.
                    const std::size_t ys = out + 3;
                    // The rows start at 0.5 because the call below adds to what Y holds; the
                    // expected sum therefore starts at 0.5 plus the bias. The same value in the
                    // three padding columns reveals any write past the outputs.
                    std::vector<float> Y(rows * ys, 0.5f);
                    k.matmul(P, X.data(), in, Y.data(), ys, rows, true);
                    for (std::size_t r = 0; r < rows; ++r) {
                        for (std::size_t i = 0; i < out; ++i) {
                            double want = 0.5 + b[i];
                            for (std::size_t j = 0; j < in; ++j)
                                want += double(W[i * in + j]) * X[r * in + j];
                            EXPECT_NEAR(Y[r * ys + i], want, 1e-5)
                                << rows << " " << in << " " << out;
                        }
                        for (std::size_t i = out; i < ys; ++i) EXPECT_EQ(Y[r * ys + i], 0.5f);
                    }
                    // One row alone gives the bits it gets inside the batch.
                    std::vector<float> alone(out), batch(rows * out);
                    // The last row is used because it is the one left over when the row count
                    // doesn't fill a block. The final argument is now false, so the outputs are
                    // overwritten instead of added to. Agreement between the single stream and a
                    // batch row relies on this bit equality.
                    k.matmul(P, X.data() + (rows - 1) * in, in, alone.data(), out, 1, false);
                    k.matmul(P, X.data(), in, batch.data(), out, rows, false);
                    EXPECT_TRUE(
                        nnref::same_bits(alone.data(), batch.data() + (rows - 1) * out, out));
                }

        // Attention of one row: every head width, a tail of unused dimensions.
        struct Shape {
            // Model width, number of heads, and number of positions attended.
            std::size_t D, H, count;
        };
        for (const Shape sh :
             {Shape{8, 1, 1}, Shape{8, 2, 5}, Shape{12, 5, 9}, Shape{32, 2, 17}, Shape{80, 5, 33},
              Shape{128, 4, 124}, Shape{40, 4, 100}, Shape{64, 8, 50}, Shape{128, 2, 77},
              Shape{48, 1, 3}, Shape{96, 16, 20}}) {
            // The division rounds down. Of these shapes only {12, 5, 9} leaves a remainder: five
            // heads of width 2 use ten dimensions.
            const std::size_t hd = sh.D / sh.H;
            const auto q = nnref::random_floats(sh.D, sh.D, 2.0f);
            const auto keys = nnref::random_floats(sh.count * sh.D, sh.count, 2.0f);
            const auto values = nnref::random_floats(sh.count * sh.D, sh.H);
            // Each head gets its own row of scores as working space. The output starts at 9 so
            // that an entry the kernel forgot to write is noticed.
            std::vector<float> scores(sh.H * kernels::SCORE_ROW), out(sh.D, 9.0f);
            const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
            // Split in two runs, as a batch row sees its shared prefix and its own positions.
            const std::size_t split = sh.count / 3;
            k.attention(
                q.data(), {keys.data(), values.data(), split},
                {keys.data() + split * sh.D, values.data() + split * sh.D, sh.count - split}, sh.D,
                sh.H, hd, scale, scores.data(), out.data());
            for (std::size_t h = 0; h < sh.H; ++h) {
                std::vector<double> s(sh.count);
                // The largest score is subtracted before the exponentials, so the greatest term is
                // exp(0) = 1 and the sum can't overflow.
                double top = -1e300, z = 0;
                for (std::size_t i = 0; i < sh.count; ++i) {
                    for (std::size_t d = 0; d < hd; ++d)
                        s[i] += double(q[h * hd + d]) * keys[i * sh.D + h * hd + d];
                    s[i] *= scale;
                    top = std::max(top, s[i]);
                }
                // Replaces each score by its exponential and adds it to z in the same expression,
                // so s[i] / z below is the attention weight.
                for (double& v : s) z += (v = std::exp(v - top));
                for (std::size_t d = 0; d < hd; ++d) {
                    double want = 0;
                    for (std::size_t i = 0; i < sh.count; ++i)
                        want += s[i] / z * values[i * sh.D + h * hd + d];
                    EXPECT_NEAR(out[h * hd + d], want, 1e-5) << sh.D << " " << sh.H << " " << d;
                }
            }
            // The dimensions outside the heads must be written as zeros, not left at their old
            // value: for {12, 5, 9} these are entries 10 and 11.
            for (std::size_t d = sh.H * hd; d < sh.D; ++d) EXPECT_EQ(out[d], 0.0f);
        }

        for (const std::size_t n : {1u, 5u, 8u, 21u, 124u}) {
            const auto x = nnref::random_floats(n, n, 3.0f);
            const auto g = nnref::random_floats(n, n + 1);
            std::vector<float> y(n);
            k.rms_norm(x.data(), g.data(), y.data(), n);
            double ss = 0;
            for (float v : x) ss += double(v) * v;
            // The 1e-6 is added to the mean of the squares, inside the root. Adding it elsewhere
            // would give other results for small inputs.
            const double r = 1.0 / std::sqrt(ss / n + 1e-6);
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i] * r * g[i], 1e-5);

            std::vector<float> gate = nnref::random_floats(n, n + 2, 6.0f);
            const auto up = nnref::random_floats(n, n + 3, 2.0f);
            // The kernel works in place, so the input is kept for computing the expected values.
            const std::vector<float> g0 = gate;
            k.gelu_mul(gate.data(), up.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const double v = g0[i];
                // The tanh approximation of GELU, where 0.7978846 is the square root of 2 / pi,
                // multiplied by the second input. The exact erf form would differ by more than the
                // tolerance.
                const double want =
                    0.5 * v * (1 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v))) * up[i];
                EXPECT_NEAR(gate[i], want, 1e-5) << v;
            }

            std::vector<float> s = nnref::random_floats(n, n + 4, 20.0f);
            const std::vector<float> s0 = s;
            // The last argument multiplies the scores before the softmax, which also works in
            // place.
            k.softmax(s.data(), n, 0.5f);
            double top = -1e300, z = 0;
            for (float v : s0) top = std::max(top, 0.5 * v);
            for (float v : s0) z += std::exp(0.5 * v - top);
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_NEAR(s[i], std::exp(0.5 * s0[i] - top) / z, 1e-6);
        }

        // RMS normalisation of zeros is zeros; a zero gate gives zero whatever up is.
        std::vector<float> zeros(12, 0.0f), ones(12, 1.0f), y(12, 7.0f);
        // The mean square is 0 here, so the epsilon alone keeps the factor finite, at 1 /
        // sqrt(1e-6) = 1000.
        k.rms_norm(zeros.data(), ones.data(), y.data(), 12);
        EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return v == 0.0f; }));
        // The other input is huge but finite, so a zero gate must still give zero.
        std::vector<float> gate(12, 0.0f), up = nnref::random_floats(12, 9, 1e30f);
        k.gelu_mul(gate.data(), up.data(), 12);
        EXPECT_TRUE(std::all_of(gate.begin(), gate.end(), [](float v) { return v == 0.0f; }));
        // Extreme gates saturate the tanh instead of making NaN.
        std::vector<float> big = {1e4f, -1e4f, 90.0f, -90.0f, 1e30f, -1e30f, 0.0f, 1.0f},
                           u(8, 1.0f);
        // The cube of 1e30 overflows a float to infinity, whose tanh is 1, so the result is 0.5 *
        // v * 2 = v. At -1e30 the factor 1 + tanh is 0. The two terms inside the tanh share a
        // sign, so infinities can't cancel into NaN.
        k.gelu_mul(big.data(), u.data(), 8);
        EXPECT_EQ(big[0], 1e4f);
        EXPECT_EQ(big[1], -0.0f);
        EXPECT_EQ(big[4], 1e30f);
        for (float v : big) EXPECT_FALSE(std::isnan(v));
    });
}

// One layer, one head, first position: the attention output is the value
// vector itself, so with identity projections the step is checked by hand.
TEST(PlaygenForward, FirstPositionAttendsToItsOwnValue) {
    const std::uint32_t d = 8;
    const std::size_t n = pgtest::float_count(1, d, 1);
    // Where each tensor starts: a model whose floats count 0, 1, 2, ...
    std::vector<float> counting(n);
    // Each float holds its own index, so the first value of a tensor tells where it starts in the
    // flat array.
    for (std::size_t i = 0; i < n; ++i) counting[i] = static_cast<float>(i);
    const auto at = pgtest::from_floats(1, d, 1, 1, counting);
    const PlaygenLayer& A = at->layers[0];
    // Valid only on the counting model, whose values are positions.
    auto offset = [](const std::vector<float>& t) { return static_cast<std::size_t>(t.front()); };
    // Zero feed-forward, w_o the identity, value rows the identity: the
    // hidden state is x + (v + b_o) with v = ln1-normalised x + its bias.
    std::vector<float> f = nnref::random_floats(n, 11, 0.5f);
    // With the down projection and its bias at zero, the feed-forward block adds nothing to the
    // hidden state.
    std::fill_n(f.begin() + offset(A.w_down), d * at->ffn, 0.0f);
    std::fill_n(f.begin() + offset(A.b_down), d, 0.0f);
    std::fill_n(f.begin() + offset(A.w_o), d * d, 0.0f);
    // The joint matrix holds d rows each for query, key and value, so the value rows start at 2 *
    // d * d = 128. The query and key rows stay random: with one position the softmax weight is 1
    // whatever the score.
    std::fill_n(f.begin() + offset(A.w_qkv) + 2 * d * d, d * d, 0.0f);
    for (std::size_t i = 0; i < d; ++i) {
        f[offset(A.w_o) + i * d + i] = 1.0f;
        f[offset(A.w_qkv) + (2 * d + i) * d + i] = 1.0f;
    }
    // Built with the same version and shape as the counting model, so the offsets found there
    // still apply.
    const auto model = pgtest::from_floats(1, d, 1, 1, f);
    const PlaygenModel& m = *model;
    const PlaygenLayer& L = m.layers[0];
    const Token t = make_token(7, 1, 2, TokenPhase::Play);
    std::vector<double> x(d), want(d);
    double ss = 0;
    for (std::size_t k = 0; k < d; ++k) {
        // The input is the sum of five embeddings: row 7 for the id, 1 for the suit, 2 for the
        // seat, 2 for the phase, and position 0.
        x[k] = double(m.tok_emb[7 * d + k]) + m.emb_suit[d + k] + m.emb_seat[2 * d + k] +
               m.emb_phase[2 * d + k] + m.pos_emb[k];
        ss += x[k] * x[k];
    }
    for (std::size_t k = 0; k < d; ++k)
        want[k] =
            x[k] + (x[k] / std::sqrt(ss / d + 1e-6) * L.ln1[k] + L.b_qkv[2 * d + k]) + L.b_o[k];
    nnref::on_each_path([&] {
        KvCache cache(m);
        const auto h = forward_token(m, cache, t, 0);
        for (std::size_t k = 0; k < d; ++k) EXPECT_NEAR(h[k], want[k], 1e-5) << k;
    });
}

// Heads of width 0 attend nothing: any count of them past the model's width
// runs as one more head would, without a buffer sized by the count.
TEST(PlaygenForward, MoreHeadsThanWidthAttendNothing) {
    const std::uint32_t d = 8;
    // The number of floats doesn't depend on the head count, so both models can share the same
    // weights.
    const std::vector<float> f = nnref::random_floats(pgtest::float_count(2, d, 1), 12, 0.5f);
    // Nine heads over width 8 give a head width of 8 / 9 = 0, the smallest count for which this
    // happens.
    const auto wide = pgtest::from_floats(2, d, 1, d + 1, f);
    const auto huge = pgtest::from_floats(2, d, 1, 0xFFFFFFFFu, f);
    nnref::on_each_path([&] {
        KvCache a(*wide), b(*huge);
        for (std::size_t p = 0; p < 4; ++p) {
            const Token t = make_token(static_cast<std::uint8_t>(p + 3), 1, 2, TokenPhase::Play);
            const auto x = forward_token(*wide, a, t, p);
            // The first result is copied out so that it stays comparable after the second model
            // has run.
            const std::vector<float> first(x.begin(), x.end());
            const auto y = forward_token(*huge, b, t, p);
            EXPECT_TRUE(std::equal(first.begin(), first.end(), y.begin())) << p;
        }
    });
}

TEST(PlaygenForward, BrokenInvariantsAreFatal) {
    auto model = pgtest::seeded_model(2, 8, 1, 2, 4);
    const PlaygenModel& m = *model;
    const Token ok = start_token();
    KvCache cache(m);
    EXPECT_THROW(forward_token(m, cache, ok, 1), Fatal); // not the cache's length
    // Each token has one field just past its limit: id 31 where 30 is the highest, suit 5, seat 5,
    // and phase 3 in the token written as hex.
    for (const Token bad :
         {make_token(31, 4, 4, TokenPhase::Prefix), make_token(1, 5, 4, TokenPhase::Prefix),
          make_token(1, 4, 5, TokenPhase::Prefix), Token{0x03040401u}})
        EXPECT_THROW(forward_token(m, cache, bad, 0), Fatal) << std::hex << bad;
    // A refused token must not lengthen the cache, or the position 0 used in the next loop would
    // no longer match.
    EXPECT_EQ(cache.length(), 0u);
    for (std::size_t p = 0; p < m.max_positions; ++p) forward_token(m, cache, ok, p);
    EXPECT_THROW(forward_token(m, cache, ok, m.max_positions), Fatal); // past the last position
    EXPECT_THROW(cache.truncate(m.max_positions + 1), Fatal);

    // A batch row stops at its capacity; a short token span is refused.
    KvCache empty(m);
    // The last argument caps each row at one position, so the first step fills the batch and the
    // second must be refused.
    BatchKvCache batch = BatchKvCache::from_prefix(m, empty, 2, 1);
    const std::vector<Token> tokens(2, ok);
    const std::vector<std::uint8_t> both(2, 1);
    forward_step(m, batch, tokens, both);
    EXPECT_THROW(forward_step(m, batch, tokens, both), Fatal);
    EXPECT_THROW(forward_step(m, batch, std::span(tokens).first(1), both), Fatal);
    // The cache was filled to the last position above, far more than the three positions asked for
    // here.
    EXPECT_THROW(BatchKvCache::from_prefix(m, cache, 2, 3), Fatal); // shorter than the prefix
    EXPECT_THROW(BatchKvCache::from_prefix(m, empty, 2, m.max_positions + 1), Fatal);
    // Row counts whose arrays cannot be sized, or would not fit in the
    // machine's memory, are an allocation failure before anything is allocated.
    EXPECT_THROW(BatchKvCache::from_prefix(m, empty, SIZE_MAX / 8), std::bad_alloc);
    // The row count comes from the machine's memory, so the total is too large on any machine as
    // long as a row takes more than 1000 bytes.
    EXPECT_THROW(BatchKvCache::from_prefix(m, empty, platform::physical_memory_bytes() / 1000),
                 std::bad_alloc);

    // A cache of another model, and the bid head of a model without one.
    auto other = pgtest::seeded_model(1, 12, 1, 2, 4);
    // This model is 12 wide and the other is 8, so its cache rows could not be read correctly.
    KvCache foreign(*other);
    EXPECT_THROW(forward_token(m, foreign, ok, 0), Fatal);
    // The buffers have the right width for this model, so the first refusal below is due to the
    // missing bid head and the second to a hidden state one float short.
    std::vector<float> h(12), scratch(12);
    EXPECT_THROW(bid_logits(*other, h, scratch), Fatal);
    EXPECT_THROW(card_logits(*other, std::span(h).first(11), scratch), Fatal);
}

} // namespace
