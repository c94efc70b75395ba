// Playgen models for the tests, built in memory: seeded weights, or
// bias-only models whose logits are their head biases at every step.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/rng.hpp"
#include "playgen/model.hpp"

namespace pgtest {

using duvrel::playgen::ModelFormat;
using duvrel::playgen::PlaygenModel;

inline const ModelFormat& format(int version) {
    return duvrel::playgen::MODEL_FORMATS.at(version - 1);
}

inline std::size_t float_count(int version, std::uint32_t d, std::uint32_t layers) {
    return static_cast<std::size_t>(
        *duvrel::playgen::model_float_count(format(version), d, layers));
}

// The bytes of a model file: the version's magic, D, L, H, then the floats.
inline std::vector<std::uint8_t> model_bytes(int version, std::uint32_t d, std::uint32_t layers,
                                             std::uint32_t heads,
                                             const std::vector<float>& floats) {
    std::vector<std::uint8_t> b(20 + 4 * floats.size());
    std::memcpy(b.data(), format(version).magic.data(), 8);
    std::memcpy(b.data() + 8, &d, 4);
    std::memcpy(b.data() + 12, &layers, 4);
    std::memcpy(b.data() + 16, &heads, 4);
    if (!floats.empty()) std::memcpy(b.data() + 20, floats.data(), 4 * floats.size());
    return b;
}

inline std::shared_ptr<const PlaygenModel> from_floats(int version, std::uint32_t d,
                                                       std::uint32_t layers, std::uint32_t heads,
                                                       const std::vector<float>& floats) {
    auto m = PlaygenModel::from_bytes(model_bytes(version, d, layers, heads, floats));
    if (!m) ADD_FAILURE() << m.error().message;
    return m ? std::make_shared<const PlaygenModel>(std::move(*m)) : nullptr;
}

// Uniform weights in [-scale, scale) from a seeded generator.
inline std::shared_ptr<const PlaygenModel> seeded_model(int version, std::uint32_t d,
                                                        std::uint32_t layers, std::uint32_t heads,
                                                        std::uint64_t seed, float scale = 0.25f) {
    auto rng = duvrel::platform::Rng::from_seed(seed);
    std::vector<float> f(float_count(version, d, layers));
    for (float& x : f) x = (duvrel::platform::uniform_float(rng) * 2.0f - 1.0f) * scale;
    return from_floats(version, d, layers, heads, f);
}

// Every tensor zero but the head biases: the logits are the biases.
inline std::shared_ptr<const PlaygenModel>
bias_only_model(int version, std::uint32_t d, std::uint32_t layers, std::uint32_t heads,
                const std::array<float, 32>& card_b, const std::array<float, 43>& bid_b = {}) {
    std::vector<float> f(float_count(version, d, layers), 0.0f);
    const bool bid = format(version).has_bid_head;
    const std::size_t card_at = f.size() - 32 - (bid ? 43 * d + 43 : 0);
    std::copy(card_b.begin(), card_b.end(), f.begin() + card_at);
    if (bid) std::copy(bid_b.begin(), bid_b.end(), f.end() - 43);
    return from_floats(version, d, layers, heads, f);
}

} // namespace pgtest
