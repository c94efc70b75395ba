/*
 * Allocates the key/value arrays and step buffers of the playgen model and turns one stream's
 * cache into the shared prefix of a batch. A `KvCache` reserves full capacity per layer, so its
 * length alone says which positions count. `BatchKvCache::from_prefix` checks shape, capacity and
 * memory in that order, then constructs the batch and copies the prefix in. Sizes go through
 * `float_count`, which turns overflow into std::bad_alloc, while misuse by a caller is fatal.
 */
#include "playgen/kv_cache.hpp"

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "nn_kernels/weight_file.hpp"
#include "platform/fatal.hpp"
#include "platform/memory.hpp"

namespace duvrel::playgen {

namespace detail {

std::size_t float_count(std::size_t a, std::size_t b, std::size_t c) {
    const auto n = nn::checked_mul(nn::checked_mul(a, b), c);
    if (!n || *n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    return *n;
}

// Members are initialised in the order the struct declares them, and `y`, `att` and `up` take
// their sizes from `x` and `gate`, so those must stay declared first.
Workspace::Workspace(const PlaygenModel& m, std::size_t rows)
    : x(float_count(rows, m.d_model, 1)), y(x.size()), qkv(float_count(rows, m.d_model, 3)),
      att(x.size()), gate(float_count(rows, m.ffn, 1)), up(gate.size()), norm(m.d_model),
      // Heads of width 0 (more heads than the model is wide) attend nothing,
      // so a model file's head count alone never sizes a buffer.
      scores(float_count(m.head_width() != 0 ? m.n_heads : 0, kernels::SCORE_ROW, 1)),
      position(rows), keys(rows),
      values(rows), row(rows) {}

} // namespace detail

using detail::float_count;

KvCache::KvCache(const PlaygenModel& model)
    : d_(model.d_model), layers_(model.n_layers), capacity_(model.max_positions),
      keys_(kernels::AlignedFloats(float_count(layers_, capacity_, d_))),
      values_(kernels::AlignedFloats(float_count(layers_, capacity_, d_))), work_(model, 1) {}

// Nothing is erased; later steps write over the dropped positions. Growing is refused because
// positions past the length may never have been written.
void KvCache::truncate(std::size_t length) {
    if (length > length_)
        fatal(fmt::format("playgen cache: cannot truncate {} positions to {}", length_, length));
    length_ = length;
}

std::span<const float> KvCache::keys(std::size_t layer) const {
    if (layer >= layers_) fatal(fmt::format("playgen cache: no layer {}", layer));
    // Layers are spaced by capacity, not by length: with capacity 128 and D = 64, layer 2 starts
    // at float 16384, and at length 10 the span covers 640 floats.
    return {keys_.data() + layer * capacity_ * d_, length_ * d_};
}

std::span<const float> KvCache::values(std::size_t layer) const {
    if (layer >= layers_) fatal(fmt::format("playgen cache: no layer {}", layer));
    return {values_.data() + layer * capacity_ * d_, length_ * d_};
}

namespace {

// A batch's caches grow as its rows advance: a batch larger than the
// machine's memory would be killed midway rather than fail here, so it is
// refused as an allocation failure before anything is allocated.
void check_batch_size(const PlaygenModel& m, std::size_t rows, std::size_t prefix,
                      std::size_t capacity) {
    const std::size_t D = m.d_model;
    // The subtraction is unsigned, so the caller must already have established that capacity is at
    // least prefix.
    const std::size_t per_row = float_count(capacity - prefix, D, 1);
    // The prefix counts once per layer however many rows there are; the factor 2 is for keys and
    // values.
    const std::size_t caches =
        float_count(float_count(rows, per_row, 1) + prefix * D, m.n_layers, 2);
    // Per row, `x`, `y`, `att` and the batch's `hidden_` take D each and `qkv` 3D, which makes 7D;
    // `gate` and `up` take the two F.
    const std::size_t work = float_count(rows, 7 * D + 2 * m.ffn, 1);
    if (caches > SIZE_MAX - work) throw std::bad_alloc();
    const std::size_t total = caches + work;
    // Compared in KiB, dividing before multiplying so that the byte size cannot overflow: 2^32
    // floats give 4194304 * 4 = 16777216 KiB, or 16 GiB.
    if (total / 1024 * sizeof(float) > platform::physical_memory_bytes() / 1024)
        throw std::bad_alloc();
}

} // namespace

// Strides are in floats: 4 rows, prefix 10, capacity 60 and D = 64 give a row stride of 3200 and a
// layer stride of 12800. Every length starts at the prefix, whose arrays stay unwritten until
// `from_prefix` fills them.
BatchKvCache::BatchKvCache(const PlaygenModel& model, std::size_t rows, std::size_t prefix,
                           std::size_t capacity)
    : d_(model.d_model), layers_(model.n_layers), rows_(rows), prefix_(prefix), capacity_(capacity),
      row_stride_(float_count(capacity - prefix, d_, 1)),
      layer_stride_(float_count(rows, row_stride_, 1)),
      prefix_keys_(kernels::AlignedFloats(float_count(layers_, prefix, d_))),
      prefix_values_(kernels::AlignedFloats(float_count(layers_, prefix, d_))),
      keys_(kernels::AlignedFloats(float_count(layer_stride_, layers_, 1))),
      values_(kernels::AlignedFloats(float_count(layer_stride_, layers_, 1))),
      lengths_(rows, prefix), hidden_(float_count(rows, d_, 1)), work_(model, rows) {}

BatchKvCache BatchKvCache::from_prefix(const PlaygenModel& model, const KvCache& prefix,
                                       std::size_t rows, std::size_t capacity) {
    if (prefix.d_ != model.d_model || prefix.layers_ != model.n_layers ||
        prefix.capacity_ != model.max_positions)
        fatal("playgen cache: prefix cache of another model");
    // A capacity equal to the prefix length passes, and the rows then have no room of their own.
    if (capacity > model.max_positions || capacity < prefix.length_)
        fatal(fmt::format("playgen cache: row capacity {} for a prefix of {} positions (model "
                          "holds {})",
                          capacity, prefix.length_, model.max_positions));
    check_batch_size(model, rows, prefix.length_, capacity);
    BatchKvCache b(model, rows, prefix.length_, capacity);
    const std::size_t n = prefix.length_ * b.d_;
    // Packs the layers together: the source steps by capacity * D, the destination by `n`. With
    // prefix 10, capacity 128 and D = 64, layer 2 moves from float 16384 to 1280. An empty prefix
    // copies nothing.
    for (std::size_t l = 0; l < b.layers_ && n != 0; ++l) {
        std::memcpy(b.prefix_keys_.data() + l * n,
                    prefix.keys_.data() + l * prefix.capacity_ * b.d_, n * sizeof(float));
        std::memcpy(b.prefix_values_.data() + l * n,
                    prefix.values_.data() + l * prefix.capacity_ * b.d_, n * sizeof(float));
    }
    return b;
}

} // namespace duvrel::playgen
