/*
 * Turns a flat run of weights into a Q-network and picks a bid from its outputs. On a load,
 * nn::load_network is given a size limit, the architecture inference and a builder that ends in
 * from_floats. The inference and from_floats share the same float-count formulas, so a change to
 * the layer layout has to reach fixed_floats too, or files stop matching. Once loaded, decide runs
 * the hidden stack, then the head, and hands the values to masked_argmax.
 */
#include "bid/bid_net.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "nn_kernels/weight_file.hpp"

namespace duvrel::bid {

using nn::checked_add;
using nn::checked_mul;

QValueChoice masked_argmax(std::span<const float> q, std::uint64_t legal) {
    // Bits at or past q.size() are dropped first, which keeps q[a] in range and the reserve exact;
    // 43 values keep bits 0 to 42. The size test is needed because shifting a 64-bit one by 64 is
    // undefined.
    if (q.size() < 64) legal &= (std::uint64_t{1} << q.size()) - 1;
    QValueChoice c;
    c.q_values.reserve(static_cast<std::size_t>(std::popcount(legal)));
    float best = -std::numeric_limits<float>::infinity();
    bool chosen = false;
    // The step clears the lowest set bit, so there is one pass per legal action: 0b10100 visits 2,
    // then 4.
    for (; legal != 0; legal &= legal - 1) {
        const auto a = static_cast<std::uint8_t>(std::countr_zero(legal));
        const float v = q[a];
        c.q_values.emplace_back(a, v);
        if (v > best) {
            best = v;
            c.best_action = a;
            chosen = true;
        }
    }
    // Values that are all NaN or -inf (a corrupt network) still give a legal action.
    if (!chosen && !c.q_values.empty()) c.best_action = c.q_values.front().first;
    return c;
}

namespace {

constexpr std::size_t A = BidNet::NUM_ACTIONS;
constexpr std::uint32_t PREFERRED_DIMS[] = {108, 110, 113, 114};
constexpr std::size_t MAX_OBS_DIM = 500;

// Everything but layer 1's weight matrix: H x ((L - 1) x (H + 3) + 3) + head.
std::optional<std::size_t> fixed_floats(std::size_t h, std::size_t layers, bool dueling) {
    const auto h3 = checked_add(h, 3);
    if (!h3) return std::nullopt;
    const auto inner = checked_add(checked_mul(layers - 1, *h3), 3);
    return checked_add(checked_mul(inner, h), nn::QHead<A>::floats(h, dueling));
}

std::optional<std::size_t> total_floats(std::size_t d, std::size_t h, std::size_t layers,
                                        bool dueling) {
    return checked_add(checked_mul(d, h), fixed_floats(h, layers, dueling));
}

IoError cannot_infer(std::size_t floats, std::uint64_t hidden) {
    return IoError::invalid_data(fmt::format(
        "cannot infer architecture: {} floats, hidden={} (tried 2-4 layers, standard+dueling)",
        floats, hidden));
}

std::expected<BidNet, IoError> build(std::span<const float> floats, const BidArchitecture& a) {
    return BidNet::from_floats(floats, a.obs_dim, a.hidden, a.layers, a.dueling);
}

} // namespace

std::size_t max_bid_file_floats(std::uint64_t hidden) {
    if (hidden == 0 || hidden > nn::MAX_HIDDEN) return 0;
    return total_floats(MAX_OBS_DIM, static_cast<std::size_t>(hidden), 4, true).value_or(0);
}

std::expected<BidArchitecture, IoError> infer_bid_architecture(std::size_t floats,
                                                               std::uint64_t hidden) {
    if (hidden == 0 || hidden > nn::MAX_HIDDEN)
        return std::unexpected(cannot_infer(floats, hidden));
    const auto h = static_cast<std::size_t>(hidden);
    // With hidden 64, one more layer costs 64 x 67 floats, as much as 67 more inputs. So 108
    // inputs with 2 layers and 41 inputs with 3 give the same count under one head, and the listed
    // width 108 then outranks the deeper fit.
    std::optional<BidArchitecture> any, preferred;
    // Candidates come with layers ascending and, within a layer count, the
    // dueling head first: a later one wins only with strictly more layers.
    auto better = [](const std::optional<BidArchitecture>& cur, const BidArchitecture& c) {
        return !cur || c.layers > cur->layers;
    };
    for (std::uint32_t layers = 2; layers <= 4; ++layers) {
        for (const bool dueling : {true, false}) {
            const auto fixed = fixed_floats(h, layers, dueling);
            // Tested before the subtraction, which is unsigned and would wrap. Equality is out
            // too, since it leaves no floats for layer 1's matrix.
            if (!fixed || *fixed >= floats) continue;
            const std::size_t rest = floats - *fixed;
            if (rest % h != 0) continue;
            const std::size_t d = rest / h;
            if (d < 1 || d > MAX_OBS_DIM) continue;
            const BidArchitecture c{static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(h),
                                    layers, dueling};
            if (better(any, c)) any = c;
            if (std::ranges::find(PREFERRED_DIMS, c.obs_dim) != std::end(PREFERRED_DIMS) &&
                better(preferred, c))
                preferred = c;
        }
    }
    if (preferred) return *preferred;
    if (any) return *any;
    return std::unexpected(cannot_infer(floats, hidden));
}

std::expected<BidNet, IoError> BidNet::from_floats(std::span<const float> floats,
                                                   std::uint32_t obs_dim, std::uint32_t hidden,
                                                   std::uint32_t layers, bool dueling) {
    // Computed ahead of the range checks but read only after them: with layers 0, the layers - 1
    // inside wraps, and the test below rejects that case.
    const auto expected = total_floats(obs_dim, hidden, layers, dueling);
    if (obs_dim == 0 || hidden == 0 || layers < 2 || layers > 4 || !expected)
        return std::unexpected(IoError::invalid_data(
            fmt::format("unsupported architecture: obs_dim={}, hidden={}, layers={}, dueling={}",
                        obs_dim, hidden, layers, dueling)));
    if (floats.size() != *expected)
        return std::unexpected(IoError::invalid_data(fmt::format(
            "weight file has {} floats, expected {} for obs_dim={}, hidden={}, layers={}, "
            "dueling={}",
            floats.size(), *expected, obs_dim, hidden, layers, dueling)));

    // Both reads draw on one reader, so their order is the file's order: hidden stack, then head.
    // Swapped, each would take the other's floats.
    nn::FloatReader r(floats);
    BidNet net;
    net.stack_ = nn::HiddenStack::read(r, obs_dim, hidden, layers);
    net.head_ = nn::QHead<A>::read(r, hidden, dueling);
    net.obs_dim_ = obs_dim;
    net.hidden_ = hidden;
    net.layers_ = layers;
    net.dueling_ = dueling;
    return net;
}

std::expected<BidNet, IoError> BidNet::load(const std::string& path, std::uint64_t hidden) {
    return nn::load_network(path, hidden, max_bid_file_floats(hidden), infer_bid_architecture,
                            build);
}

namespace {

constexpr std::uint64_t AUTO_WIDTHS[] = {256, 512, 1024};

// The first width that fits a file of `floats` floats, else the error of the
// first width.
std::expected<BidArchitecture, IoError> infer_auto(std::size_t floats) {
    // The first fit ends the search, even when a later width would fit the same count.
    for (const std::uint64_t hidden : AUTO_WIDTHS)
        if (auto arch = infer_bid_architecture(floats, hidden)) return arch;
    return infer_bid_architecture(floats, AUTO_WIDTHS[0]);
}

} // namespace

std::expected<BidNet, IoError> BidNet::load_auto(const std::string& path) {
    // The file is read once; every width is tried on the same floats.
    std::size_t max_floats = 0;
    // The limit is needed before the width is known, so the largest of the three applies; the
    // limit for 256 alone could turn away a wider network.
    for (const std::uint64_t hidden : AUTO_WIDTHS)
        max_floats = std::max(max_floats, max_bid_file_floats(hidden));
    return nn::load_network(path, 0, max_floats,
                            [](std::size_t count, std::uint64_t) { return infer_auto(count); },
                            build);
}

BidNet::QValues BidNet::forward(std::span<const float> obs) {
    return head_.forward(stack_.forward(obs));
}

QValueChoice BidNet::decide(std::span<const float> obs, std::uint64_t legal) {
    // The result holds copies of the values, so nothing points into this local array afterwards.
    // Bits 43 and up of legal are ignored.
    const QValues q = forward(obs);
    return masked_argmax(q, legal);
}

} // namespace duvrel::bid
