#include "agent/bid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bid/bid_obs.hpp"
#include "engine/bidding.hpp"
#include "suit_perm/suit_perm.hpp"

namespace duvrel::agent {

using engine::Phase;

namespace {

// A key whose integer order is the total order of floats (-NaN < -inf < ...
// < -0 < +0 < ... < +inf < +NaN).
std::int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    // A negative float has its 31 lower bits flipped, so a larger magnitude gives a smaller key:
    // -0 becomes -1, just under the 0 of +0.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

} // namespace

AgentResult<Decision> RuleBidder::act(const GameState& position, const DealContext& ctx) {
    return act_at_door(*this, position, ctx, Phase::Bidding);
}

AgentResult<Decision> RuleBidder::act(const CheckedPosition& position, const DealContext&) {
    if (auto refusal = phase_refusal(position, Phase::Bidding)) return std::unexpected(std::move(*refusal));
    Decision d;
    d.source = "bid_rule";
    d.action = bid::bid_with_strategy(kind_, position.state());
    return d;
}

// Actions 1 to 36 are nine levels of four suits: 80 costs nothing, action 21 (130) costs 0.125 x 5
// = 0.625 penalties and 160 one whole penalty. The negated test also returns 0 for a NaN penalty.
float bid_penalty(std::uint8_t a, float penalty) {
    if (!(penalty > 0.0f) || a == engine::PASS) return 0.0f;
    if (a <= 36) return 0.125f * static_cast<float>((a - 1) >> 2) * penalty;
    if (a <= 40) return 2.5f * penalty;
    return 0.5f * penalty;
}

float score_bias(std::uint8_t a, std::int32_t my_score, std::int32_t opp_score) {
    // 64-bit differences: the match scores are the caller's, of any size.
    const std::int64_t my = my_score, opp = opp_score;
    if (std::max(my, opp) < 1600) return 0.0f;
    const int g = a >= 1 && a <= 36 ? 10 * ((a - 1) >> 2) : 0; // 0 for 80 .. 80 for 160
    const bool high = a >= 21 && a <= 36;                      // 130 to 160
    const bool capot = a >= 37 && a <= 40;
    // Well ahead near the end, high bids lose value: 130 has g = 50 and gets -0.02, 160 gets
    // -0.08.
    if (my >= 1700 && my - opp >= 300) {
        if (high) return -0.08f * static_cast<float>(g - 40) / 40.0f;
        return capot ? -0.15f : 0.0f;
    }
    // Well behind, passing and 80 to 100 lose value, 110 stays neutral, and higher bids gain from
    // 0.016 at 120 to 0.08 at 160.
    if (opp >= 1700 && opp - my >= 400) {
        if (a == engine::PASS) return -0.1f;
        if (a >= 1 && a <= 12) return -0.04f;
        if (a >= 17 && a <= 36) return 0.08f * static_cast<float>(g - 30) / 50.0f;
        return 0.0f;
    }
    // Leads over 200 that met neither case above get no bias; closer scores get half the leader's
    // reduction.
    if (my - opp > 200 || opp - my > 200) return 0.0f;
    if (high) return -0.04f * static_cast<float>(g - 40) / 40.0f;
    return capot ? -0.08f : 0.0f;
}

AgentResult<std::unique_ptr<BidNnBidder>> BidNnBidder::create(const SharedBidWeights& weights,
                                                              const std::string& path,
                                                              BidNnSettings settings,
                                                              std::uint64_t seed) {
    if (weights.arch.obs_dim < MIN_OBS_DIM || weights.arch.hidden == 0)
        return std::unexpected(AgentError::model(fmt::format(
            "{}: a bid network of {} inputs and hidden width {} cannot read the {}-float bid "
            "observation",
            path, weights.arch.obs_dim, weights.arch.hidden, MIN_OBS_DIM)));
    return std::unique_ptr<BidNnBidder>(new BidNnBidder(bid_net_from(weights), settings, seed));
}

// obs_ takes its size from net_, since the parameter has been moved from; net_ must therefore be
// declared before obs_ in the class.
BidNnBidder::BidNnBidder(bid::BidNet net, BidNnSettings settings, std::uint64_t seed)
    : net_(std::move(net)), obs_(net_.obs_dim(), 0.0f), settings_(settings),
      rng_(platform::Rng::from_seed(seed)) {}

template <class Visit>
void BidNnBidder::score_legal(const GameState& position, const DealContext& ctx, Visit&& visit) {
    const std::size_t obs_dim = net_.obs_dim();
    const unsigned mine = position.current_player & 1u;
    const std::int32_t my = ctx.match_scores[mine], opp = ctx.match_scores[mine ^ 1u];

    // The observation: a width without a layout of its own gets the base
    // layout, the rest of the buffer staying zero.
    suit_perm::SuitPerm perm;
    if (settings_.canonical)
        perm = bid::encode_bid_obs_canonical(obs_, position, ctx.bid_history, my, opp, obs_dim);
    else
        bid::encode_bid_obs_for_dim(obs_, position, ctx.bid_history, my, opp, obs_dim);
    std::uint64_t mask = engine::legal_actions(position);
    // With canonical suits the network's outputs are in permuted order, so the mask is permuted to
    // match, and each index is mapped back before the visitor sees it.
    if (settings_.canonical) mask = suit_perm::canonical_bid_mask(perm, mask);
    const bid::BidNet::QValues q = net_.forward(obs_);

    const bool sampling = settings_.temperature > 0.0f;
    const bool biased = settings_.score_aware && obs_dim < 109;
    for (std::uint64_t m = mask & ((std::uint64_t{1} << bid::BidNet::NUM_ACTIONS) - 1); m; m &= m - 1) {
        const auto i = static_cast<std::uint8_t>(std::countr_zero(m));
        const std::uint8_t a = settings_.canonical ? suit_perm::permute_bid_action(i, perm) : i;
        float score = q[i];
        // Sampling works on the raw network values; the penalty and the score bias apply to the
        // greedy choice alone.
        if (!sampling) {
            score = score - bid_penalty(a, settings_.penalty);
            if (biased) score = score + score_bias(a, my, opp);
        }
        visit(a, score);
    }
}

std::uint8_t BidNnBidder::greedy_bid(const GameState& position, const DealContext& ctx) {
    if (settings_.temperature > 0.0f) {
        auto d = act(position, ctx);
        return d ? d->action : engine::PASS;
    }
    std::uint8_t best = engine::PASS;
    std::int32_t best_key = 0;
    bool any = false;
    score_legal(position, ctx, [&](std::uint8_t a, float score) {
        const std::int32_t key = total_order_key(score);
        // Ties go to the last action visited, as in act, so both choose alike; any lets a first
        // score with a negative key replace the starting 0.
        if (!any || key >= best_key) {
            best = a;
            best_key = key;
            any = true;
        }
    });
    return best;
}

AgentResult<Decision> BidNnBidder::act(const GameState& position, const DealContext& ctx) {
    return act_at_door(*this, position, ctx, Phase::Bidding);
}

AgentResult<Decision> BidNnBidder::act(const CheckedPosition& checked, const DealContext& ctx) {
    if (auto refusal = phase_refusal(checked, Phase::Bidding)) return std::unexpected(std::move(*refusal));
    const GameState& position = checked.state();
    const bool sampling = settings_.temperature > 0.0f;
    Decision d;
    d.source = "bid_nn";
    auto& cands = d.candidates;
    score_legal(position, ctx, [&](std::uint8_t a, float score) { cands.emplace_back(a, score); });
    if (cands.empty()) return d;

    std::size_t pick = 0;
    if (sampling) {
        float m = -std::numeric_limits<float>::infinity();
        for (const auto& c : cands)
            if (c.second > m) m = c.second;
        const float t = std::max(settings_.temperature, 0.001f);
        float total = 0.0f;
        std::vector<float>& w = weights_;
        w.clear();
        for (const auto& c : cands) {
            w.push_back(std::exp((c.second - m) / t));
            total += w.back();
        }
        float r = total * platform::uniform_float(rng_);
        pick = cands.size() - 1;
        for (std::size_t k = 0; k < cands.size(); ++k) {
            r -= w[k];
            if (r <= 0.0f) {
                pick = k;
                break;
            }
        }
    } else {
        for (std::size_t k = 1; k < cands.size(); ++k)
            if (total_order_key(cands[k].second) >= total_order_key(cands[pick].second)) pick = k;
    }
    d.action = cands[pick].first;
    std::stable_sort(cands.begin(), cands.end(), [](const auto& x, const auto& y) {
        return total_order_key(x.second) > total_order_key(y.second);
    });
    return d;
}

} // namespace duvrel::agent
