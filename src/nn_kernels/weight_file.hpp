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
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/file.hpp"

namespace duvrel::nn {

// floor(len / 4) floats, each from four little-endian bytes.
std::vector<float> decode_f32_le(std::span<const std::uint8_t> bytes);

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

// The widest hidden layer any loader accepts: with the widest input, it
// bounds the largest weight file of each network, which bounds every read.
inline constexpr std::uint64_t MAX_HIDDEN = 4096;

// Checks a weight file's size, in bytes: "weight file size not a multiple of
// 4", or the error `fits` (float count -> an error, or none) gives.
template <class Fits>
std::optional<platform::IoError> check_weight_file_size(std::uint64_t bytes, Fits&& fits) {
    if (bytes % 4 != 0)
        return platform::IoError::invalid_data("weight file size not a multiple of 4");
    return fits(static_cast<std::size_t>(bytes / 4));
}

// The floats of a weight file of at most `max_floats` floats. Its size is
// checked as check_weight_file_size says before anything is read, again on
// what was read (a file that reports no size), and an operating-system error
// passes through.
template <class Fits>
std::expected<std::vector<float>, platform::IoError>
read_weight_file(const std::string& path, std::size_t max_floats, Fits&& fits) {
    const auto max_bytes = checked_mul(max_floats, 4);
    auto check = [&](std::uint64_t size) -> std::optional<platform::IoError> {
        // A size of 0 is a file that reports none: its bytes are checked.
        return size == 0 ? std::nullopt : check_weight_file_size(size, fits);
    };
    auto bytes = platform::read_file(path, max_bytes.value_or(SIZE_MAX), check);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto refused = check_weight_file_size(bytes->size(), fits))
        return std::unexpected(std::move(*refused));
    return decode_f32_le(*bytes);
}

// A weight file's floats and the architecture `infer` ((float count,
// hidden) -> expected architecture) finds for them. `max_floats` is the
// largest file any architecture of that width has; a file that no
// architecture fits is refused from its size, before it is read.
template <class Infer>
auto read_network_file(const std::string& path, std::uint64_t hidden, std::size_t max_floats,
                       Infer&& infer)
    -> std::expected<std::pair<std::vector<float>,
                               std::remove_cvref_t<decltype(*infer(std::size_t{}, hidden))>>,
                     platform::IoError> {
    auto floats = read_weight_file(path, max_floats, [&](std::size_t count) {
        auto arch = infer(count, hidden);
        return arch ? std::nullopt : std::optional(std::move(arch.error()));
    });
    if (!floats) return std::unexpected(std::move(floats.error()));
    auto arch = infer(floats->size(), hidden);
    if (!arch) return std::unexpected(std::move(arch.error()));
    return std::pair{std::move(*floats), *arch};
}

// Reads a weight file as read_network_file does, then builds the network
// from the floats: `build` is (floats, architecture) -> expected network.
// The first error met is the result.
template <class Infer, class Build>
auto load_network(const std::string& path, std::uint64_t hidden, std::size_t max_floats,
                  Infer&& infer, Build&& build)
    -> decltype(build(std::span<const float>{}, *infer(std::size_t{}, hidden))) {
    auto file = read_network_file(path, hidden, max_floats, infer);
    if (!file) return std::unexpected(std::move(file.error()));
    return build(std::span<const float>(file->first), file->second);
}

} // namespace duvrel::nn
