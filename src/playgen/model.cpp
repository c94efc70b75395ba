#include "playgen/model.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "nn_kernels/weight_file.hpp"

namespace duvrel::playgen {

using platform::IoError;

std::optional<std::uint64_t> model_float_count(const ModelFormat& f, std::uint64_t d,
                                               std::uint64_t layers) {
    using nn::checked_add;
    using nn::checked_mul;
    const std::uint64_t ffn = ffn_width(d);
    // (P + V + 13) D + L (4 D^2 + 3 D F + 7 D + 2 F) + 33 D + 32, and 43 D + 43
    // for the bid head.
    auto per_layer =
        checked_add(checked_mul(checked_mul(d, d), 4), checked_mul(checked_mul(d, ffn), 3));
    per_layer = checked_add(per_layer, checked_mul(d, 7));
    per_layer = checked_add(per_layer, checked_mul(ffn, 2));
    auto n = checked_mul(std::uint64_t{f.vocab} + f.max_positions + 13, d);
    n = checked_add(n, checked_mul(per_layer, layers));
    n = checked_add(n, checked_mul(d, 33));
    n = checked_add(n, 32);
    if (f.has_bid_head) n = checked_add(checked_add(n, checked_mul(d, 43)), 43);
    return n;
}

namespace {

static_assert(std::endian::native == std::endian::little, "model files are little-endian");

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Hands out the tensors of the float area in file order. The total was
// checked against the layout first, so every take fits.
struct TensorReader {
    const std::uint8_t* next;

    std::vector<float> take(std::size_t count) {
        std::vector<float> t(count);
        if (count != 0) std::memcpy(t.data(), next, count * sizeof(float));
        next += count * sizeof(float);
        return t;
    }
};

// What the header fixes: the format, the sizes, and the float count of the
// tensor area.
struct Header {
    const ModelFormat* format;
    std::uint32_t d, layers, heads;
    std::uint64_t floats;
};

// The header's checks in their order: length, magic, the sizes a forward
// pass needs, then a float count that any file could hold.
std::expected<Header, IoError> read_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < HEADER_BYTES)
        return std::unexpected(IoError::invalid_data("weight file too short"));
    const ModelFormat* format = nullptr;
    for (const ModelFormat& f : MODEL_FORMATS)
        if (std::memcmp(bytes.data(), f.magic.data(), f.magic.size()) == 0) format = &f;
    if (format == nullptr) return std::unexpected(IoError::invalid_data("bad DUVRPG magic"));
    Header h{format, u32_at(bytes, 8), u32_at(bytes, 12), u32_at(bytes, 16), 0};
    // No forward pass exists without a width or without heads.
    if (h.d == 0) return std::unexpected(IoError::invalid_data("playgen model has d_model 0"));
    if (h.heads == 0) return std::unexpected(IoError::invalid_data("playgen model has n_heads 0"));
    // A layout too large to count, or to hold in bytes, fits no file.
    const auto floats = model_float_count(*format, h.d, h.layers);
    if (!floats || *floats > (UINT64_MAX - HEADER_BYTES - 3) / 4)
        return std::unexpected(IoError::invalid_data("weight file truncated"));
    h.floats = *floats;
    return h;
}

// The file length the header asks for, from the float count: 1 to 3 bytes
// past the last float are ignored.
std::optional<IoError> check_length(std::uint64_t bytes, const Header& h) {
    const std::uint64_t have = (bytes - HEADER_BYTES) / 4;
    if (have < h.floats) return IoError::invalid_data("weight file truncated");
    if (have > h.floats) return IoError::invalid_data("trailing weight data");
    return std::nullopt;
}

} // namespace

std::expected<PlaygenModel, IoError> PlaygenModel::from_bytes(std::span<const std::uint8_t> bytes) {
    const auto header = read_header(bytes);
    if (!header) return std::unexpected(header.error());
    if (auto bad = check_length(bytes.size(), *header)) return std::unexpected(std::move(*bad));
    const ModelFormat* format = header->format;
    const std::uint32_t d = header->d, layers = header->layers, heads = header->heads;

    const std::size_t D = d, F = static_cast<std::size_t>(ffn_width(d));
    PlaygenModel m;
    m.d_model = d;
    m.n_layers = layers;
    m.n_heads = heads;
    m.vocab = format->vocab;
    m.max_positions = format->max_positions;
    m.ffn = F;
    m.has_bid_head = format->has_bid_head;
    m.is_v3 = format->is_v3;

    TensorReader r{bytes.data() + HEADER_BYTES};
    m.tok_emb = r.take(m.vocab * D);
    m.emb_suit = r.take(5 * D);
    m.emb_seat = r.take(5 * D);
    m.emb_phase = r.take(3 * D);
    m.pos_emb = r.take(m.max_positions * D);
    m.layers.reserve(layers);
    for (std::uint32_t l = 0; l < layers; ++l) {
        PlaygenLayer& y = m.layers.emplace_back();
        y.ln1 = r.take(D);
        y.w_qkv = r.take(3 * D * D);
        y.b_qkv = r.take(3 * D);
        y.w_o = r.take(D * D);
        y.b_o = r.take(D);
        y.ln2 = r.take(D);
        y.w_gate = r.take(F * D);
        y.b_gate = r.take(F);
        y.w_up = r.take(F * D);
        y.b_up = r.take(F);
        y.w_down = r.take(D * F);
        y.b_down = r.take(D);
        y.qkv = kernels::PackedMatrix::pack(y.w_qkv, y.b_qkv, 3 * D, D);
        y.o = kernels::PackedMatrix::pack(y.w_o, y.b_o, D, D);
        y.gate = kernels::PackedMatrix::pack(y.w_gate, y.b_gate, F, D);
        y.up = kernels::PackedMatrix::pack(y.w_up, y.b_up, F, D);
        y.down = kernels::PackedMatrix::pack(y.w_down, y.b_down, D, F);
    }
    m.final_norm = r.take(D);
    m.card_w = r.take(CARD_LOGITS * D);
    m.card_b = r.take(CARD_LOGITS);
    m.card = kernels::PackedMatrix::pack(m.card_w, m.card_b, CARD_LOGITS, D);
    if (m.has_bid_head) {
        m.bid_w = r.take(BID_LOGITS * D);
        m.bid_b = r.take(BID_LOGITS);
        m.bid = kernels::PackedMatrix::pack(m.bid_w, m.bid_b, BID_LOGITS, D);
    }
    return m;
}

std::expected<PlaygenModel, IoError> PlaygenModel::load(const std::string& path) {
    // The header gives the file's exact length, which bounds the whole read:
    // a longer or shorter file is refused from its size, before it is read.
    auto head = platform::read_file_head(path, HEADER_BYTES);
    if (!head) return std::unexpected(std::move(head.error()));
    const auto header = read_header(*head);
    if (!header) return std::unexpected(header.error());
    const std::uint64_t max_bytes = HEADER_BYTES + 4 * header->floats + 3;
    auto bytes = platform::read_file(path, static_cast<std::size_t>(max_bytes),
                                     [&](std::uint64_t size) -> std::optional<IoError> {
                                         // A file that reports no size (0) is checked on what was
                                         // read.
                                         if (size == 0) return std::nullopt;
                                         return check_length(
                                             std::max<std::uint64_t>(size, HEADER_BYTES), *header);
                                     });
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The whole file again, as it was read.
    return from_bytes(*bytes);
}

} // namespace duvrel::playgen
