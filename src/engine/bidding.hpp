// The auction state machine, the legal bids, and the single entry that
// applies any action (a bid in the auction, a card in the play).
#pragma once

#include <cstdint>

#include "engine/game.hpp"
#include "engine/play.hpp"

namespace duvrel::engine {

// Bit a set when BidAction a is legal for the seat to act.
inline std::uint64_t legal_bid_mask(const GameState& g) {
    constexpr std::uint64_t all_bids = (std::uint64_t{1} << 41) - 1; // pass, 80..160, capot
    if (g.bid_value == 0) return all_bids;
    std::uint64_t mask = 1; // pass
    const bool same_team = team_of(g.current_player) == team_of(g.bidder);
    if (g.auction_coinche == 0) {
        if (!same_team) mask |= std::uint64_t{1} << COINCHE;
        if (g.bid_value < CAPOT_VALUE) {
            // Levels strictly above the current one: codes 4(v - 7) + 1 and up.
            const int first = 4 * (g.bid_value - 7) + 1;
            if (first <= 36) mask |= ((std::uint64_t{1} << 37) - 1) & ~((std::uint64_t{1} << first) - 1);
            mask |= std::uint64_t{0xF} << CAPOT_FIRST;
        }
    } else if (g.auction_coinche == 1 && same_team) {
        mask |= std::uint64_t{1} << SURCOINCHE;
    }
    return mask;
}

// The legal actions of the state: bids in the auction, cards in the play.
inline std::uint64_t legal_actions(const GameState& g) {
    switch (g.phase) {
    case Phase::Bidding: return legal_bid_mask(g);
    case Phase::Playing: return legal_moves(g);
    default: return 0;
    }
}

namespace detail {
inline void end_auction(GameState& g) {
    g.contract = {g.bid_suit, g.bid_value, team_of(g.bidder), g.auction_coinche};
    start_play(g);
    g.trick_count = 0;
    g.current_trick.fill(NO_CARD);
}
[[noreturn]] void terminal_step();
} // namespace detail

inline void GameState::step(std::uint8_t action) {
    if (phase == Phase::Playing) {
        play_card(*this, action);
        return;
    }
    if (phase != Phase::Bidding) detail::terminal_step();
    const Seat p = current_player;
    if (action == PASS) {
        ++passes;
        if (bid_value != 0 && passes >= 3) return detail::end_auction(*this);
        if (bid_value == 0 && passes >= 4) {
            phase = Phase::Done;
            return;
        }
    } else if (action <= 40) {
        const auto [value, suit] = decode_bid(action);
        bid_value = value;
        bid_suit = suit;
        bidder = p;
        auction_coinche = 0;
        passes = 0;
    } else if (action == COINCHE) {
        auction_coinche = 1;
        passes = 0;
    } else { // surcoinche; codes above 42 never reach the engine
        auction_coinche = 2;
        return detail::end_auction(*this);
    }
    current_player = next_seat(p);
}

} // namespace duvrel::engine
