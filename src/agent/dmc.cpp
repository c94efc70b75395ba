#include "agent/dmc.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "agent/bot.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/play.hpp"
#include "suit_perm/suit_perm.hpp"

namespace duvrel::agent {

using engine::Card;
using engine::CardMask;

// The observation form follows from the width of the weights, not from a setting, so encoder and
// network cannot disagree.
DmcPlayer::DmcPlayer(const SharedDmcWeights& weights, bool residual)
    : net_(dmc_net_from(weights)), canonical_(weights.arch.obs_dim == dmc::CANONICAL_DMC_OBS_DIM) {
    net_.residual = residual;
    // Sized once for the network's input; act and card both encode into this buffer and overwrite
    // what the last decision left there.
    obs_.assign(dmc::dmc_buffer_floats(net_.obs_dim()), 0.0f);
}

AgentResult<Decision> DmcPlayer::act(const GameState& position, const DealContext& ctx) {
    return act_at_door(*this, position, ctx, engine::Phase::Playing);
}

AgentResult<Decision> DmcPlayer::act(const CheckedPosition& checked, const DealContext& ctx) {
    if (auto refusal = phase_refusal(checked, engine::Phase::Playing)) return std::unexpected(std::move(*refusal));
    const GameState& position = checked.state();
    auto choice = dmc::dmc_act(
        [&](std::span<const float> obs, CardMask legal) { return net_.decide(obs, legal); }, obs_,
        canonical_, position, ctx);
    Decision d;
    d.source = "dmc";
    d.action = choice.best_action;
    // A network that gives no legal card a value (every one NaN or -inf)
    // plays the lowest legal card, whatever order it visits them in.
    const bool any_value = std::any_of(choice.q_values.begin(), choice.q_values.end(), [](auto& e) {
        return e.second > -std::numeric_limits<float>::infinity();
    });
    if (!any_value) d.action = engine::lowest_card(engine::legal_moves(position));
    d.candidates = std::move(choice.q_values);
    return d;
}

// Unlike act, this makes no phase check, so the caller must pass a position with at least one
// legal card.
engine::Card DmcPlayer::card(const GameState& position, const DealContext& ctx) {
    const CardMask legal = engine::legal_moves(position);
    // A card's number is its bit position in the mask: a mask of 0x10 is card 4.
    if (std::has_single_bit(legal)) return static_cast<Card>(std::countr_zero(legal));
    // The first strictly greatest value in visiting order (ascending real
    // cards, or ascending canonical cards); the lowest legal card when none
    // is a number above -infinity.
    CardMask offered = legal;
    suit_perm::SuitPerm perm{};
    if (canonical_) {
        perm = dmc::encode_dmc_obs_canonical(obs_, position, ctx);
        // In canonical form the values are indexed by renamed cards, so the legal mask has to be
        // renamed with the same permutation before it selects among them.
        offered = suit_perm::canonical_cards(perm, legal);
    } else {
        dmc::encode_dmc_obs(obs_, position, ctx);
    }
    const dmc::DmcNet::QValues q = net_.forward(obs_);
    float best = -std::numeric_limits<float>::infinity();
    int pick = -1;
    // Clearing the lowest set bit walks the cards in ascending order: 0b10110 visits 1, 2, then 4.
    for (CardMask m = offered; m; m &= m - 1) {
        const int c = std::countr_zero(m);
        // The strict test keeps the earlier of two equal values and never accepts NaN.
        if (q[c] > best) {
            best = q[c];
            pick = c;
        }
    }
    if (pick < 0) return engine::lowest_card(legal);
    // A canonical pick is mapped back through the permutation of this very encoding; perm is left
    // unset in the other case and is not read.
    return canonical_ ? suit_perm::real_card(perm, static_cast<Card>(pick)) : static_cast<Card>(pick);
}

} // namespace duvrel::agent
