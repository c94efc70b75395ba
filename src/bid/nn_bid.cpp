#include "bid/nn_bid.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/bidding.hpp"
#include "platform/fatal.hpp"
#include "suit_perm/suit_perm.hpp"

namespace duvrel::bid {

namespace {
constexpr std::size_t MAX_BID_OBS_DIM = *std::max_element(BID_OBS_DIMS.begin(), BID_OBS_DIMS.end());
} // namespace

QValueChoice nn_bid(BidNet& net, bool canonical, const GameState& g, BidHistory history,
                    const std::array<std::int32_t, 2>& match_scores) {
    const std::size_t obs_dim = net.obs_dim();
    if (std::find(BID_OBS_DIMS.begin(), BID_OBS_DIMS.end(), obs_dim) == BID_OBS_DIMS.end())
        fatal(fmt::format("Unsupported bid NN obs_dim={} (expected one of {})", obs_dim,
                          BID_OBS_DIMS));

    const unsigned mine = g.current_player & 1u;
    const std::int32_t my = match_scores[mine];
    const std::int32_t opp = match_scores[mine ^ 1u];

    std::array<float, MAX_BID_OBS_DIM> storage{};
    const std::span<float> obs = std::span<float>(storage).first(obs_dim);
    // The encoders check the seat to act before anything reads its hand.
    SuitPerm perm;
    if (canonical) perm = encode_bid_obs_canonical(obs, g, history, my, opp, obs_dim);
    else encode_bid_obs_for_dim(obs, g, history, my, opp, obs_dim);

    const std::uint64_t legal = engine::legal_actions(g);
    if (!canonical) return net.decide(obs, legal);

    // The canonical actions are a permutation of 0..42, so the first legal
    // canonical action (the pick when no value beats -inf) maps back to a
    // legal real one.
    QValueChoice choice = net.decide(obs, suit_perm::canonical_bid_mask(perm, legal));
    choice.best_action = suit_perm::permute_bid_action(choice.best_action, perm);
    for (auto& entry : choice.q_values) entry.first = suit_perm::permute_bid_action(entry.first, perm);
    return choice;
}

} // namespace duvrel::bid
