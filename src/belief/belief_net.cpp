/*
 * Turns a flat array of weights into a belief network, runs it, and converts its logits into card
 * weights for each seat. load passes the size bound, the architecture inference and build to
 * nn::load_network, and from_floats makes the final count check before it reads the tensors. The
 * bound, the inference and that check share one size formula, so they agree on which counts are
 * valid. card_weights_from_logits keeps no state: it takes logits from forward, masks the cards
 * known in the game state and normalises the others.
 */
#include "belief/belief_net.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "belief/belief_obs.hpp"
#include "nn_kernels/weight_file.hpp"
#include "platform/fatal.hpp"

namespace duvrel::belief {

using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;
using nn::checked_add;
using nn::checked_mul;

namespace {

constexpr std::size_t C = BeliefNet::NUM_CARDS;

// Everything but layer 1's weight matrix: H x (H + 6) + (32H + 32) x K.
std::optional<std::size_t> fixed_floats(std::size_t h, std::size_t k) {
    // Overflow in a checked step gives an empty optional that carries through to the result. For h
    // = 256 and k = 4, inner is 256 x 262 = 67072 and head is 8224 x 4 = 32896.
    const auto inner = checked_mul(checked_add(h, 6), h);
    const auto head = checked_mul(checked_add(checked_mul(C, h), C), k);
    return checked_add(inner, head);
}

std::optional<std::size_t> total_floats(std::size_t d, std::size_t h, std::size_t k) {
    return checked_add(checked_mul(d, h), fixed_floats(h, k));
}

// The input width of the K-class layout, when it fits.
std::optional<std::size_t> fit(std::size_t floats, std::size_t h, std::size_t k) {
    const auto fixed = fixed_floats(h, k);
    // The <= test comes before the subtraction, which would wrap for a smaller count, and it also
    // rules out a width of 0. h must not be 0, which the caller checks. With h = 256 and k = 3 the
    // fixed part is 91744, so 119392 floats leave 27648, or a width of 108.
    if (!fixed || floats <= *fixed || (floats - *fixed) % h != 0) return std::nullopt;
    const std::size_t d = (floats - *fixed) / h;
    if (d > MAX_BELIEF_OBS_DIM) return std::nullopt;
    return d;
}

std::expected<BeliefNet, IoError> build(std::span<const float> floats,
                                        const BeliefArchitecture& a) {
    return BeliefNet::from_floats(floats, a.obs_dim, a.hidden, a.num_classes);
}

} // namespace

std::size_t max_belief_file_floats(std::uint64_t hidden) {
    if (hidden == 0 || hidden > nn::MAX_HIDDEN) return 0;
    return total_floats(MAX_BELIEF_OBS_DIM, static_cast<std::size_t>(hidden), 4).value_or(0);
}

std::expected<BeliefArchitecture, IoError> infer_belief_architecture(std::size_t floats,
                                                                     std::uint64_t hidden) {
    std::optional<BeliefArchitecture> first;
    if (hidden != 0 && hidden <= nn::MAX_HIDDEN) {
        const auto h = static_cast<std::size_t>(hidden);
        // Both class counts can fit one file when h divides 32. With h = 32, a 4-class file of
        // width 304 has 15168 floats, which also fits 3 classes at width 337. Since 337 is no
        // known layout it is only remembered, and the next pass returns 304 with 4 classes.
        for (const std::uint32_t k : {3u, 4u}) {
            const auto d = fit(floats, h, k);
            if (!d) continue;
            const BeliefArchitecture a{static_cast<std::uint32_t>(*d),
                                       static_cast<std::uint32_t>(h), k};
            if (is_belief_obs_width(*d)) return a;
            if (!first) first = a;
        }
    }
    if (first) return *first;
    return std::unexpected(IoError::invalid_data(fmt::format(
        "cannot infer obs_dim: {} floats, hidden={} (expected layout doesn't fit)", floats,
        hidden)));
}

std::expected<BeliefNet, IoError> BeliefNet::from_floats(std::span<const float> floats,
                                                         std::uint32_t obs_dim,
                                                         std::uint32_t hidden,
                                                         std::uint32_t num_classes) {
    const auto expected = total_floats(obs_dim, hidden, num_classes);
    // An overflowing size is refused here too, so *expected below holds a value.
    if (obs_dim == 0 || hidden == 0 || (num_classes != 3 && num_classes != 4) || !expected)
        return std::unexpected(IoError::invalid_data(
            fmt::format("unsupported architecture: obs_dim={}, hidden={}, num_classes={}",
                        obs_dim, hidden, num_classes)));
    if (floats.size() != *expected)
        return std::unexpected(IoError::invalid_data(fmt::format(
            "weight file has {} floats, expected {} for obs_dim={}, hidden={}, num_classes={}",
            floats.size(), *expected, obs_dim, hidden, num_classes)));

    const std::size_t outs = C * num_classes;
    nn::FloatReader r(floats);
    BeliefNet net;
    // The reads consume the floats in file order, so the hidden stack must be read before the
    // output layer.
    net.stack_ = nn::HiddenStack::read(r, obs_dim, hidden, 2);
    net.out_ = nn::Linear::read(r, hidden, outs);
    net.obs_dim_ = obs_dim;
    net.hidden_ = hidden;
    net.num_classes_ = num_classes;
    net.out_dim_ = static_cast<std::uint32_t>(outs);
    return net;
}

std::expected<BeliefNet, IoError> BeliefNet::load(const std::string& path, std::uint64_t hidden) {
    return nn::load_network(path, hidden, max_belief_file_floats(hidden),
                            infer_belief_architecture, build);
}

BeliefNet::Logits BeliefNet::forward(std::span<const float> obs) {
    Logits out{};
    out_.forward(stack_.forward(obs), std::span<float>(out).first(out_dim_));
    return out;
}

CardWeights card_weights_from_logits(std::span<const float> logits, std::uint32_t num_classes,
                                     const GameState& state, Seat observer) {
    // These checks come before any indexing: e below has four slots, and observer selects a hand
    // and a row of w.
    if (num_classes != 3 && num_classes != 4)
        fatal(fmt::format("belief logits with {} classes (3 or 4 expected)", num_classes));
    if (observer > 3) fatal(fmt::format("belief weights for observer {}", observer));
    const std::size_t k = num_classes;
    if (logits.size() < C * k)
        fatal(fmt::format("belief logits hold {} floats, {} needed", logits.size(), C * k));

    // Cards on the table are added separately, and the c < 32 test keeps an empty slot from being
    // turned into a bit.
    CardMask known = state.played | state.hands[observer];
    for (const Card c : state.current_trick)
        if (c < 32) known |= engine::bit(c);

    // The network's classes are relative to the observer, while the rows of w are absolute seats.
    const Seat left = engine::next_seat(observer), partner = engine::partner(observer),
               right = engine::prev_seat(observer);
    CardWeights w{};
    for (std::size_t c = 0; c < C; ++c) {
        if (known >> c & 1) continue;
        const float* l = logits.data() + k * c;
        // With the maximum subtracted, the largest term is exp(0) = 1, so finite logits give a sum
        // from 1 to k. Logits of 1000, 1000 and 998 would overflow exp without it.
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < k; ++j) m = std::max(m, l[j]);
        float e[4];
        float s = 0.0f;
        for (std::size_t j = 0; j < k; ++j) {
            e[j] = std::exp(l[j] - m);
            s = s + e[j];
        }
        // A NaN or +inf logit (or all of them -inf) makes every share NaN:
        // the card keeps its zeros.
        if (!std::isfinite(s)) continue;
        if (k == 3) {
            w[left][c] = e[0] / s;
            w[partner][c] = e[1] / s;
            w[right][c] = e[2] / s;
            continue;
        }
        w[observer][c] = 0.0f;
        w[left][c] = e[1] / s;
        w[partner][c] = e[2] / s;
        w[right][c] = e[3] / s;
        // Shares of 0.5 for the observer and 0.25, 0.125, 0.125 for the others give t = 0.5 and
        // become 0.5, 0.25, 0.25. If the other three underflow to 0, t is 0 and the card keeps
        // zeros instead of being divided by zero.
        const float t = ((w[0][c] + w[1][c]) + w[2][c]) + w[3][c];
        if (t > 0.0f)
            for (auto& row : w) row[c] = row[c] / t;
    }
    return w;
}

} // namespace duvrel::belief
