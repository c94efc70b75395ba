// Weight files of the networks: headerless little-endian 32-bit floats, read
// whole. Also the overflow-checked size arithmetic their loaders infer
// architectures with, and the load every network does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.hpp"

namespace duvrel::nn {

// floor(len / 4) floats, each from four little-endian bytes.
std::vector<float> decode_f32_le(std::span<const std::uint8_t> bytes);

// The floats of a weight file. An operating-system error passes through; a
// length that is not a multiple of 4 is "weight file size not a multiple of 4".
std::expected<std::vector<float>, platform::IoError> read_weight_file(const std::string& path);

// Size arithmetic that reports overflow as no value.
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<std::size_t> checked_mul(std::optional<std::size_t> a, std::size_t b) {
    return a ? checked_mul(*a, b) : std::nullopt;
}
inline std::optional<std::size_t> checked_add(std::optional<std::size_t> a, std::size_t b) {
    return a ? checked_add(*a, b) : std::nullopt;
}
inline std::optional<std::size_t> checked_add(std::optional<std::size_t> a,
                                              std::optional<std::size_t> b) {
    return a && b ? checked_add(*a, *b) : std::nullopt;
}

// Reads a weight file whole, infers the architecture from its float count
// and the hidden width, then builds the network from the floats: `infer`
// is (float count, hidden) -> expected architecture, `build` is (floats,
// architecture) -> expected network. The first error met is the result.
template <class Infer, class Build>
auto load_network(const std::string& path, std::uint64_t hidden, Infer&& infer, Build&& build)
    -> decltype(build(std::span<const float>{}, *infer(std::size_t{}, hidden))) {
    auto floats = read_weight_file(path);
    if (!floats) return std::unexpected(std::move(floats.error()));
    auto arch = infer(floats->size(), hidden);
    if (!arch) return std::unexpected(std::move(arch.error()));
    return build(std::span<const float>(*floats), *arch);
}

} // namespace duvrel::nn
