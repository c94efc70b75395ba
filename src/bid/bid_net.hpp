// The bid Q-network: an observation in, 43 values out (one per bid action),
// read from a headerless weight file whose architecture is inferred from the
// float count and a hidden width. Also the masked argmax every Q-network
// choice uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nn_kernels/dense.hpp"
#include "platform/file.hpp"

namespace duvrel::bid {

using platform::IoError;

struct QValueChoice {
    std::uint8_t best_action = 0;
    // (action, value) for every legal action, in visiting order.
    std::vector<std::pair<std::uint8_t, float>> q_values;
};

// Visits the set bits of `legal` below q.size() in ascending order, lists each
// with its value and keeps the first strictly greatest. When no value beats
// -infinity (all NaN or -inf) the first legal action is chosen; with no legal
// action at all, action 0.
QValueChoice masked_argmax(std::span<const float> q, std::uint64_t legal);

struct BidArchitecture {
    std::uint32_t obs_dim = 0;
    std::uint32_t hidden = 0;
    std::uint32_t layers = 0;
    bool dueling = false;
    bool operator==(const BidArchitecture&) const = default;
};

// The architecture a file of `floats` floats has with hidden width `hidden`:
// layers 2, 3, 4 with the dueling head tried before the plain one, input
// widths 1..500, a width in {108, 110, 113, 114} preferred, then the most
// layers, then dueling. No fit (hidden 0 or above nn::MAX_HIDDEN included):
// "cannot infer architecture: ...".
std::expected<BidArchitecture, IoError> infer_bid_architecture(std::size_t floats,
                                                               std::uint64_t hidden);

// The float count of the largest file any architecture of hidden width
// `hidden` has (4 layers, dueling, input width 500); 0 for a width that no
// file fits (0 or above nn::MAX_HIDDEN). No longer file is ever read.
std::size_t max_bid_file_floats(std::uint64_t hidden);

class BidNet {
  public:
    static constexpr std::size_t NUM_ACTIONS = 43;
    using QValues = std::array<float, NUM_ACTIONS>;

    // Copies the tensors out of a weight file's floats. Layers outside 2..4, a
    // zero width or a count other than the architecture's is invalid data.
    static std::expected<BidNet, IoError> from_floats(std::span<const float> floats,
                                                      std::uint32_t obs_dim,
                                                      std::uint32_t hidden,
                                                      std::uint32_t layers, bool dueling);
    // Reads the file whole (refused unread when its size fits no
    // architecture), infers the architecture, then from_floats.
    static std::expected<BidNet, IoError> load(const std::string& path, std::uint64_t hidden);
    // load with hidden 256, then 512, then 1024; when none fits, the error of
    // the 256 attempt.
    static std::expected<BidNet, IoError> load_auto(const std::string& path);

    // The Q-values of one observation. The first obs_dim() floats are read; a
    // shorter observation is completed with zeros.
    QValues forward(std::span<const float> obs);
    // forward, then masked_argmax over the 64-bit set of legal bid actions.
    QValueChoice decide(std::span<const float> obs, std::uint64_t legal);

    std::uint32_t obs_dim() const { return obs_dim_; }
    std::uint32_t hidden() const { return hidden_; }
    std::uint32_t layers() const { return layers_; }
    bool dueling() const { return dueling_; }
    BidArchitecture architecture() const { return {obs_dim_, hidden_, layers_, dueling_}; }

  private:
    BidNet() = default;

    nn::HiddenStack stack_;
    nn::QHead<NUM_ACTIONS> head_;
    std::uint32_t obs_dim_ = 0;
    std::uint32_t hidden_ = 0;
    std::uint32_t layers_ = 0;
    bool dueling_ = false;
};

} // namespace duvrel::bid
