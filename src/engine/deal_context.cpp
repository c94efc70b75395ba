/*
 * Fills the deal record: start_deal empties it, then record, given the position before each
 * action, files a bid or hands a card to record_card.
 */
#include "engine/deal_context.hpp"

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::engine {

void DealContext::start_deal(const GameState& g) {
    play_order.clear();
    bid_history.clear();
    played_by = {};
    dealer = g.dealer;
}

void DealContext::record(const GameState& before, std::uint8_t action) {
    if (before.phase == Phase::Bidding) bid_history.emplace_back(before.current_player, action);
    else if (before.phase == Phase::Playing) record_card(before.current_player, action);
}

void DealContext::record_card(Seat seat, Card card) {
    // Checked first, since seat indexes played_by and card picks a bit of the mask.
    if (seat > 3 || card > 31) fatal(fmt::format("deal record: seat {} playing card {}", seat, card));
    play_order.push_back(card);
    played_by[seat] |= bit(card);
}

} // namespace duvrel::engine
