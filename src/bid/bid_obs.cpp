/*
 * Encodes a position and its auction as floats in layers: a 108-entry base, then scores, belote
 * bits and suit strengths as the requested width grows. The wider layouts extend the narrower ones
 * at fixed indices, so a group that moves breaks every width containing it. The canonical encoder
 * first writes the real-suit layout, then reorders its suit-indexed groups in place and returns
 * the permutation, which a caller needs to map a canonical suit back to a real one. No state is
 * kept between calls.
 */
#include "bid/bid_obs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/obs_parts.hpp"
#include "platform/fatal.hpp"

namespace duvrel::bid {

using engine::BID_VALUES;
using engine::Suit;
using engine::suit_byte;

namespace {

constexpr std::uint8_t QUEEN_KING_BITS = (1u << engine::QUEEN) | (1u << engine::KING);

void check_buffer(std::span<float> buffer, std::size_t needed) {
    obs_parts::check_buffer(buffer, needed, "bid");
}

// The seat to act, the observer of every encoder.
Seat observer(const GameState& g) { return obs_parts::current_observer(g, "bid"); }

bool is_supported_dim(std::size_t obs_dim) {
    return std::find(BID_OBS_DIMS.begin(), BID_OBS_DIMS.end(), obs_dim) != BID_OBS_DIMS.end();
}

void write_base(float* out, const GameState& g, BidHistory history) {
    const Seat me = observer(g);
    std::memset(out, 0, BID_OBS_DIM * sizeof(float));
    for (engine::Card c : engine::cards(g.hands[me])) out[bid_idx::HAND + c] = 1.0f;
    encode_auction_block(out + bid_idx::AUCTION, history, me, g.dealer);
    // The index counts seats after the dealer: dealer 3 and me 0 give -3 & 3 = 1, so the first
    // speaker sets entry 105.
    out[bid_idx::SEAT + ((me - g.dealer) & 3)] = 1.0f;
}

// Entries 108..112: scores, win probability, distance to the finish, gap.
void write_scores(float* out, std::int32_t my, std::int32_t opp, bool extended) {
    const float m = static_cast<float>(my), o = static_cast<float>(opp);
    out[bid_idx::MY_SCORE] = std::clamp(m / 2000.0f, 0.0f, 1.0f);
    out[bid_idx::OPP_SCORE] = std::clamp(o / 2000.0f, 0.0f, 1.0f);
    if (!extended) return;
    // The points both sides still lack. The floor of 1 keeps the base of pow positive: at 2100 to
    // 2050 the sum is -150, and a negative base with exponent 0.8 gives NaN.
    const float r = std::max((2000.0f - o) + (2000.0f - m), 1.0f);
    // A logistic curve that is 0.5 at equal scores and steepens near the finish: a 100-point lead
    // is worth about 0.55 at 1000 to 900 and about 0.60 at 1900 to 1800.
    out[bid_idx::WIN_PROB] =
        1.0f / (std::exp(-1.7f * (m - o) / (std::pow(r, 0.8f) + 340.0f)) + 1.0f);
    out[bid_idx::LEADER_DIST] = std::clamp((2000.0f - std::max(m, o)) / 2000.0f, 0.0f, 1.0f);
    out[bid_idx::DIFF] = std::clamp((m - o) / 2000.0f, -1.0f, 1.0f);
}

void write_belote_bits(float* out, CardMask hand) {
    // Written 0 or 1: entries past 107 are not cleared, and a bot's buffer
    // lives across decisions.
    for (Suit s = 0; s < 4; ++s)
        out[bid_idx::BELOTE + s] =
            (suit_byte(hand, s) & QUEEN_KING_BITS) == QUEEN_KING_BITS ? 1.0f : 0.0f;
}

void write_strengths(float* out, const GameState& g, Seat me) {
    const CardMask hand = g.hands[me];
    // The opponents' current bid suit is not a candidate; a partner's is.
    const bool skip = g.bid_value != 0 && ((me ^ g.bidder) & 1) == 1;
    int best = 0, second = 0;
    for (Suit s = 0; s < 4; ++s) {
        const int v = suit_strength(hand, s);
        // Written before the skip below, so the opponents' suit still shows its own strength and
        // is left out of best and second only.
        out[bid_idx::STRENGTH + s] = std::min(static_cast<float>(v) / 35.0f, 1.0f);
        if (skip && s == g.bid_suit) continue;
        // An equal value goes to second: strengths 12, 20, 15, 20 end with best 20 and second 20.
        if (v > best) {
            second = best;
            best = v;
        } else if (v > second) {
            second = v;
        }
    }
    out[bid_idx::BEST] = std::clamp(static_cast<float>(best) / 35.0f, 0.0f, 1.0f);
    out[bid_idx::SECOND] = std::clamp(static_cast<float>(second) / 35.0f, 0.0f, 1.0f);
}

// The floats the layout of a width writes.
std::size_t written_dim(std::size_t obs_dim) {
    return is_supported_dim(obs_dim) ? obs_dim : BID_OBS_DIM;
}

} // namespace

void encode_auction_block(float* out, BidHistory history, Seat me, Seat dealer,
                          const std::array<std::uint8_t, 4>& slot_of) {
    const BidHistory window = auction_window(history);
    // Slot 0 belongs to the first speaker, seen from me.
    const std::size_t offset = static_cast<std::size_t>((dealer + 1 - me) & 3);
    // The offset moves the first entry along: dealer 3 and me 1 give 3, so slots 0 to 2 stay
    // cleared. The slot bound keeps such a shifted window inside the 72 floats.
    for (std::size_t i = 0; i < window.size() && offset + i < AUCTION_SLOTS; ++i) {
        float* e = out + AUCTION_SLOT_WIDTH * (offset + i);
        const BidAction a = window[i].second;
        if (a == engine::PASS) {
            e[0] = 0.2f;
        } else if (a <= 36) {
            // Actions 1 to 36 pack value and suit as 1 + 4 x value index + suit: action 7 is value
            // index 1, suit 2.
            e[0] = 0.4f;
            e[1] = static_cast<float>(BID_VALUES[(a - 1) >> 2]) * 10.0f / 250.0f;
            e[2 + (slot_of[(a - 1) & 3] & 3)] = 1.0f;
        } else if (a <= 40) {
            e[0] = 0.6f;
            e[1] = 1.0f;
            e[2 + (slot_of[a - 37] & 3)] = 1.0f;
        } else if (a == engine::COINCHE) {
            e[0] = 0.8f;
        } else if (a == engine::SURCOINCHE) {
            e[0] = 1.0f;
        }
    }
}

void encode_bid_obs(std::span<float> buffer, const GameState& g, BidHistory history) {
    check_buffer(buffer, BID_OBS_DIM);
    write_base(buffer.data(), g, history);
}

void encode_bid_obs_scores(std::span<float> buffer, const GameState& g, BidHistory history,
                           std::int32_t my, std::int32_t opp) {
    encode_bid_obs_for_dim(buffer, g, history, my, opp, BID_OBS_SCORES_DIM);
}

void encode_bid_obs_for_dim(std::span<float> buffer, const GameState& g, BidHistory history,
                            std::int32_t my, std::int32_t opp, std::size_t obs_dim) {
    // Checked for the whole layout before anything is written, so the writers below do no bounds
    // checks of their own.
    check_buffer(buffer, written_dim(obs_dim));
    float* out = buffer.data();
    write_base(out, g, history);
    if (!is_supported_dim(obs_dim) || obs_dim == BID_OBS_DIM) return;
    write_scores(out, my, opp, obs_dim >= 113);
    if (obs_dim >= 117) write_belote_bits(out, g.hands[g.current_player]);
    if (obs_dim >= 123) write_strengths(out, g, g.current_player);
}

SuitPerm bid_suit_order(CardMask hand, BidHistory history) {
    std::array<int, 4> own{}, maxbid{}, recency{};
    for (Suit s = 0; s < 4; ++s) {
        const std::uint8_t b = suit_byte(hand, s);
        // The suit byte is below 256, so card count decides first: three cards with byte 7 give
        // 775, two with byte 192 give 704. Equal keys mean identical ranks, and only then do the
        // bids matter.
        own[s] = std::popcount(b) * 256 + b;
    }
    const BidHistory window = auction_window(history);
    for (std::size_t i = 0; i < window.size(); ++i) {
        const BidAction a = window[i].second;
        if (!engine::is_contract_bid(a)) continue;
        const auto [value, suit] = engine::decode_bid(a);
        maxbid[suit] = std::max<int>(maxbid[suit], value);
        // The window has at most 12 entries, so a bid suit gets 2 to 13 and 0 can mean not yet
        // bid; later bids of the suit change nothing here.
        if (recency[suit] == 0) recency[suit] = 13 - static_cast<int>(i);
    }
    auto key = [&](Suit s) { return std::array<int, 3>{own[s], maxbid[s], recency[s]}; };
    // Stable insertion sort, greatest key first.
    std::array<Suit, 4> order = {0, 1, 2, 3};
    for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && key(order[j]) > key(order[j - 1]); --j)
            std::swap(order[j], order[j - 1]);
    return SuitPerm::from_order(order);
}

SuitPerm encode_bid_obs_canonical(std::span<float> buffer, const GameState& g, BidHistory history,
                                  std::int32_t my, std::int32_t opp, std::size_t obs_dim) {
    // The permutation goes by thresholds, not by supported widths: with 120 only 108 entries are
    // written, yet the belote group 113 to 116 is still reordered, so the buffer must reach 117.
    const std::size_t touched = std::max(written_dim(obs_dim), obs_dim >= 123   ? std::size_t{121}
                                                               : obs_dim >= 117 ? std::size_t{117}
                                                                                : std::size_t{0});
    check_buffer(buffer, touched);
    encode_bid_obs_for_dim(buffer, g, history, my, opp, obs_dim);
    const SuitPerm perm = bid_suit_order(g.hands[g.current_player], history);
    if (perm.is_identity()) return perm;

    float* out = buffer.data();
    // Moves the four suit-indexed groups of `width` floats at `base` into slot order.
    auto permute = [&](std::size_t base, std::size_t width) {
        // The copy keeps the sources intact while groups are overwritten; 32 floats hold the
        // widest case, the hand's four groups of 8.
        std::array<float, 32> old;
        std::memcpy(old.data(), out + base, 4 * width * sizeof(float));
        for (unsigned k = 0; k < 4; ++k)
            std::memcpy(out + base + width * k, old.data() + width * perm.suit(k),
                        width * sizeof(float));
    };
    permute(bid_idx::HAND, 8);
    // The + 2 steps over kind and value, which do not depend on the suit.
    for (std::size_t slot = 0; slot < AUCTION_SLOTS; ++slot)
        permute(bid_idx::AUCTION + AUCTION_SLOT_WIDTH * slot + 2, 1);
    if (obs_dim >= 117) permute(bid_idx::BELOTE, 1);
    if (obs_dim >= 123) permute(bid_idx::STRENGTH, 1);
    return perm;
}

} // namespace duvrel::bid
