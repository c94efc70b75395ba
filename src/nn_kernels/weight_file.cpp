/*
 * Turns raw weight bytes into floats on hosts of either byte order; one to three trailing bytes
 * are dropped, so 10 bytes give 2 floats.
 */
#include "nn_kernels/weight_file.hpp"

#include <bit>
#include <cstring>

namespace duvrel::nn {

std::vector<float> decode_f32_le(std::span<const std::uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t w;
        std::memcpy(&w, bytes.data() + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
        out[i] = std::bit_cast<float>(w);
    }
    return out;
}

} // namespace duvrel::nn
