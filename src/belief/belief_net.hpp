// The card-location network: from one observer's view of a deal it gives,
// for every card, logits over the seats that may hold it (3 classes: left,
// partner, right; or 4: the observer, left, partner, right). Two hidden
// layers; the input width and the class count are inferred from the weight
// file's float count and a hidden width. Also the turn of those logits into
// per-seat card probabilities.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "belief/card_beliefs.hpp"
#include "engine/game.hpp"
#include "nn_kernels/dense.hpp"
#include "platform/file.hpp"

namespace duvrel::belief {

using platform::IoError;

struct BeliefArchitecture {
    std::uint32_t obs_dim = 0;
    std::uint32_t hidden = 0;
    std::uint32_t num_classes = 0;
    bool operator==(const BeliefArchitecture&) const = default;
};

// The widest input a belief weight file may have: ten times the widest
// belief observation, so that the largest file, and so every read, is
// bounded.
inline constexpr std::size_t MAX_BELIEF_OBS_DIM = 4096;

// The class count and input width a file of `floats` floats has with hidden
// width `hidden` (input widths 1..MAX_BELIEF_OBS_DIM): K = 3 tried before
// K = 4; the first fit whose width is 108, 304, 330 or 380, else the first
// fit. No fit (hidden 0 or above nn::MAX_HIDDEN included): "cannot infer
// obs_dim: ...".
std::expected<BeliefArchitecture, IoError> infer_belief_architecture(std::size_t floats,
                                                                     std::uint64_t hidden);

// The float count of the largest file any architecture of hidden width
// `hidden` has (4 classes, input width MAX_BELIEF_OBS_DIM); 0 for a width
// that no file fits. No longer file is ever read.
std::size_t max_belief_file_floats(std::uint64_t hidden);

class BeliefNet {
  public:
    static constexpr std::size_t NUM_CARDS = 32;
    static constexpr std::size_t LOGITS = 128; // room for 32 cards x 4 classes
    using Logits = std::array<float, LOGITS>;

    // Copies the tensors out of a weight file's floats. A class count other
    // than 3 or 4, a zero width or a count other than the layout's is
    // invalid data.
    static std::expected<BeliefNet, IoError> from_floats(std::span<const float> floats,
                                                         std::uint32_t obs_dim,
                                                         std::uint32_t hidden,
                                                         std::uint32_t num_classes);
    // Reads the file whole (refused unread when its size fits no
    // architecture), infers the architecture, then from_floats.
    static std::expected<BeliefNet, IoError> load(const std::string& path, std::uint64_t hidden);

    // Entries 0 .. 32K - 1 are the logits (card-major: card * K + class), the
    // rest 0. The first obs_dim() floats of `obs` are read; a shorter
    // observation is completed with zeros, so a caller whose layout is
    // narrower than the network is never read past.
    Logits forward(std::span<const float> obs);

    std::uint32_t obs_dim() const { return obs_dim_; }
    std::uint32_t hidden() const { return hidden_; }
    std::uint32_t num_classes() const { return num_classes_; }
    std::uint32_t output_dim() const { return out_dim_; }
    BeliefArchitecture architecture() const { return {obs_dim_, hidden_, num_classes_}; }

  private:
    BeliefNet() = default;

    nn::HiddenStack stack_;
    nn::Linear out_;
    std::uint32_t obs_dim_ = 0;
    std::uint32_t hidden_ = 0;
    std::uint32_t num_classes_ = 0;
    std::uint32_t out_dim_ = 0;
};

// Per-seat probabilities of the cards the observer does not know (not on
// the table, not played, not in its hand) from the network's logits: a
// softmax over the classes after subtracting their maximum; with K = 4 the
// observer's share is dropped and the three others renormalised. Known cards
// are 0 in all four rows, and so is a card whose softmax is not finite (a NaN
// or +infinite logit, or all of them -infinite: a corrupt network), so that
// callers fall back to dealing it uniformly.
// `logits` holds at least 32K floats; K other than 3 or 4, or an observer
// above 3, is a fatal error.
CardWeights card_weights_from_logits(std::span<const float> logits, std::uint32_t num_classes,
                                     const engine::GameState& state, engine::Seat observer);

} // namespace duvrel::belief
