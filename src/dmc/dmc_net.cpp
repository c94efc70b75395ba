#include "dmc/dmc_net.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "nn_kernels/nn_kernels.hpp"
#include "nn_kernels/weight_file.hpp"
#include "platform/fatal.hpp"

namespace duvrel::dmc {

using nn::checked_add;
using nn::checked_mul;

namespace {

constexpr std::size_t C = DmcNet::NUM_CARDS;

bool preferred(std::size_t d) { return d == 372 || d == 415 || d == 444; }

// The three hidden layers except layer 1's weight matrix, plus the head:
// H x (2H + 9) + 32 x H + 32, and H + 1 more for the dueling head.
std::optional<std::size_t> fixed_floats(std::size_t h, bool dueling) {
    const std::size_t rows = dueling ? C + 1 : C;
    const auto base = checked_mul(checked_add(checked_mul(std::size_t{2}, h), 9), h);
    return checked_add(base, checked_add(checked_mul(rows, h), rows));
}

std::optional<std::size_t> total_floats(std::size_t d, std::size_t h, bool dueling) {
    return checked_add(checked_mul(d, h), fixed_floats(h, dueling));
}

// The input width of one head's layout, when it fits.
std::optional<std::size_t> fit(std::size_t floats, std::size_t h, bool dueling) {
    const auto fixed = fixed_floats(h, dueling);
    if (!fixed || floats <= *fixed || (floats - *fixed) % h != 0) return std::nullopt;
    const std::size_t d = (floats - *fixed) / h;
    if (d > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return d;
}

} // namespace

std::expected<DmcArchitecture, IoError> infer_dmc_architecture(std::size_t floats,
                                                               std::uint64_t hidden) {
    std::optional<std::size_t> dp, dd;
    if (hidden != 0 && hidden <= std::numeric_limits<std::uint32_t>::max()) {
        dp = fit(floats, static_cast<std::size_t>(hidden), false);
        dd = fit(floats, static_cast<std::size_t>(hidden), true);
    }
    const auto h = static_cast<std::uint32_t>(hidden);
    auto plain = [&] { return DmcArchitecture{static_cast<std::uint32_t>(*dp), h, false}; };
    auto dueling = [&] { return DmcArchitecture{static_cast<std::uint32_t>(*dd), h, true}; };
    if (dp && dd) {
        if (preferred(*dp)) return plain();
        if (preferred(*dd)) return dueling();
        return plain();
    }
    if (dp) return plain();
    if (dd) return dueling();
    return std::unexpected(IoError::invalid_data(fmt::format(
        "cannot infer obs_dim: {} floats, hidden={} (neither standard nor dueling layout fits)",
        floats, hidden)));
}

std::expected<DmcNet, IoError> DmcNet::from_floats(std::span<const float> floats,
                                                   std::uint32_t hidden, std::uint32_t obs_dim,
                                                   bool dueling) {
    const auto expected = total_floats(obs_dim, hidden, dueling);
    if (obs_dim == 0 || hidden == 0 || !expected)
        return std::unexpected(IoError::invalid_data(
            fmt::format("unsupported architecture: obs_dim={}, hidden={}, dueling={}", obs_dim,
                        hidden, dueling)));
    if (floats.size() != *expected)
        return std::unexpected(IoError::invalid_data(
            fmt::format("weight file has {} floats, expected {} for hidden={}, dueling={}",
                        floats.size(), *expected, hidden, dueling)));

    const std::size_t h = hidden;
    std::size_t pos = 0;
    auto take = [&](std::size_t n) {
        std::vector<float> v(floats.begin() + static_cast<std::ptrdiff_t>(pos),
                             floats.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return v;
    };
    DmcNet net;
    for (std::size_t k = 0; k < 3; ++k) {
        net.weights_[k] = take(h * (k == 0 ? std::size_t{obs_dim} : h));
        net.biases_[k] = take(h);
        net.gammas_[k] = take(h);
        net.betas_[k] = take(h);
    }
    if (dueling) {
        net.value_w_ = take(h);
        net.value_b_ = floats[pos++];
        net.adv_w_ = take(C * h);
        net.adv_b_ = take(C);
    } else {
        net.out_w_ = take(C * h);
        net.out_b_ = take(C);
    }
    net.scratch_a_.assign(h, 0.0f);
    net.scratch_b_.assign(h, 0.0f);
    net.padded_.assign(obs_dim, 0.0f);
    net.obs_dim_ = obs_dim;
    net.hidden_ = hidden;
    net.dueling_ = dueling;
    return net;
}

std::expected<DmcNet, IoError> DmcNet::load(const std::string& path, std::uint64_t hidden) {
    auto floats = nn::read_weight_file(path);
    if (!floats) return std::unexpected(std::move(floats.error()));
    auto arch = infer_dmc_architecture(floats->size(), hidden);
    if (!arch) return std::unexpected(std::move(arch.error()));
    return from_floats(*floats, arch->hidden, arch->obs_dim, arch->dueling);
}

std::span<const float> DmcNet::input(std::span<const float> obs) {
    if (obs.size() >= obs_dim_) return obs.first(obs_dim_);
    std::ranges::copy(obs, padded_.begin());
    std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(obs.size()), padded_.end(), 0.0f);
    return padded_;
}

DmcNet::QValues DmcNet::forward(std::span<const float> obs) {
    const std::size_t h = hidden_;
    const std::span<float> a = scratch_a_, b = scratch_b_;

    nn::matvec(weights_[0], biases_[0], input(obs), a, obs_dim_, h);
    nn::layer_norm(a, gammas_[0], betas_[0], h);
    nn::relu(a);

    nn::matvec(weights_[1], biases_[1], a, b, h, h);
    nn::layer_norm(b, gammas_[1], betas_[1], h);
    if (residual)
        for (std::size_t k = 0; k < h; ++k) b[k] = a[k] + b[k];
    nn::relu(b);

    nn::matvec(weights_[2], biases_[2], b, a, h, h);
    nn::layer_norm(a, gammas_[2], betas_[2], h);
    if (residual)
        for (std::size_t k = 0; k < h; ++k) a[k] = b[k] + a[k];
    nn::relu(a);

    QValues q;
    if (!dueling_) {
        nn::matvec(out_w_, out_b_, a, q, h, C);
        return q;
    }
    const float v = value_b_ + nn::dot(value_w_, a, h);
    QValues adv;
    nn::matvec(adv_w_, adv_b_, a, adv, h, C);
    float s = 0.0f;
    for (const float x : adv) s = s + x;
    const float mean = s * 0.03125f;
    for (std::size_t c = 0; c < C; ++c) q[c] = (adv[c] + v) - mean;
    return q;
}

QValueChoice DmcNet::decide(std::span<const float> obs, CardMask legal) {
    const QValues q = forward(obs);
    return bid::masked_argmax(q, legal);
}

QValueChoice decide_canonical(DmcNet& net, std::span<const float> obs, CardMask legal,
                              std::uint32_t perm) {
    std::uint8_t suits[4];
    unsigned seen = 0;
    for (int k = 0; k < 4; ++k) {
        suits[k] = static_cast<std::uint8_t>(perm >> (8 * k));
        if (suits[k] < 4) seen |= 1u << suits[k];
    }
    if (seen != 0xF) fatal(fmt::format("not a suit permutation: {:#010x}", perm));

    CardMask canonical = 0;
    for (int k = 0; k < 4; ++k)
        canonical |= CardMask{engine::suit_byte(legal, suits[k])} << (8 * k);
    const DmcNet::QValues q = net.forward(obs);
    QValueChoice c = bid::masked_argmax(q, canonical);
    auto real = [&](std::uint8_t card) {
        return static_cast<std::uint8_t>(8 * suits[card >> 3] + (card & 7));
    };
    c.best_action = real(c.best_action);
    for (auto& [card, value] : c.q_values) card = real(card);
    return c;
}

} // namespace duvrel::dmc
