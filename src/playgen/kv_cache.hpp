// Key/value caches of the playgen forward pass: `KvCache` for one token
// stream, `BatchKvCache` for rows that continue a common prefix. Each cache
// also owns the scratch buffers of the steps run over it, so a shared model
// is never written and a step allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "playgen/model.hpp"
#include "playgen/tokens.hpp"

namespace duvrel::playgen {

class KvCache;
class BatchKvCache;

namespace detail {

// The buffers of one step over up to `rows` rows.
struct Workspace {
    Workspace(const PlaygenModel& m, std::size_t rows);

    std::vector<float> x;      // rows x D: the residual stream
    std::vector<float> y;      // rows x D: normalised input of a block
    std::vector<float> qkv;    // rows x 3D
    std::vector<float> att;    // rows x D: attention output
    std::vector<float> gate;   // rows x F: gate, then the activation
    std::vector<float> up;     // rows x F
    std::vector<float> norm;   // D: the heads' normalised input
    std::vector<float> scores; // H x 128: the attention scores of each head
    // Per row of the step: its cache position and where the layer-0 keys
    // and values of its own positions start (its first own position is the
    // shared prefix's length).
    std::vector<std::size_t> position;
    std::vector<float*> keys;
    std::vector<float*> values;
    std::vector<std::size_t> row; // the batch row of each row of the step
};

// a * b * c, or an allocation failure (std::bad_alloc) when the float count
// or its byte size overflows.
std::size_t float_count(std::size_t a, std::size_t b, std::size_t c);

} // namespace detail

// Keys and values of one stream. Position p of layer l sits at floats
// p * D .. p * D + D - 1 of the layer's array, room for every position of
// the model is reserved up front, and the length is the next position.
class KvCache {
  public:
    explicit KvCache(const PlaygenModel& model);

    std::size_t length() const { return length_; }
    // Room in positions: the model's `max_positions`.
    std::size_t capacity() const { return capacity_; }
    // Cuts the stream back to `length` positions (no longer than now).
    void truncate(std::size_t length);
    // Empties the stream, as a fresh cache.
    void clear() { length_ = 0; }

    // The first length() * D floats of a layer.
    std::span<const float> keys(std::size_t layer) const;
    std::span<const float> values(std::size_t layer) const;

    // Scratch of D floats for the heads.
    std::span<float> norm_scratch() { return work_.norm; }

  private:
    friend std::span<const float> forward_token(const PlaygenModel&, KvCache&, Token, std::size_t);
    friend class BatchKvCache;

    std::size_t d_, layers_, capacity_;
    kernels::AlignedFloats keys_,
        values_; // layer l at l * capacity * D; only written positions are read
    std::size_t length_ = 0;
    detail::Workspace work_;
};

// Keys and values of `rows` streams that continue one prefix. The prefix is
// held once for all rows (layer l's position p at l * P * D + p * D, P its
// length); each row then has its own room for positions P .. C - 1, C the
// row capacity: row r's position p of layer l sits at
// l * rows * (C - P) * D + r * (C - P) * D + (p - P) * D.
class BatchKvCache {
  public:
    // Every row starts as a copy of `prefix`. `capacity` (at most the model's
    // `max_positions`, at least the prefix length) is the positions each row
    // may reach; sizes that overflow are an allocation failure.
    static BatchKvCache from_prefix(const PlaygenModel& model, const KvCache& prefix,
                                    std::size_t rows, std::size_t capacity);
    static BatchKvCache from_prefix(const PlaygenModel& model, const KvCache& prefix,
                                    std::size_t rows) {
        return from_prefix(model, prefix, rows, model.max_positions);
    }

    std::size_t rows() const { return rows_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t prefix_length() const { return prefix_; }
    std::span<const std::size_t> lengths() const { return lengths_; }

    // Scratch of D floats for the heads.
    std::span<float> norm_scratch() { return work_.norm; }

  private:
    friend std::span<const float> forward_step(const PlaygenModel&, BatchKvCache&,
                                               std::span<const Token>,
                                               std::span<const std::uint8_t>);

    BatchKvCache(const PlaygenModel& model, std::size_t rows, std::size_t prefix,
                 std::size_t capacity);

    std::size_t d_, layers_, rows_, prefix_, capacity_, row_stride_, layer_stride_;
    kernels::AlignedFloats prefix_keys_, prefix_values_; // layers x P x D
    kernels::AlignedFloats keys_, values_;               // layers x rows x (C - P) x D
    std::vector<std::size_t> lengths_;
    std::vector<float> hidden_; // rows x D: the last step's output
    detail::Workspace work_;
};

} // namespace duvrel::playgen
