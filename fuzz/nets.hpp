// Networks for the harnesses: the float count of each architecture, worked
// out here apart from the loaders so that a loaded file can be checked
// against it; small networks with fixed weights for the position harnesses;
// and weight-file bytes handed to a loader as a file of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "belief/belief_net.hpp"
#include "bid/bid_net.hpp"
#include "dmc/dmc_net.hpp"

namespace duvrel::fuzz {

// Floats of a bid network: the first layer d x h + h x 3, the other layers
// h x h + h x 3, the head 43 (44 dueling) rows of h + 1.
constexpr std::size_t bid_floats(std::size_t d, std::size_t h, std::size_t layers, bool dueling) {
    const std::size_t rows = dueling ? 44 : 43;
    return d * h + 3 * h + (layers - 1) * (h * h + 3 * h) + rows * (h + 1);
}
// Floats of a DMC network: three hidden layers, the head 32 (33 dueling) rows.
constexpr std::size_t dmc_floats(std::size_t d, std::size_t h, bool dueling) {
    const std::size_t rows = dueling ? 33 : 32;
    return d * h + 3 * h + 2 * (h * h + 3 * h) + rows * (h + 1);
}
// Floats of a belief network: two hidden layers, 32 x k outputs.
constexpr std::size_t belief_floats(std::size_t d, std::size_t h, std::size_t k) {
    return d * h + 3 * h + (h * h + 3 * h) + 32 * k * (h + 1);
}

// Small networks, two hidden units wide, with fixed pseudo-random weights.
bid::BidNet small_bid_net(std::uint32_t obs_dim);
dmc::DmcNet small_dmc_net(std::uint32_t obs_dim);
belief::BeliefNet small_belief_net(std::uint32_t obs_dim, std::uint32_t classes);

// A path whose file holds exactly `bytes`: one anonymous in-memory file per
// process, rewritten on each call, so that nothing is left on disk.
std::string as_file(std::span<const std::uint8_t> bytes);

// What a weight file's refusal must be: invalid data with a text, "weight
// file size not a multiple of 4" for such a size.
void expect_refusal(const platform::IoError& e, std::size_t file_size);

// The hidden width a weight harness loads with, from one input byte: mostly
// 1 to 12, so that small inputs make whole networks, and now and then 0, a
// width above the largest (both refused) or a common width.
std::uint64_t hidden_width(std::uint8_t b);

} // namespace duvrel::fuzz
