// Bid observations: the fixed-layout float vectors the bid network reads
// (108 entries, with score-aware variants of 110, 113, 117 and 123), the
// auction block of 72 floats that the play and belief observations share,
// and the canonical suit order of a bid observation.
//
// Every encoder writes into a caller-owned buffer and allocates nothing; a
// buffer shorter than the layout it must hold is a fatal error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine/game.hpp"
#include "suit_perm/suit_perm.hpp"

namespace duvrel::bid {

using engine::BidAction;
using engine::CardMask;
using engine::GameState;
using engine::Seat;
using suit_perm::SuitPerm;

using BidHistory = std::span<const std::pair<Seat, BidAction>>;

inline constexpr std::size_t BID_OBS_DIM = 108;
inline constexpr std::size_t BID_OBS_SCORES_DIM = 113;
inline constexpr std::array<std::size_t, 5> BID_OBS_DIMS = {108, 110, 113, 117, 123};

inline constexpr std::size_t AUCTION_SLOTS = 12;
inline constexpr std::size_t AUCTION_SLOT_WIDTH = 6; // kind, value, four suits
inline constexpr std::size_t AUCTION_BLOCK_DIM = AUCTION_SLOTS * AUCTION_SLOT_WIDTH;

// Index layout of the base observation and its variants.
namespace bid_idx {
inline constexpr std::size_t HAND = 0;
inline constexpr std::size_t AUCTION = 32;
inline constexpr std::size_t SEAT = 104; // me relative to the dealer, one-hot
inline constexpr std::size_t MY_SCORE = 108;
inline constexpr std::size_t OPP_SCORE = 109;
inline constexpr std::size_t WIN_PROB = 110;
inline constexpr std::size_t LEADER_DIST = 111;
inline constexpr std::size_t DIFF = 112;
inline constexpr std::size_t BELOTE = 113;   // 113 + suit
inline constexpr std::size_t STRENGTH = 117; // 117 + suit
inline constexpr std::size_t BEST = 121;
inline constexpr std::size_t SECOND = 122;
} // namespace bid_idx

// The part of the history the auction block shows: its last 12 entries when
// it has 13 or more, else all of it.
inline BidHistory auction_window(BidHistory history) {
    return history.size() >= 13 ? history.last(AUCTION_SLOTS) : history;
}

// Writes the 72-float auction block at out[0..72) (which the caller has
// cleared) for observer `me`. A bid or capot in real suit s sets its suit
// entry at slot_of[s]: the identity for real suits, a permutation's slots
// for canonical ones.
void encode_auction_block(float* out, BidHistory history, Seat me, Seat dealer,
                          const std::array<std::uint8_t, 4>& slot_of = SuitPerm().slots());


// The 108-entry layout; entries 0..107 are cleared first.
void encode_bid_obs(std::span<float> buffer, const GameState& g, BidHistory history);
// The 113-entry layout.
void encode_bid_obs_scores(std::span<float> buffer, const GameState& g, BidHistory history,
                           std::int32_t my, std::int32_t opp);
// The 110, 113, 117 or 123 layout for those widths; any other width writes the
// 108 base layout only and leaves the rest of the buffer as it was. The buffer
// holds at least max(obs_dim, 108) floats.
void encode_bid_obs_for_dim(std::span<float> buffer, const GameState& g, BidHistory history,
                            std::int32_t my, std::int32_t opp, std::size_t obs_dim);
// encode_bid_obs_for_dim with the suits put in canonical order; returns the
// permutation (byte k = the real suit in canonical slot k).
SuitPerm encode_bid_obs_canonical(std::span<float> buffer, const GameState& g, BidHistory history,
                                  std::int32_t my, std::int32_t opp, std::size_t obs_dim);

// The canonical suit order of a bid observation: suits by (cards held * 256 +
// suit byte, highest bid in the window, how early the window first bid it),
// descending, ties in suit order.
SuitPerm bid_suit_order(CardMask hand, BidHistory history);

} // namespace duvrel::bid
