// The layers the networks are assembled from: tensors taken in order off a
// weight file's floats, a linear layer, the hidden stack (matrix-vector
// product, layer normalisation, rectifier; layer after layer of one width)
// with its scratch vectors and zero-padded input, and the Q-value head.
// A forward pass allocates nothing: every buffer is sized at load time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nn_kernels/nn_kernels.hpp"
#include "nn_kernels/weight_file.hpp"

namespace duvrel::nn {

// Consecutive tensors of a weight file's floats. Loaders check the total
// count against their architecture first; taking more than is left is a
// fatal error.
class FloatReader {
  public:
    explicit FloatReader(std::span<const float> floats) : floats_(floats) {}
    std::vector<float> take(std::size_t n);
    float take_one();
    std::size_t position() const { return pos_; }

  private:
    std::span<const float> floats_;
    std::size_t pos_ = 0;
};

// An observation exactly width() floats wide: the first width() floats of a
// longer one, or a shorter one completed with zeros in a buffer kept for it.
class PaddedInput {
  public:
    PaddedInput() = default;
    explicit PaddedInput(std::size_t width) : padded_(width, 0.0f) {}
    std::span<const float> operator()(std::span<const float> obs);
    std::size_t width() const { return padded_.size(); }

  private:
    std::vector<float> padded_;
};

// y = W x + b: `out` rows of `in` weights, stored as the weights then the bias.
struct Linear {
    std::vector<float> weights, bias;
    std::size_t in = 0, out = 0;

    static Linear read(FloatReader& r, std::size_t in, std::size_t out);
    void forward(std::span<const float> x, std::span<float> y) const {
        matvec(weights, bias, x, y, in, out);
    }
};

// Hidden layers of one width: each is layer_norm(W x + b) then the
// rectifier, stored as weights, bias, gamma, beta. The first layer reads the
// observation, completed or cut to its input width. The layers are never
// changed once read, so copies of a stack share them and own only their
// scratch vectors: a copy costs a few kilobytes, not the weights, and copies
// used on different threads read the same weights from the cache.
class HiddenStack {
  public:
    HiddenStack() = default;
    // `layers` layers (at least one), the first `in` floats wide.
    static HiddenStack read(FloatReader& r, std::size_t in, std::size_t hidden,
                            std::size_t layers);

    // The last layer's output, valid until the next call. With `residual`,
    // every layer but the first adds its input to its normalised output
    // before the rectifier.
    std::span<const float> forward(std::span<const float> obs, bool residual = false);

    std::size_t hidden() const { return hidden_; }

  private:
    struct Layer {
        Linear linear;
        std::vector<float> gamma, beta;
    };
    std::shared_ptr<const std::vector<Layer>> layers_;
    PaddedInput input_;
    std::vector<float> scratch_a_, scratch_b_;
    std::size_t hidden_ = 0;
};

// The head of a Q-network with N actions. Plain: q = W x + b. Dueling: a
// value v = vb + dot(vw, x) and advantages adv = A x + ab, stored as vw, vb,
// A, ab; q[i] = (adv[i] + v) - mean, the mean being the advantages summed in
// action order, divided by N.
template <std::size_t N> class QHead {
  public:
    using Values = std::array<float, N>;

    // The floats of the head over `hidden` inputs: N x H + N, and H + 1 more
    // for the dueling head; no value on overflow.
    static std::optional<std::size_t> floats(std::size_t hidden, bool dueling) {
        const std::size_t rows = dueling ? N + 1 : N;
        return checked_add(checked_mul(rows, hidden), rows);
    }

    static QHead read(FloatReader& r, std::size_t hidden, bool dueling) {
        QHead head;
        head.dueling_ = dueling;
        if (dueling) {
            head.value_w_ = r.take(hidden);
            head.value_b_ = r.take_one();
        }
        head.out_ = Linear::read(r, hidden, N);
        return head;
    }

    Values forward(std::span<const float> x) const {
        Values q;
        if (!dueling_) {
            out_.forward(x, q);
            return q;
        }
        const float v = value_b_ + dot(value_w_, x, out_.in);
        Values adv;
        out_.forward(x, adv);
        float s = 0.0f;
        for (const float a : adv) s = s + a;
        const float mean = s / static_cast<float>(N);
        for (std::size_t i = 0; i < N; ++i) q[i] = (adv[i] + v) - mean;
        return q;
    }

  private:
    Linear out_; // the plain head's output layer, or the advantages
    std::vector<float> value_w_;
    float value_b_ = 0.0f;
    bool dueling_ = false;
};

} // namespace duvrel::nn
