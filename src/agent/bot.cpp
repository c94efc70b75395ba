/*
 * Sends each decision of a deal to one of two owned halves, chosen by the phase of the position,
 * and words the refusals given when there is nothing to decide. A raw position of the play is
 * checked first and continues through the checked overload of decide, while a raw auction position
 * goes straight to the bid half. Deal starts and observed actions reach both halves whatever the
 * phase, so each can follow the whole deal. Refusals travel back as error values, but a missing
 * half ends in fatal at construction.
 */
#include "agent/bot.hpp"

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::agent {

using engine::Phase;

AgentError deal_over_error() { return AgentError::unsupported("no legal action: the deal is over"); }

AgentError check_refusal(const search::PositionFault& fault, Phase phase) {
    const char* what = phase == Phase::Playing ? "card to play" : "bid to make";
    if (fault.check == search::PositionFault::Check::Field)
        return AgentError::unsupported(fmt::format("no {} in a state with a bad {}", what, fault.text));
    return AgentError::unsupported(fmt::format("no {} in a state where {}", what, fault.text));
}

std::optional<AgentError> phase_refusal(const CheckedPosition& checked, Phase phase) {
    const GameState& position = checked.state();
    const char* what = phase == Phase::Playing ? "card to play" : "bid to make";
    if (position.phase == Phase::Done) return deal_over_error();
    // Done was answered above, so a phase other than Playing can be called the auction here. A
    // bidder asked during the play gets "no bid to make during the play".
    if (position.phase != phase)
        return AgentError::unsupported(fmt::format(
            "no {} during the {}", what, position.phase == Phase::Playing ? "play" : "auction"));
    // Tested last, once the phase is known to match, so a bidder is not refused for an empty hand.
    if (phase == Phase::Playing && position.hands[position.current_player] == 0)
        return AgentError::unsupported("no legal action: the seat to play holds no card");
    return std::nullopt;
}

CompositeBot::CompositeBot(std::string label, std::unique_ptr<BidStrategy> bid,
                           std::unique_ptr<PlayMethod> play, Seat seat)
    : label_(std::move(label)), bid_(std::move(bid)), play_(std::move(play)), seat_(seat) {
    // The members are tested, not the parameters: those were moved from in the initializer list
    // and are null by now.
    if (!bid_ || !play_) fatal("a seated bot needs a bid strategy and a play method");
}

void CompositeBot::init_deal(const GameState& position) {
    bid_->init_deal(position);
    play_->init_deal(position);
}

void CompositeBot::observe(const GameState& before, Seat actor, std::uint8_t action) {
    bid_->observe(before, actor, action);
    play_->observe(before, actor, action);
}

AgentResult<Decision> CompositeBot::decide(const GameState& position, const DealContext& ctx) {
    switch (position.phase) {
    case Phase::Bidding: return bid_->act(position, ctx);
    case Phase::Playing: {
        // The checked position built here is handed on, so the play half is reached with a
        // position that passed the check.
        const auto checked = CheckedPosition::check(position);
        if (!checked) return std::unexpected(check_refusal(checked.error(), Phase::Playing));
        return decide(*checked, ctx);
    }
    default: return std::unexpected(deal_over_error());
    }
}

AgentResult<Decision> CompositeBot::decide(const CheckedPosition& position, const DealContext& ctx) {
    switch (position.state().phase) {
    case Phase::Bidding: return bid_->act(position, ctx);
    case Phase::Playing:
        // Not every play method refuses a position without a card to play
        // (the rule, heuristic and tree-search players choose from what the
        // mover holds): none is asked then.
        if (auto refusal = phase_refusal(position, Phase::Playing))
            return std::unexpected(std::move(*refusal));
        return play_->act(position, ctx);
    default: return std::unexpected(deal_over_error());
    }
}

AgentResult<std::uint8_t> CompositeBot::action(const GameState& position, const DealContext& ctx) {
    auto d = decide(position, ctx);
    if (!d) return std::unexpected(std::move(d.error()));
    return d->action;
}

AgentResult<std::uint8_t> CompositeBot::action(const CheckedPosition& position,
                                               const DealContext& ctx) {
    auto d = decide(position, ctx);
    if (!d) return std::unexpected(std::move(d.error()));
    return d->action;
}

void CompositeBot::set_time_ms(std::uint32_t ms) { play_->set_time_ms(ms); }

} // namespace duvrel::agent
