// The seated bot an Agent holds, and the interface of bid strategies. The one
// bot, CompositeBot, joins a bid strategy (the auction) and a play method
// (the play): both halves see every action of the deal, and each decision
// goes to the half whose phase it is. Also the refusals every decider shares
// and the seed each part of a bot gets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/interfaces.hpp"

namespace duvrel::agent {

using engine::DealContext;
using engine::GameState;
using engine::Seat;
using search::AgentError;
using search::AgentResult;
using search::CheckedPosition;
using search::Decision;
using search::PlayMethod;

// A bidder: the same shape as PlayMethod without a time budget.
class BidStrategy {
  public:
    virtual ~BidStrategy() = default;
    // A new deal starts.
    virtual void init_deal(const GameState& /*position*/) {}
    // One action of any seat, bids and cards, with the position before it.
    virtual void observe(const GameState& /*before*/, Seat /*actor*/, std::uint8_t /*action*/) {}
    // A bid code (0..42) for the seat to act.
    virtual AgentResult<Decision> act(const GameState& position, const DealContext& ctx) = 0;
    // The same at a position already checked; a strategy whose door checks
    // overrides it to skip that check. By default the door.
    virtual AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) {
        return act(position.state(), ctx);
    }
};

class Bot {
  public:
    virtual ~Bot() = default;
    virtual const std::string& name() const = 0;
    virtual Seat seat() const = 0;
    virtual void init_deal(const GameState& position) = 0;
    virtual void observe(const GameState& before, Seat actor, std::uint8_t action) = 0;
    virtual AgentResult<Decision> decide(const GameState& position, const DealContext& ctx) = 0;
    virtual AgentResult<std::uint8_t> action(const GameState& position, const DealContext& ctx) = 0;
    // The same at a position already checked, which no part checks again.
    virtual AgentResult<Decision> decide(const CheckedPosition& position, const DealContext& ctx) = 0;
    virtual AgentResult<std::uint8_t> action(const CheckedPosition& position,
                                             const DealContext& ctx) = 0;
    virtual void set_time_ms(std::uint32_t ms) = 0;
};

// The answer of every card player at a finished deal.
AgentError deal_over_error();

// The refusal of a position that fails a decider's check (CheckedPosition::
// check), worded for a decider of `phase` (a card player for Phase::Playing,
// a bidder for Phase::Bidding): "no card to play in a state with a bad
// {field}", "no bid to make in a state where {fault}".
AgentError check_refusal(const search::PositionFault& fault, engine::Phase phase);

// Why a decider of `phase` cannot decide at a checked position, or nothing: a
// finished deal (deal_over_error), the other phase, a card player's mover
// without a card. A door meets these after the check's.
std::optional<AgentError> phase_refusal(const CheckedPosition& position, engine::Phase phase);

// The GameState door of a decider that works on checked positions: the
// check (check_refusal), then the decider's act on the checked position.
template <class Decider>
AgentResult<Decision> act_at_door(Decider& decider, const GameState& position,
                                  const DealContext& ctx, engine::Phase phase) {
    const auto checked = CheckedPosition::check(position);
    if (!checked) return std::unexpected(check_refusal(checked.error(), phase));
    return decider.act(*checked, ctx);
}

class CompositeBot final : public Bot {
  public:
    CompositeBot(std::string label, std::unique_ptr<BidStrategy> bid,
                 std::unique_ptr<PlayMethod> play, Seat seat);

    const std::string& name() const override { return label_; }
    Seat seat() const override { return seat_; }
    // The bid strategy first, then the play method.
    void init_deal(const GameState& position) override;
    void observe(const GameState& before, Seat actor, std::uint8_t action) override;
    // The bid strategy in the auction, the play method in the play; a
    // finished deal has no action to choose (deal_over_error). The seat to
    // act need not be the bot's own. A position of the play is checked here
    // (check_refusal), one of the auction by the bid strategy's own door.
    AgentResult<Decision> decide(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> decide(const CheckedPosition& position, const DealContext& ctx) override;
    // decide, keeping only the action.
    AgentResult<std::uint8_t> action(const GameState& position, const DealContext& ctx) override;
    AgentResult<std::uint8_t> action(const CheckedPosition& position,
                                     const DealContext& ctx) override;
    // The play method's budget; bid strategies have none of this kind.
    void set_time_ms(std::uint32_t ms) override;

    BidStrategy& bid() { return *bid_; }
    PlayMethod& play() { return *play_; }

  private:
    std::string label_;
    std::unique_ptr<BidStrategy> bid_;
    std::unique_ptr<PlayMethod> play_;
    Seat seat_;
};

// The seed of every generator a bot's parts get: seed XOR ((seat + 1) x
// 0x9e3779b97f4a7c15), wrapping, so the four seats of one seed differ.
constexpr std::uint64_t derive_seed(std::uint64_t seed, Seat seat) {
    return seed ^ ((std::uint64_t{seat} + 1) * 0x9e3779b97f4a7c15ull);
}

} // namespace duvrel::agent
