#include "playgen/kv_cache.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "nn_kernels/weight_file.hpp"
#include "platform/fatal.hpp"

namespace duvrel::playgen {

namespace detail {

std::size_t float_count(std::size_t a, std::size_t b, std::size_t c) {
    const auto n = nn::checked_mul(nn::checked_mul(a, b), c);
    if (!n || *n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    return *n;
}

Workspace::Workspace(const PlaygenModel& m, std::size_t rows)
    : x(float_count(rows, m.d_model, 1)), y(x.size()), qkv(float_count(rows, m.d_model, 3)),
      att(x.size()), gate(float_count(rows, m.ffn, 1)), up(gate.size()), norm(m.d_model),
      position(rows), keys(rows), values(rows), row(rows) {}

std::unique_ptr<float[]> float_array(std::size_t count) {
    return std::unique_ptr<float[]>(new float[count]);
}

} // namespace detail

using detail::float_count;

KvCache::KvCache(const PlaygenModel& model)
    : d_(model.d_model), layers_(model.n_layers), capacity_(model.max_positions),
      keys_(detail::float_array(float_count(layers_, capacity_, d_))),
      values_(detail::float_array(float_count(layers_, capacity_, d_))), work_(model, 1) {}

void KvCache::truncate(std::size_t length) {
    if (length > length_)
        fatal(fmt::format("playgen cache: cannot truncate {} positions to {}", length_, length));
    length_ = length;
}

std::span<const float> KvCache::keys(std::size_t layer) const {
    if (layer >= layers_) fatal(fmt::format("playgen cache: no layer {}", layer));
    return {keys_.get() + layer * capacity_ * d_, length_ * d_};
}

std::span<const float> KvCache::values(std::size_t layer) const {
    if (layer >= layers_) fatal(fmt::format("playgen cache: no layer {}", layer));
    return {values_.get() + layer * capacity_ * d_, length_ * d_};
}

BatchKvCache::BatchKvCache(const PlaygenModel& model, std::size_t rows, std::size_t capacity)
    : d_(model.d_model), layers_(model.n_layers), rows_(rows), capacity_(capacity),
      layer_stride_(float_count(rows, capacity, d_)),
      keys_(detail::float_array(float_count(layer_stride_, layers_, 1))),
      values_(detail::float_array(float_count(layer_stride_, layers_, 1))), lengths_(rows),
      hidden_(float_count(rows, d_, 1)), work_(model, rows) {}

BatchKvCache BatchKvCache::from_prefix(const PlaygenModel& model, const KvCache& prefix,
                                       std::size_t rows, std::size_t capacity) {
    if (prefix.d_ != model.d_model || prefix.layers_ != model.n_layers ||
        prefix.capacity_ != model.max_positions)
        fatal("playgen cache: prefix cache of another model");
    if (capacity > model.max_positions || capacity < prefix.length_)
        fatal(fmt::format("playgen cache: row capacity {} for a prefix of {} positions (model "
                          "holds {})",
                          capacity, prefix.length_, model.max_positions));
    BatchKvCache b(model, rows, capacity);
    const std::size_t n = prefix.length_ * b.d_;
    for (std::size_t l = 0; l < b.layers_; ++l) {
        const float* k = prefix.keys_.get() + l * prefix.capacity_ * prefix.d_;
        const float* v = prefix.values_.get() + l * prefix.capacity_ * prefix.d_;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t at = l * b.layer_stride_ + r * capacity * b.d_;
            if (n != 0) {
                std::memcpy(b.keys_.get() + at, k, n * sizeof(float));
                std::memcpy(b.values_.get() + at, v, n * sizeof(float));
            }
        }
    }
    std::fill(b.lengths_.begin(), b.lengths_.end(), prefix.length_);
    return b;
}

std::span<const float> BatchKvCache::keys(std::size_t row, std::size_t layer) const {
    if (row >= rows_ || layer >= layers_)
        fatal(fmt::format("playgen cache: no row {} layer {}", row, layer));
    return {keys_.get() + layer * layer_stride_ + row * capacity_ * d_, lengths_[row] * d_};
}

std::span<const float> BatchKvCache::values(std::size_t row, std::size_t layer) const {
    if (row >= rows_ || layer >= layers_)
        fatal(fmt::format("playgen cache: no row {} layer {}", row, layer));
    return {values_.get() + layer * layer_stride_ + row * capacity_ * d_, lengths_[row] * d_};
}

} // namespace duvrel::playgen
