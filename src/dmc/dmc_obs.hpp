// The play observation: 415 floats describing a play position from the seat
// to move (its hand, the trick on the table, what the other seats have
// played, the contract, voids, the score so far, the auction and the order of
// play), and the canonical layout of 411 floats that shows the same facts
// with the suits in a canonical order, trump first. Also the DMC card
// decision around a network, with canonical results mapped back to real cards.
//
// The in-place encoders allocate nothing; a buffer shorter than the layout,
// a play_order entry above 31 or a current_player above 3 is a fatal error.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "bid/bid_obs.hpp"
#include "engine/deal_context.hpp"
#include "engine/game.hpp"
#include "engine/play.hpp"
#include "suit_perm/suit_perm.hpp"

namespace duvrel::dmc {

using bid::BidHistory;
using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;
using engine::Suit;
using engine::DealContext;
using suit_perm::SuitPerm;

inline constexpr std::size_t DMC_OBS_DIM = 415;
inline constexpr std::size_t CANONICAL_DMC_OBS_DIM = 411;

// Index layout of the 415 observation.
namespace obs_idx {
inline constexpr std::size_t HAND = 0;
inline constexpr std::size_t TABLE = 32;   // me, left, partner, right: 32 each
inline constexpr std::size_t PLAYED = 160; // left, partner, right: 32 each
inline constexpr std::size_t TRUMP = 256;
inline constexpr std::size_t VALUE = 260;
inline constexpr std::size_t OUR_CONTRACT = 261;
inline constexpr std::size_t COINCHE = 262;
inline constexpr std::size_t VOIDS = 263; // left, partner, right: 4 each
inline constexpr std::size_t POINTS = 275; // mine, theirs
inline constexpr std::size_t TRICKS = 277; // mine, theirs
inline constexpr std::size_t AUCTION = 279;
inline constexpr std::size_t TRICK_NUMBER = 351;
inline constexpr std::size_t TRICK_PLACE = 383;
} // namespace obs_idx

// Index layout of the canonical 411 observation (no trump one-hot).
namespace canon_idx {
inline constexpr std::size_t HAND = 0;
inline constexpr std::size_t TABLE = 32;
inline constexpr std::size_t PLAYED = 160;
inline constexpr std::size_t VALUE = 256;
inline constexpr std::size_t OUR_CONTRACT = 257;
inline constexpr std::size_t COINCHE = 258;
inline constexpr std::size_t VOIDS = 259;
inline constexpr std::size_t POINTS = 271;
inline constexpr std::size_t TRICKS = 273;
inline constexpr std::size_t AUCTION = 275;
inline constexpr std::size_t TRICK_NUMBER = 347;
inline constexpr std::size_t TRICK_PLACE = 379;
} // namespace canon_idx

// What the observation needs besides the position: the Env's histories or
// those of a DealContext.
struct PlayHistory {
    const std::array<CardMask, 4>& played_by;
    std::span<const Card> play_order;
    BidHistory bid_history;
    Seat dealer;

    static PlayHistory of(const DealContext& ctx) {
        return {ctx.played_by, ctx.play_order, ctx.bid_history, ctx.dealer};
    }
};

// Writes the 415 layout into buffer[0..415), cleared first.
void encode_dmc_obs(std::span<float> buffer, const GameState& g, const PlayHistory& h);
inline void encode_dmc_obs(std::span<float> buffer, const GameState& g, const DealContext& ctx) {
    encode_dmc_obs(buffer, g, PlayHistory::of(ctx));
}

// The 415 layout as a new vector.
std::vector<float> encode_observation(const GameState& g, const std::array<CardMask, 4>& played_by,
                                      std::span<const Card> play_order, BidHistory bid_history,
                                      Seat dealer);

// Slot 0 is the trump suit; the other suits follow by (cards of the suit in
// holding) * 256 + (suit byte of holding), descending, ties in suit order.
// A trump above 3 is a fatal error.
SuitPerm canonical_suit_order(Suit trump, CardMask holding);

// Writes the 411 layout into buffer[0..411), cleared first, and returns the
// permutation used (from the trump and the observer's hand as dealt).
SuitPerm encode_dmc_obs_canonical(std::span<float> buffer, const GameState& g, const PlayHistory& h);
inline SuitPerm encode_dmc_obs_canonical(std::span<float> buffer, const GameState& g,
                                         const DealContext& ctx) {
    return encode_dmc_obs_canonical(buffer, g, PlayHistory::of(ctx));
}

// A decision over canonical cards: `decide(obs, legal)` (the network's
// forward pass and masked argmax, e.g. DmcNet::decide) is offered the real
// legal cards as canonical cards, and its best_action and the card of every
// q_values pair come back as real cards, the list keeping its order.
template <class Decide>
auto decide_canonical(Decide&& decide, std::span<const float> obs, CardMask legal, SuitPerm perm) {
    auto choice = decide(obs, suit_perm::canonical_cards(perm, legal));
    choice.best_action = suit_perm::real_card(perm, choice.best_action & 31);
    for (auto& entry : choice.q_values) entry.first = suit_perm::real_card(perm, entry.first & 31);
    return choice;
}

// The floats a DMC player's observation buffer needs for a network of
// `obs_dim` inputs: the 411 layout for a canonical network, else the 415
// one (the network reads its first obs_dim floats, or completes them with
// zeros).
constexpr std::size_t dmc_buffer_floats(std::size_t obs_dim) {
    return obs_dim == CANONICAL_DMC_OBS_DIM ? CANONICAL_DMC_OBS_DIM : DMC_OBS_DIM;
}

// The DMC card decision of a player: `decide(obs, legal)` as above;
// `buffer` is the player's observation buffer of dmc_buffer_floats floats.
// Canonical players encode the 411 layout and decide through
// decide_canonical; the others encode the 415 layout and offer the real
// legal cards.
template <class Decide>
auto dmc_act(Decide&& decide, std::span<float> buffer, bool canonical, const GameState& g,
             const PlayHistory& h) {
    if (!canonical) {
        encode_dmc_obs(buffer, g, h); // checks the seat before legal_moves reads its hand
        return decide(std::span<const float>(buffer), engine::legal_moves(g));
    }
    const SuitPerm perm = encode_dmc_obs_canonical(buffer, g, h);
    return decide_canonical(decide, buffer, engine::legal_moves(g), perm);
}
template <class Decide>
auto dmc_act(Decide&& decide, std::span<float> buffer, bool canonical, const GameState& g,
             const DealContext& ctx) {
    return dmc_act(decide, buffer, canonical, g, PlayHistory::of(ctx));
}

} // namespace duvrel::dmc
