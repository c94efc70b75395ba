// Belief observations: the fixed-layout float vectors the belief network
// reads, built for an observer seat (not necessarily the seat to act). Four
// layouts, told apart by width: 108 (the bid observation of the observer,
// during the auction), 304 (the play so far, the auction, the contract and
// the caller's 96 cannot-hold floats), 330 (the play by seat, voids, score
// and trick state) and 380 (304 followed by the led suits, trick winners and
// failures to follow of the completed tricks). Left, partner and right are
// the seats after, opposite and before the observer.
//
// The encoders write into a caller-owned buffer, cleared first, and allocate
// nothing. A buffer shorter than the layout, an observer or trick_leader
// above 3, more than 8 completed tricks or a play_order entry above 31 is a
// fatal error; a card byte above 31 on the table or in the trick history is
// no card.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "bid/bid_obs.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/deal_context.hpp"
#include "engine/game.hpp"

namespace duvrel::belief {

using bid::BidHistory;
using dmc::PlayHistory; // play_order, bid_history, played_by, dealer
using engine::GameState;
using engine::Seat;
using engine::DealContext;

inline constexpr std::size_t BELIEF_OBS_108 = 108;
inline constexpr std::size_t BELIEF_OBS_304 = 304;
inline constexpr std::size_t BELIEF_OBS_330 = 330;
inline constexpr std::size_t BELIEF_OBS_380 = 380;
inline constexpr std::size_t CANNOT_HOLD_DIM = 96;     // left, partner, right: 32 each

// The widths of the four layouts, and those a belief matrix of the play
// phase is built from (the 108 layout describes the auction only).
constexpr bool is_belief_obs_width(std::size_t d) {
    return d == BELIEF_OBS_108 || d == BELIEF_OBS_304 || d == BELIEF_OBS_330 || d == BELIEF_OBS_380;
}
constexpr bool is_play_belief_width(std::size_t d) {
    return d == BELIEF_OBS_304 || d == BELIEF_OBS_330 || d == BELIEF_OBS_380;
}
inline constexpr std::size_t BELIEF_380_EXTRA_DIM = 76; // entries 304..379

// Index layout of the 304 layout (and the first 304 entries of the 380 one).
namespace obs304 {
inline constexpr std::size_t HAND = 0;
inline constexpr std::size_t PLAYED_BY = 32; // seat code: me 0.25, left 0.5, partner 0.75, right 1
inline constexpr std::size_t TRICK_NUMBER = 64;
inline constexpr std::size_t TRICK_PLACE = 96;
inline constexpr std::size_t AUCTION = 128;
inline constexpr std::size_t TRUMP = 200;
inline constexpr std::size_t VALUE = 204;
inline constexpr std::size_t OUR_CONTRACT = 205;
inline constexpr std::size_t THEIR_CONTRACT = 206;
inline constexpr std::size_t COINCHE = 207;
inline constexpr std::size_t CANNOT_HOLD = 208;
} // namespace obs304

// Index layout of the 76 entries the 380 layout adds.
namespace obs380 {
inline constexpr std::size_t LED_SUIT = 304;     // by card: (led suit + 1) / 5
inline constexpr std::size_t WINNER = 336;       // 336 + 4t + winner seen from me
inline constexpr std::size_t NOT_FOLLOWED = 368; // left, partner, right: 4 suits each
} // namespace obs380

// Index layout of the 330 layout.
namespace obs330 {
inline constexpr std::size_t HAND = 0;
inline constexpr std::size_t PLAYED = 32; // me, left, partner, right: 32 each
inline constexpr std::size_t TRICK_NUMBER = 160;
inline constexpr std::size_t TRICK_PLACE = 192;
inline constexpr std::size_t AUCTION = 224;
inline constexpr std::size_t TRUMP = 296;
inline constexpr std::size_t VALUE = 300;
inline constexpr std::size_t OUR_CONTRACT = 301;
inline constexpr std::size_t THEIR_CONTRACT = 302;
inline constexpr std::size_t COINCHE = 303;
inline constexpr std::size_t VOIDS = 304; // left, partner, right: 4 each
inline constexpr std::size_t POINTS = 316; // ours, theirs
inline constexpr std::size_t TRICKS = 318; // ours, theirs
inline constexpr std::size_t SEAT = 320;   // me relative to the state's dealer, one-hot
inline constexpr std::size_t LED_SUIT = 324;
inline constexpr std::size_t TRICK_INDEX = 328;
inline constexpr std::size_t TRICK_COUNT = 329;
} // namespace obs330

// The 72-float auction block at buffer[base, base + 72), cleared first, with
// the observer as me.
void encode_bid_history(std::span<float> buffer, std::size_t base, BidHistory bid_history,
                        Seat observer, Seat dealer);

// The 108 layout: the observer's hand, the auction block (base 32) and the
// observer's seat relative to the state's dealer.
void encode_belief_obs_108(std::span<float> buffer, const GameState& g, BidHistory bid_history,
                           Seat observer);

// The 304 layout; `cannot_hold` holds the 96 floats of entries 208..303.
void encode_belief_obs_304(std::span<float> buffer, const GameState& g, const PlayHistory& ctx,
                           Seat observer, std::span<const float> cannot_hold);
inline void encode_belief_obs_304(std::span<float> buffer, const GameState& g,
                                  const DealContext& ctx, Seat observer,
                                  std::span<const float> cannot_hold) {
    encode_belief_obs_304(buffer, g, PlayHistory::of(ctx), observer, cannot_hold);
}

// The 330 layout.
void encode_belief_obs_330(std::span<float> buffer, const GameState& g, const PlayHistory& ctx,
                           Seat observer);
inline void encode_belief_obs_330(std::span<float> buffer, const GameState& g,
                                  const DealContext& ctx, Seat observer) {
    encode_belief_obs_330(buffer, g, PlayHistory::of(ctx), observer);
}

// Entries 304..379 of the 380 layout (cleared first; the buffer holds at
// least 380 floats), from the state's completed tricks and the trick on the
// table.
void encode_belief_obs_380_extra(std::span<float> buffer, const GameState& g, Seat observer);

// The whole 380 layout: the 304 layout, then its 76 extra entries.
void encode_belief_obs_380(std::span<float> buffer, const GameState& g, const PlayHistory& ctx,
                           Seat observer, std::span<const float> cannot_hold);
inline void encode_belief_obs_380(std::span<float> buffer, const GameState& g,
                                  const DealContext& ctx, Seat observer,
                                  std::span<const float> cannot_hold) {
    encode_belief_obs_380(buffer, g, PlayHistory::of(ctx), observer, cannot_hold);
}

// The leaders of the state's completed tricks, which the trick history does
// not store: the seat after the dealer led the first trick, and the winner
// of each trick (trick_winner under the contract's trump) led the next.
struct TrickLeaders {
    std::array<Seat, 8> seats{};
    int count = 0; // completed tricks
};
TrickLeaders completed_trick_leaders(const GameState& g);

} // namespace duvrel::belief
