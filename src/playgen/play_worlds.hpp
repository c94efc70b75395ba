// Play worlds from playgen: from an observer's context at some point of the
// play, the model plays the rest of the deal card by card for every seat, in
// many rows at once over a batch cache copied from the context's; the cards
// each seat ends up playing are its hand in one world.
//
// The pieces are public so that other generators (whole deals from the
// auction) drive the same rows: a row's card is `generate_card`, its tokens
// `to_act_token` and the returned card token, its step `forward_step`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/game.hpp"
#include "interfaces/interfaces.hpp"
#include "platform/rng.hpp"
#include "playgen/context.hpp"
#include "playgen/evidence.hpp"
#include "playgen/infer.hpp"

namespace duvrel::playgen {

// Temperature sampling over the indices of `mask`: weights
// exp((logit - max) / T') with T' = max(T, 0.001) (NaN gives 0.001), one
// 32-bit draw u, r = S * ((u >> 8) * 2^-24), then the first index in
// ascending order at which r, less the weights so far, is at most 0. When
// rounding leaves r above 0, the last index with a positive weight; with no
// positive weight at all, the highest index of the mask (0 for none).
std::uint8_t sample_card_from_logits(const CardLogits& logits, CardMask mask, float temperature,
                                     platform::RandomSource& rng);
// The same over the 43 bid codes of `legal` (bit a: action a).
std::uint8_t sample_bid_from_logits(const BidLogits& logits, std::uint64_t legal, float temperature,
                                    platform::RandomSource& rng);

// One generated row: its play state, the cards generated for each seat and
// the observer's cards not yet generated.
struct PlayRow {
    RowPlayState state;
    search::World world;
    CardMask observer_hand = 0;
};

// The card of the row's seat to act, drawn from the card head over the row's
// hidden state (`scratch`: D floats). The observer's cards follow
// `sampler_legal_cards` on its remaining hand, any other seat takes one of
// its `candidate_cards`. The card joins the seat's world hand and the row's
// play (`RowPlayState::play`); the result is its token to run next. None,
// without a draw, when the seat has no allowed card or no card left: the
// row dies.
std::optional<Token> generate_card(const PlaygenModel& model, const GenerationStart& start,
                                   PlayRow& row, std::span<const float> hidden,
                                   std::span<float> scratch, float temperature,
                                   platform::RandomSource& rng);

// At most n worlds for the context's observer at `position` (the context
// must have observed every action up to it): one batch of n rows, flushing
// the context's pending tokens first. A world holds each seat's cards still
// to play, the observer's being its real hand; rows whose hand sizes come
// out wrong are dropped. Empty when the context cannot generate there.
// Batch sizes too large to hold are an allocation failure.
std::vector<search::World> sample_play_worlds(PlaygenContext& context,
                                              const engine::GameState& position, std::size_t n,
                                              float temperature, platform::RandomSource& rng);

} // namespace duvrel::playgen
