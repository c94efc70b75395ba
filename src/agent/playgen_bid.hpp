// The playgen bid strategy: the bid head of a playgen model that follows the
// whole deal from the bot's seat, greedy or sampled at a temperature, with
// the improved_v2 rule bidder when the model has no answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/bot.hpp"
#include "bid/bid_strategy.hpp"
#include "platform/rng.hpp"
#include "playgen/context.hpp"
#include "playgen/model.hpp"

namespace duvrel::agent {

class PlaygenBidder final : public BidStrategy {
  public:
    static constexpr bid::BidStrategyKind FALLBACK = bid::BidStrategyKind::ImprovedV2;

    // No context until the first deal starts; a generator seeded with `seed`.
    PlaygenBidder(std::shared_ptr<const playgen::PlaygenModel> model, Seat seat, float temperature,
                  std::uint64_t seed);

    // A new context over the model, begun at the position for the bot's seat.
    // A version-3 model cannot follow a deal: fatal, with the context's text.
    void init_deal(const GameState& position) override;
    // Every action of the deal extends the context.
    void observe(const GameState& before, Seat actor, std::uint8_t action) override;
    // The model's bid for the seat to act among the legal bids: the greatest
    // logit (the lowest code on ties; pass when no legal logit is a number
    // above -infinity), or a draw at the temperature; source "playgen_bid".
    // Without a context or logits (no bid head, an overflowed or full
    // context), the rule bidder's bid, source "playgen_bid_fallback".
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;

    const std::optional<playgen::PlaygenContext>& context() const { return context_; }

  private:
    std::shared_ptr<const playgen::PlaygenModel> model_;
    std::optional<playgen::PlaygenContext> context_;
    Seat seat_;
    float temperature_;
    platform::Rng rng_;
};

} // namespace duvrel::agent
