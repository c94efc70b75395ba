/*
 * Turns a bare array of floats into a card-play value network and runs it. load hands
 * nn::load_network a size limit, the architecture inference and the builder, which ends in
 * from_floats. The limit, the inference and the final count check share the formula in
 * fixed_floats and total_floats, so that formula must change together with the tensors from_floats
 * reads.
 */
#include "dmc/dmc_net.hpp"

#include <optional>

#include <fmt/format.h>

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
    // The checked helpers take and return optionals, so an overflow in an inner step carries
    // through to the result. With H = 256 the plain layout gives 256 x 521 + 8224 = 141600.
    const auto base = checked_mul(checked_add(checked_mul(std::size_t{2}, h), 9), h);
    return checked_add(base, nn::QHead<C>::floats(h, dueling));
}

std::optional<std::size_t> total_floats(std::size_t d, std::size_t h, bool dueling) {
    return checked_add(checked_mul(d, h), fixed_floats(h, dueling));
}

// The input width of one head's layout, when it fits.
std::optional<std::size_t> fit(std::size_t floats, std::size_t h, bool dueling) {
    const auto fixed = fixed_floats(h, dueling);
    // The first comparison keeps the subtraction from wrapping and rules out width 0; the caller
    // has excluded h = 0 for the remainder. With H = 256, 247840 floats leave 106240, which is 256
    // x 415.
    if (!fixed || floats <= *fixed || (floats - *fixed) % h != 0) return std::nullopt;
    const std::size_t d = (floats - *fixed) / h;
    if (d > MAX_DMC_OBS_DIM) return std::nullopt;
    return d;
}

std::expected<DmcNet, IoError> build(std::span<const float> floats, const DmcArchitecture& a) {
    return DmcNet::from_floats(floats, a.hidden, a.obs_dim, a.dueling);
}

} // namespace

std::size_t max_dmc_file_floats(std::uint64_t hidden) {
    if (hidden == 0 || hidden > nn::MAX_HIDDEN) return 0;
    return total_floats(MAX_DMC_OBS_DIM, static_cast<std::size_t>(hidden), true).value_or(0);
}

std::expected<DmcArchitecture, IoError> infer_dmc_architecture(std::size_t floats,
                                                               std::uint64_t hidden) {
    std::optional<std::size_t> dp, dd;
    if (hidden != 0 && hidden <= nn::MAX_HIDDEN) {
        dp = fit(floats, static_cast<std::size_t>(hidden), false);
        dd = fit(floats, static_cast<std::size_t>(hidden), true);
    }
    // Both lambdas dereference their fit, so they may run only after it is known to exist.
    const auto h = static_cast<std::uint32_t>(hidden);
    auto plain = [&] { return DmcArchitecture{static_cast<std::uint32_t>(*dp), h, false}; };
    auto dueling = [&] { return DmcArchitecture{static_cast<std::uint32_t>(*dd), h, true}; };
    // The dueling head has H + 1 more floats, so both layouts can fit only when H is 1, with the
    // dueling width two smaller. Plain 374 against dueling 372 then picks dueling.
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

    // The reader moves through the floats as it is passed along, so the hidden layers must be read
    // before the head, in file order.
    nn::FloatReader r(floats);
    DmcNet net;
    net.stack_ = nn::HiddenStack::read(r, obs_dim, hidden, 3);
    net.head_ = nn::QHead<C>::read(r, hidden, dueling);
    net.obs_dim_ = obs_dim;
    net.hidden_ = hidden;
    net.dueling_ = dueling;
    return net;
}

std::expected<DmcNet, IoError> DmcNet::load(const std::string& path, std::uint64_t hidden) {
    return nn::load_network(path, hidden, max_dmc_file_floats(hidden), infer_dmc_architecture,
                            build);
}

DmcNet::QValues DmcNet::forward(std::span<const float> obs) {
    // residual is passed on every call, so a change made after loading takes effect at the next
    // forward.
    return head_.forward(stack_.forward(obs, residual));
}

QValueChoice DmcNet::decide(std::span<const float> obs, CardMask legal) {
    const QValues q = forward(obs);
    return bid::masked_argmax(q, legal);
}

} // namespace duvrel::dmc
