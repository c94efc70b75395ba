// The playgen transformer as loaded from its model file: a header (magic,
// width, layer and head counts) and 32-bit float tensors in a fixed order.
// A loaded model is immutable; every user shares it read-only through a
// `std::shared_ptr<const PlaygenModel>`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "playgen/kernels.hpp"

namespace duvrel::playgen {

// What the magic of a model file fixes.
struct ModelFormat {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t vocab;         // rows of the token embedding
    std::uint32_t max_positions; // rows of the position embedding
    bool has_bid_head;
    bool is_v3;
};

inline constexpr std::array<ModelFormat, 3> MODEL_FORMATS = {{
    {{'D', 'U', 'V', 'R', 'P', 'G', '0', '1'}, 1, 31, 98, false, false},
    {{'D', 'U', 'V', 'R', 'P', 'G', '0', '2'}, 2, 31, 122, true, false},
    {{'D', 'U', 'V', 'R', 'P', 'G', '0', '3'}, 3, 41, 124, true, true},
}};

inline constexpr std::size_t HEADER_BYTES = 20;
// The most positions of any format: the attention's score buffer.
inline constexpr std::size_t MAX_POSITIONS = 124;
inline constexpr std::size_t CARD_LOGITS = 32;
inline constexpr std::size_t BID_LOGITS = 43;

// The feed-forward width of a model of width d: floor(8d / 3).
constexpr std::uint64_t ffn_width(std::uint64_t d) { return 8 * d / 3; }

// The float count of a model file's tensor area, or none when it overflows
// 64 bits.
std::optional<std::uint64_t> model_float_count(const ModelFormat& f, std::uint64_t d,
                                               std::uint64_t layers);

// One pre-norm layer; matrices are row-major, one row per output.
struct PlaygenLayer {
    std::vector<float> ln1;    // D
    std::vector<float> w_qkv;  // 3D x D: query, key, value rows
    std::vector<float> b_qkv;  // 3D
    std::vector<float> w_o;    // D x D
    std::vector<float> b_o;    // D
    std::vector<float> ln2;    // D
    std::vector<float> w_gate; // F x D
    std::vector<float> b_gate; // F
    std::vector<float> w_up;   // F x D
    std::vector<float> b_up;   // F
    std::vector<float> w_down; // D x F
    std::vector<float> b_down; // D

    // The four projections with their biases, packed for the kernels.
    kernels::PackedMatrix qkv, o, gate, up, down;
};

struct PlaygenModel {
    std::vector<float> tok_emb;   // P x D
    std::vector<float> emb_suit;  // 5 x D: suit slots 0..3, 4 none
    std::vector<float> emb_seat;  // 5 x D: seat slots 0..3, 4 none
    std::vector<float> emb_phase; // 3 x D: prefix, auction, play
    std::vector<float> pos_emb;   // V x D
    std::vector<PlaygenLayer> layers;
    std::vector<float> final_norm; // D
    std::vector<float> card_w;     // 32 x D
    std::vector<float> card_b;     // 32
    std::vector<float> bid_w;      // 43 x D; empty without a bid head
    std::vector<float> bid_b;      // 43; empty without a bid head
    std::uint32_t d_model = 0;
    std::uint32_t n_layers = 0;
    std::uint32_t n_heads = 0;
    std::uint32_t vocab = 0;
    std::uint32_t max_positions = 0;
    std::size_t ffn = 0; // floor(8 D / 3), which can pass 32 bits for a wide model
    bool has_bid_head = false;
    bool is_v3 = false;

    // The heads with their biases, packed for the kernels (no bid head: empty).
    kernels::PackedMatrix card, bid;

    // Reads a model file whole and splits it into tensors. The header is read
    // first: it fixes the file's length, which bounds the read, and a file of
    // another length is refused from its size. Failures: the operating
    // system's error, or invalid data with one of "weight file too short",
    // "bad DUVRPG magic", "playgen model has d_model 0", "playgen model has
    // n_heads 0", "weight file truncated", "trailing weight data", in that
    // order of checks.
    static std::expected<PlaygenModel, platform::IoError> load(const std::string& path);
    // The same from the file's bytes.
    static std::expected<PlaygenModel, platform::IoError>
    from_bytes(std::span<const std::uint8_t> bytes);

    // floor(D / H), the width of one attention head.
    std::size_t head_width() const { return d_model / n_heads; }
};

} // namespace duvrel::playgen
