/*
 * Runs the transformer for one new token per stream and turns the result into logits. A token is
 * embedded into the workspace, each layer adds to that row in place while storing the token's key
 * and value, and the heads normalise and project the outcome. The single-stream and batch entries
 * share the same layer loop; they differ in where keys and values live and in the prefix that
 * batch rows read in common. Tokens are appended in order, since each one attends to the keys and
 * values stored before it. The returned spans view cache memory, which the next step overwrites.
 */
#include "playgen/infer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/fatal.hpp"
#include "playgen/kernels.hpp"

namespace duvrel::playgen {

namespace {

using detail::Workspace;

// x = tok_emb[id] + emb_suit[suit slot] + emb_seat[seat slot] + emb_phase[phase]
//     + pos_emb[position], added in that order.
void embed(const PlaygenModel& m, Token token, std::size_t position, float* x) {
    const std::size_t id = token_id(token), suit = token_suit_slot(token),
                      seat = token_seat_slot(token), phase = token_phase(token);
    if (id >= m.vocab || suit >= 5 || seat >= 5 || phase >= 3)
        fatal(fmt::format("playgen: token {:#010x} is outside the model's embeddings", token));
    if (position >= m.max_positions || position >= MAX_POSITIONS)
        fatal(fmt::format("playgen: position {} is past the model's {} positions", position,
                          m.max_positions));
    const std::size_t D = m.d_model;
    const float* a = m.tok_emb.data() + id * D;
    const float* b = m.emb_suit.data() + suit * D;
    const float* c = m.emb_seat.data() + seat * D;
    const float* d = m.emb_phase.data() + phase * D;
    const float* e = m.pos_emb.data() + position * D;
    // Float addition rounds at each step, so regrouping these sums could change the last bits of
    // the result.
    for (std::size_t k = 0; k < D; ++k) x[k] = (((a[k] + b[k]) + c[k]) + d[k]) + e[k];
}

// Keys and values a step's rows share: the prefix of a batch (none for a
// single stream). Layer l's position p is at keys + l * layer_stride + p * D.
struct Shared {
    const float* keys = nullptr;
    const float* values = nullptr;
    std::size_t length = 0, layer_stride = 0;
};

// Runs every layer over the first n rows of the workspace: row j's residual
// stream is ws.x[j D ..], its position ws.position[j] (past the shared
// positions), its own layer-l keys and values start at ws.keys[j] +
// l * layer_stride (and the same for values), its own first position being
// shared.length.
void run_layers(const PlaygenModel& m, Workspace& ws, std::size_t n, const Shared& shared,
                std::size_t layer_stride) {
    const kernels::Ops& k = kernels::ops();
    const std::size_t D = m.d_model, F = m.ffn, hd = m.head_width(), H = m.n_heads;
    // The factor for attention scores is one over the square root of the head width: a width of 16
    // gives 0.25.
    const float scale = hd != 0 ? 1.0f / std::sqrt(static_cast<float>(hd)) : 0.0f;
    float* x = ws.x.data();
    float* y = ws.y.data();
    float* qkv = ws.qkv.data();
    float* att = ws.att.data();
    for (std::size_t l = 0; l < m.layers.size(); ++l) {
        const PlaygenLayer& L = m.layers[l];
        for (std::size_t j = 0; j < n; ++j) k.rms_norm(x + j * D, L.ln1.data(), y + j * D, D);
        // Each row of qkv holds query, key and value side by side, D floats each, which is why the
        // row stride is 3 * D.
        k.matmul(L.qkv, y, D, qkv, 3 * D, n, false);

        // A single stream has null pointers and stride 0 here; its shared length of 0 leaves
        // attention no prefix entries to read.
        const float* shared_keys = shared.keys + l * shared.layer_stride;
        const float* shared_values = shared.values + l * shared.layer_stride;
        for (std::size_t j = 0; j < n; ++j) {
            // With a prefix of 40 and a position of 43, own is 3: the new key goes to slot 3 and
            // attention sees 40 shared and 4 own entries.
            const std::size_t own = ws.position[j] - shared.length; // own positions before this one
            float* keys = ws.keys[j] + l * layer_stride;
            float* values = ws.values[j] + l * layer_stride;
            const float* q = qkv + j * 3 * D;
            // Stored before attention runs, because a token also attends to itself (the own + 1
            // below).
            std::memcpy(keys + own * D, q + D, D * sizeof(float));
            std::memcpy(values + own * D, q + 2 * D, D * sizeof(float));
            // A width that H does not divide leaves a tail no head writes: 0.
            if (hd == 0)
                std::fill(att + j * D, att + (j + 1) * D, 0.0f);
            else
                k.attention(q, {shared_keys, shared_values, shared.length}, {keys, values, own + 1},
                            D, H, hd, scale, ws.scores.data(), att + j * D);
        }
        // The final true adds the projection to x, which keeps the residual stream; false
        // elsewhere overwrites the target.
        k.matmul(L.o, att, D, x, D, n, true);

        for (std::size_t j = 0; j < n; ++j) k.rms_norm(x + j * D, L.ln2.data(), y + j * D, D);
        k.matmul(L.gate, y, D, ws.gate.data(), F, n, false);
        k.matmul(L.up, y, D, ws.up.data(), F, n, false);
        k.gelu_mul(ws.gate.data(), ws.up.data(), n * F);
        k.matmul(L.down, ws.gate.data(), F, x, D, n, true);
    }
}

// Loop bounds come from the model and strides from the cache, so the two must agree for the
// offsets to stay inside the buffers.
void check_shape(const PlaygenModel& m, std::size_t d, std::size_t layers) {
    if (d != m.d_model || layers != m.n_layers) fatal("playgen: cache built for another model");
}

} // namespace

std::span<const float> forward_token(const PlaygenModel& model, KvCache& cache, Token token,
                                     std::size_t position) {
    check_shape(model, cache.d_, cache.layers_);
    // Appending is the only move allowed: the position must equal the current length, so a caller
    // that wants to go back truncates the cache first.
    if (position != cache.length_ || position >= cache.capacity_)
        fatal(
            fmt::format("playgen: token at position {} over a cache of {} positions (room for {})",
                        position, cache.length_, cache.capacity_));
    Workspace& ws = cache.work_;
    embed(model, token, position, ws.x.data());
    ws.position[0] = position;
    ws.keys[0] = cache.keys_.data();
    ws.values[0] = cache.values_.data();
    run_layers(model, ws, 1, Shared{}, cache.capacity_ * cache.d_);
    ++cache.length_;
    return {ws.x.data(), model.d_model};
}

std::span<const float> forward_step(const PlaygenModel& model, BatchKvCache& batch,
                                    std::span<const Token> tokens,
                                    std::span<const std::uint8_t> active) {
    check_shape(model, batch.d_, batch.layers_);
    if (tokens.size() != batch.rows_ || active.size() != batch.rows_)
        fatal(fmt::format("playgen: batch step of {} tokens and {} flags over {} rows",
                          tokens.size(), active.size(), batch.rows_));
    const std::size_t D = model.d_model;
    Workspace& ws = batch.work_;
    // Every active row is checked and embedded before any cache is written.
    std::size_t n = 0;
    // Active rows are packed to the front of the workspace: flags {1, 0, 1} put batch rows 0 and 2
    // in workspace rows 0 and 1, and ws.row remembers where each belongs.
    for (std::size_t r = 0; r < batch.rows_; ++r) {
        if (!active[r]) continue;
        const std::size_t pos = batch.lengths_[r];
        if (pos >= batch.capacity_)
            fatal(fmt::format("playgen: batch row {} is full ({} positions)", r, batch.capacity_));
        embed(model, tokens[r], pos, ws.x.data() + n * D);
        ws.position[n] = pos;
        ws.keys[n] = batch.keys_.data() + r * batch.row_stride_;
        ws.values[n] = batch.values_.data() + r * batch.row_stride_;
        ws.row[n] = r;
        ++n;
    }
    // The prefix is packed without spare room, so its layer stride is its length times D, while
    // the rows use the batch's own layer stride.
    const Shared shared{batch.prefix_keys_.data(), batch.prefix_values_.data(), batch.prefix_,
                        batch.prefix_ * D};
    if (n != 0) run_layers(model, ws, n, shared, batch.layer_stride_);
    float* out = batch.hidden_.data();
    std::size_t j = 0;
    for (std::size_t r = 0; r < batch.rows_; ++r) {
        // ws.row is in ascending order, so one cursor is enough to unpack. Inactive rows get zeros
        // and keep their length.
        if (j < n && ws.row[j] == r) {
            std::memcpy(out + r * D, ws.x.data() + j * D, D * sizeof(float));
            ++batch.lengths_[r];
            ++j;
        } else {
            std::fill(out + r * D, out + (r + 1) * D, 0.0f);
        }
    }
    return batch.hidden_;
}

namespace {

template <std::size_t N>
std::array<float, N> head(const PlaygenModel& m, const kernels::PackedMatrix& w,
                          std::span<const float> hidden, std::span<float> scratch) {
    const std::size_t D = m.d_model;
    if (hidden.size() < D || scratch.size() < D || w.out != N || w.in != D)
        fatal(fmt::format("playgen head: hidden {} and scratch {} floats for width {}",
                          hidden.size(), scratch.size(), D));
    const kernels::Ops& k = kernels::ops();
    // The final norm is applied here and into scratch, so hidden keeps the unnormalised state and
    // can be read again by another head.
    k.rms_norm(hidden.data(), m.final_norm.data(), scratch.data(), D);
    std::array<float, N> out;
    k.matmul(w, scratch.data(), D, out.data(), N, 1, false);
    return out;
}

} // namespace

CardLogits card_logits(const PlaygenModel& model, std::span<const float> hidden,
                       std::span<float> scratch) {
    return head<CARD_LOGITS>(model, model.card, hidden, scratch);
}

BidLogits bid_logits(const PlaygenModel& model, std::span<const float> hidden,
                     std::span<float> scratch) {
    if (!model.has_bid_head) fatal("playgen: the model has no bid head");
    return head<BID_LOGITS>(model, model.bid, hidden, scratch);
}

} // namespace duvrel::playgen
