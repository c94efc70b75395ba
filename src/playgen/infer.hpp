// The playgen forward pass: one token step over a stream's key/value cache,
// one step over every active row of a batch, and the card and bid heads.
// Steps return the residual stream (not normalised); the caller picks the
// head. All arithmetic is 32-bit float.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "playgen/kv_cache.hpp"
#include "playgen/model.hpp"
#include "playgen/tokens.hpp"

namespace duvrel::playgen {

using CardLogits = std::array<float, CARD_LOGITS>; // by slot card: slot * 8 + rank
using BidLogits = std::array<float, BID_LOGITS>;   // by bid action code

// Runs `token` at `position`, which must be the cache's length and below the
// model's `max_positions`; the cache grows by one position. Returns the D
// floats of the hidden state, valid until the next step over the cache. A
// token byte past its embedding table, a position out of place and a cache
// built for another shape of model are fatal.
std::span<const float> forward_token(const PlaygenModel& model, KvCache& cache, Token token,
                                     std::size_t position);

// Runs tokens[r] at row r's own length for every row whose active[r] is
// non-zero, each projection once for all active rows; the others are left
// untouched and their hidden state is zero. Returns rows x D floats, valid
// until the next step over the batch. Both spans hold one entry per row.
std::span<const float> forward_step(const PlaygenModel& model, BatchKvCache& batch,
                                    std::span<const Token> tokens,
                                    std::span<const std::uint8_t> active);

// The heads over one hidden state: RMS normalisation with `final_norm` into
// `scratch` (at least D floats), then the card or bid projection. A model
// without a bid head has no bid logits (fatal).
CardLogits card_logits(const PlaygenModel& model, std::span<const float> hidden,
                       std::span<float> scratch);
BidLogits bid_logits(const PlaygenModel& model, std::span<const float> hidden,
                     std::span<float> scratch);

} // namespace duvrel::playgen
