/*
 * Bids from a playgen model that follows the deal as it unfolds. init_deal must come first, then
 * observe for each action, so that act can ask the context for logits over the auction so far.
 * Before any deal has begun, observe does nothing and act takes the rule bidder's bid.
 */
#include "agent/playgen_bid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/bidding.hpp"

namespace duvrel::agent {

using engine::Phase;

PlaygenBidder::PlaygenBidder(std::shared_ptr<const playgen::PlaygenModel> model, Seat seat,
                             float temperature, std::uint64_t seed)
    : model_(std::move(model)), seat_(seat), temperature_(temperature),
      rng_(platform::Rng::from_seed(seed)) {}

void PlaygenBidder::init_deal(const GameState& position) {
    // Replaces any earlier context, so nothing of the last deal carries over. The generator is not
    // reseeded here and runs on from deal to deal.
    context_.emplace(model_); // refuses a version-3 model
    context_->begin(position, seat_);
}

void PlaygenBidder::observe(const GameState& before, Seat actor, std::uint8_t action) {
    if (context_) context_->observe(before, actor, action);
}

AgentResult<Decision> PlaygenBidder::act(const GameState& position, const DealContext& ctx) {
    return act_at_door(*this, position, ctx, Phase::Bidding);
}

AgentResult<Decision> PlaygenBidder::act(const CheckedPosition& checked, const DealContext&) {
    if (auto refusal = phase_refusal(checked, Phase::Bidding))
        return std::unexpected(std::move(*refusal));
    const GameState& position = checked.state();
    const std::uint64_t legal = engine::legal_actions(position);
    Decision d;
    std::optional<playgen::BidLogits> logits;
    if (context_) logits = context_->query_bid_logits(position.current_player, position.phase);
    if (logits) {
        const auto& q = *logits;
        int pick = -1;
        if (temperature_ > 0.0f) {
            float m = -std::numeric_limits<float>::infinity();
            for (std::uint64_t b = legal; b; b &= b - 1)
                if (const float l = q[std::countr_zero(b)]; l > m) m = l;
            const float t = std::max(temperature_, 0.001f);
            std::array<float, playgen::BID_LOGITS> w{};
            float total = 0.0f;
            for (std::uint64_t b = legal; b; b &= b - 1) {
                const int i = std::countr_zero(b);
                // Subtracting the greatest legal logit makes the largest weight exp(0) = 1, so
                // finite logits cannot overflow. Logits 2 and 1 at temperature 0.5 weigh 1 and
                // about 0.135; r = 1.1 passes the first and stops at the second.
                w[i] = std::exp((q[i] - m) / t);
                total += w[i];
            }
            float r = total * platform::uniform_float(rng_);
            for (int i = 0; i < static_cast<int>(w.size()); ++i) {
                // Illegal actions keep weight 0; without this skip, r = 0 would stop at code 0
                // even if it were illegal.
                if (w[i] == 0.0f) continue;
                r -= w[i];
                if (r <= 0.0f) {
                    pick = i;
                    break;
                }
            }
            // Rounding can leave r above 0 after the last weight, and a NaN r never compares <= 0.
            // An empty legal mask gives 63 - 64 = -1, which the check below turns away.
            if (pick < 0) pick = 63 - std::countl_zero(legal); // the highest legal action
        } else {
            float best = -std::numeric_limits<float>::infinity();
            pick = 0;
            for (std::uint64_t b = legal; b; b &= b - 1)
                if (const int i = std::countr_zero(b); q[i] > best) {
                    best = q[i];
                    pick = i;
                }
        }
        // Greedy's starting 0 is also tested here, so it stands only when code 0 is legal;
        // otherwise the rule bidder decides.
        if (pick >= 0 && pick < 43 && ((legal >> pick) & 1)) {
            d.source = "playgen_bid";
            d.action = static_cast<std::uint8_t>(pick);
            return d;
        }
    }
    d.source = "playgen_bid_fallback";
    d.action = bid::bid_with_strategy(FALLBACK, position);
    return d;
}

} // namespace duvrel::agent
