// The card-play Q-network: three hidden layers, 32 values out (one per card),
// read from a headerless weight file whose head and input width are inferred
// from the float count and a hidden width. An optional residual connection
// adds each of layers 2 and 3's input to its normalised output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "bid/bid_net.hpp"
#include "engine/types.hpp"
#include "nn_kernels/dense.hpp"
#include "platform/file.hpp"

namespace duvrel::dmc {

using bid::QValueChoice;
using engine::CardMask;
using platform::IoError;

struct DmcArchitecture {
    std::uint32_t obs_dim = 0;
    std::uint32_t hidden = 0;
    bool dueling = false;
    bool operator==(const DmcArchitecture&) const = default;
};

// The widest input a DMC weight file may have: ten times the widest play
// observation, so that the largest file, and so every read, is bounded.
inline constexpr std::size_t MAX_DMC_OBS_DIM = 4096;

// The head and input width a file of `floats` floats has with hidden width
// `hidden` (input widths 1..MAX_DMC_OBS_DIM); when both heads fit, plain
// with a width of 372, 415 or 444, else dueling with such a width, else
// plain. No fit (hidden 0 or above nn::MAX_HIDDEN included): "cannot infer
// obs_dim: ...".
std::expected<DmcArchitecture, IoError> infer_dmc_architecture(std::size_t floats,
                                                               std::uint64_t hidden);

// The float count of the largest file any architecture of hidden width
// `hidden` has (dueling, input width MAX_DMC_OBS_DIM); 0 for a width that no
// file fits. No longer file is ever read.
std::size_t max_dmc_file_floats(std::uint64_t hidden);

class DmcNet {
  public:
    static constexpr std::size_t NUM_CARDS = 32;
    using QValues = std::array<float, NUM_CARDS>;

    // Copies the tensors out of a weight file's floats; residual is off. A
    // zero width or a count other than the architecture's is invalid data.
    static std::expected<DmcNet, IoError> from_floats(std::span<const float> floats,
                                                      std::uint32_t hidden,
                                                      std::uint32_t obs_dim, bool dueling);
    // Reads the file whole (refused unread when its size fits no
    // architecture), infers the architecture, then from_floats.
    static std::expected<DmcNet, IoError> load(const std::string& path, std::uint64_t hidden);

    // The Q-values of one observation. The first obs_dim() floats are read; a
    // shorter observation is completed with zeros.
    QValues forward(std::span<const float> obs);
    // forward, then the masked argmax over the legal cards.
    QValueChoice decide(std::span<const float> obs, CardMask legal);

    std::uint32_t obs_dim() const { return obs_dim_; }
    std::uint32_t hidden() const { return hidden_; }
    bool dueling() const { return dueling_; }
    DmcArchitecture architecture() const { return {obs_dim_, hidden_, dueling_}; }

    // Set by the owner after loading (on for the canonical 411-wide networks).
    bool residual = false;

  private:
    DmcNet() = default;

    nn::HiddenStack stack_;
    nn::QHead<NUM_CARDS> head_;
    std::uint32_t obs_dim_ = 0;
    std::uint32_t hidden_ = 0;
    bool dueling_ = false;
};

} // namespace duvrel::dmc
