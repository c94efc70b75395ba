/*
 * Cuts a weight file's flat floats into layers and runs an observation through the hidden ones.
 * The reader only moves forward, so the order of the take calls is the storage order, and swapping
 * two of them would load the wrong tensors without an error when the sizes agree.
 * HiddenStack::read sizes the input and scratch buffers once; forward then reuses them, so one
 * stack must not run on two threads at the same time.
 */
#include "nn_kernels/dense.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::nn {

std::vector<float> FloatReader::take(std::size_t n) {
    // Comparing with what is left, not pos_ + n with the size, keeps a huge n from wrapping round;
    // pos_ never exceeds the size.
    if (n > floats_.size() - pos_)
        fatal(fmt::format("weight floats: {} taken at {} of {}", n, pos_, floats_.size()));
    const auto first = floats_.begin() + static_cast<std::ptrdiff_t>(pos_);
    pos_ += n;
    return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(n));
}

float FloatReader::take_one() {
    if (pos_ == floats_.size())
        fatal(fmt::format("weight floats: 1 taken at {} of {}", pos_, floats_.size()));
    return floats_[pos_++];
}

std::span<const float> PaddedInput::operator()(std::span<const float> obs) {
    const std::size_t width = padded_.size();
    if (obs.size() >= width) return obs.first(width);
    std::ranges::copy(obs, padded_.begin());
    // The buffer still holds the previous observation, so the rest must be cleared on each call.
    std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(obs.size()), padded_.end(), 0.0f);
    return padded_;
}

Linear Linear::read(FloatReader& r, std::size_t in, std::size_t out) {
    // A wrapped product could look like a small, valid count to take, so overflow is caught first.
    const auto n = checked_mul(out, in);
    if (!n) fatal(fmt::format("weight floats: {} x {} overflows", out, in));
    Linear l;
    l.weights = r.take(*n);
    l.bias = r.take(out);
    l.in = in;
    l.out = out;
    return l;
}

HiddenStack HiddenStack::read(FloatReader& r, std::size_t in, std::size_t hidden,
                              std::size_t layers) {
    HiddenStack s;
    std::vector<Layer> read_layers;
    for (std::size_t k = 0; k < layers; ++k) {
        Layer layer;
        layer.linear = Linear::read(r, k == 0 ? in : hidden, hidden);
        layer.gamma = r.take(hidden);
        layer.beta = r.take(hidden);
        read_layers.push_back(std::move(layer));
    }
    s.layers_ = std::make_shared<const std::vector<Layer>>(std::move(read_layers));
    s.input_ = PaddedInput(in);
    s.scratch_a_.assign(hidden, 0.0f);
    s.scratch_b_.assign(hidden, 0.0f);
    s.hidden_ = hidden;
    return s;
}

std::span<const float> HiddenStack::forward(std::span<const float> obs, bool residual) {
    if (!layers_) fatal("a hidden stack used before its layers were read");
    const std::size_t h = hidden_;
    std::span<const float> x = input_(obs);
    const std::span<float> bufs[2] = {scratch_a_, scratch_b_};
    const std::vector<Layer>& layers = *layers_;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const Layer& layer = layers[k];
        // The buffers alternate because a layer cannot overwrite the input it is still reading:
        // layer 0 writes a, layer 1 reads a and writes b, layer 2 writes a again.
        const std::span<float> y = bufs[k & 1];
        layer.linear.forward(x, y);
        layer_norm(y, layer.gamma, layer.beta, h);
        // Layer 0 is left out because its input has the observation's width, not h.
        if (residual && k > 0)
            for (std::size_t i = 0; i < h; ++i) y[i] = x[i] + y[i];
        relu(y);
        x = y;
    }
    return x;
}

} // namespace duvrel::nn
