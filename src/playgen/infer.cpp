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
    for (std::size_t k = 0; k < D; ++k) x[k] = (((a[k] + b[k]) + c[k]) + d[k]) + e[k];
}

// Runs every layer over the first n rows of the workspace: row j's residual
// stream is ws.x[j D ..], its position ws.position[j], its layer-l keys and
// values start at ws.keys[j] + l * layer_stride (and the same for values).
void run_layers(const PlaygenModel& m, Workspace& ws, std::size_t n, std::size_t layer_stride) {
    const kernels::Ops& k = kernels::ops();
    const std::size_t D = m.d_model, F = m.ffn, hd = m.head_width(), H = m.n_heads;
    const float scale = hd != 0 ? 1.0f / std::sqrt(static_cast<float>(hd)) : 0.0f;
    float* x = ws.x.data();
    float* y = ws.y.data();
    float* qkv = ws.qkv.data();
    float* att = ws.att.data();
    for (std::size_t l = 0; l < m.layers.size(); ++l) {
        const PlaygenLayer& L = m.layers[l];
        for (std::size_t j = 0; j < n; ++j) k.rms_norm(x + j * D, L.ln1.data(), y + j * D, D);
        k.matmul(L.w_qkv.data(), D, L.b_qkv.data(), y, D, qkv, 3 * D, D, 3 * D, n, false);

        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t pos = ws.position[j];
            float* keys = ws.keys[j] + l * layer_stride;
            float* values = ws.values[j] + l * layer_stride;
            const float* q = qkv + j * 3 * D;
            std::memcpy(keys + pos * D, q + D, D * sizeof(float));
            std::memcpy(values + pos * D, q + 2 * D, D * sizeof(float));
            float* o = att + j * D;
            // A width that H does not divide leaves a tail no head writes.
            std::fill(o + H * hd, o + D, 0.0f);
            if (hd == 0) continue;
            for (std::size_t h = 0; h < H; ++h) {
                float* s = ws.scores.data();
                k.matmul(keys + h * hd, D, nullptr, q + h * hd, 0, s, 0, hd, pos + 1, 1, false);
                k.softmax(s, pos + 1, scale);
                k.weighted_sum(s, values + h * hd, D, pos + 1, o + h * hd, hd);
            }
        }
        k.matmul(L.w_o.data(), D, L.b_o.data(), att, D, x, D, D, D, n, true);

        for (std::size_t j = 0; j < n; ++j) k.rms_norm(x + j * D, L.ln2.data(), y + j * D, D);
        k.matmul(L.w_gate.data(), D, L.b_gate.data(), y, D, ws.gate.data(), F, D, F, n, false);
        k.matmul(L.w_up.data(), D, L.b_up.data(), y, D, ws.up.data(), F, D, F, n, false);
        k.gelu_mul(ws.gate.data(), ws.up.data(), n * F);
        k.matmul(L.w_down.data(), F, L.b_down.data(), ws.gate.data(), F, x, D, F, D, n, true);
    }
}

void check_shape(const PlaygenModel& m, std::size_t d, std::size_t layers) {
    if (d != m.d_model || layers != m.n_layers)
        fatal("playgen: cache built for another model");
}

} // namespace

std::span<const float> forward_token(const PlaygenModel& model, KvCache& cache, Token token,
                                     std::size_t position) {
    check_shape(model, cache.d_, cache.layers_);
    if (position != cache.length_ || position >= cache.capacity_)
        fatal(fmt::format("playgen: token at position {} over a cache of {} positions (room for {})",
                          position, cache.length_, cache.capacity_));
    Workspace& ws = cache.work_;
    embed(model, token, position, ws.x.data());
    ws.position[0] = position;
    ws.keys[0] = cache.keys_.get();
    ws.values[0] = cache.values_.get();
    run_layers(model, ws, 1, cache.capacity_ * cache.d_);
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
    for (std::size_t r = 0; r < batch.rows_; ++r) {
        if (!active[r]) continue;
        const std::size_t pos = batch.lengths_[r];
        if (pos >= batch.capacity_)
            fatal(fmt::format("playgen: batch row {} is full ({} positions)", r, batch.capacity_));
        embed(model, tokens[r], pos, ws.x.data() + n * D);
        ws.position[n] = pos;
        ws.keys[n] = batch.keys_.get() + r * batch.capacity_ * D;
        ws.values[n] = batch.values_.get() + r * batch.capacity_ * D;
        ws.row[n] = r;
        ++n;
    }
    if (n != 0) run_layers(model, ws, n, batch.layer_stride_);
    float* out = batch.hidden_.data();
    std::size_t j = 0;
    for (std::size_t r = 0; r < batch.rows_; ++r) {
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
std::array<float, N> head(const PlaygenModel& m, const std::vector<float>& w,
                          const std::vector<float>& b, std::span<const float> hidden,
                          std::span<float> scratch) {
    const std::size_t D = m.d_model;
    if (hidden.size() < D || scratch.size() < D || w.size() < N * D || b.size() < N)
        fatal(fmt::format("playgen head: hidden {} and scratch {} floats for width {}",
                          hidden.size(), scratch.size(), D));
    const kernels::Ops& k = kernels::ops();
    k.rms_norm(hidden.data(), m.final_norm.data(), scratch.data(), D);
    std::array<float, N> out;
    k.matmul(w.data(), D, b.data(), scratch.data(), D, out.data(), N, D, N, 1, false);
    return out;
}

} // namespace

CardLogits card_logits(const PlaygenModel& model, std::span<const float> hidden,
                       std::span<float> scratch) {
    return head<CARD_LOGITS>(model, model.card_w, model.card_b, hidden, scratch);
}

BidLogits bid_logits(const PlaygenModel& model, std::span<const float> hidden,
                     std::span<float> scratch) {
    if (!model.has_bid_head) fatal("playgen: the model has no bid head");
    return head<BID_LOGITS>(model, model.bid_w, model.bid_b, hidden, scratch);
}

} // namespace duvrel::playgen
