// Rollouts that play a deal out: uniform random actions, or a policy that
// chooses each action (uniform, the rule bidders, heuristic_card, maxi).
// Every function here reads all four hands: in a search the position is a
// complete world.
//
// The policies allocate nothing and copy nothing but the position. A mover
// without a legal card is a broken invariant (fatal): Python callers check
// their position first.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/maxi.hpp"
#include "engine/bidding.hpp"
#include "engine/scoring.hpp"
#include "platform/rng.hpp"
#include "rule_player/heuristic.hpp"

namespace duvrel::search {

using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Phase;
using engine::Seat;
using engine::Suit;

// How a policy rollout chooses: the card in the play / the bid in the auction.
enum class RolloutPolicy : std::uint8_t {
    Random = 0,    // uniform / uniform
    RuleBids = 1,  // uniform / eval_helpers_bid
    Heuristic = 2, // heuristic_card / eval_helpers_bid
    Maxi = 3,      // maxi_play / maxi_bid
};

// The legal action of rank k in ascending order, k drawn uniformly below the
// count ("cannot sample empty range" when there is none).
template <class G> std::uint8_t uniform_action(std::uint64_t legal, G& rng) {
    std::uint32_t k = platform::below(rng, static_cast<std::uint32_t>(std::popcount(legal)));
    while (k--) legal &= legal - 1;
    return static_cast<std::uint8_t>(std::countr_zero(legal));
}

// The final deal score [NS, EW] as floats; 0.0 for both without a contract.
inline std::array<float, 2> rollout_score(const GameState& g) {
    if (g.contract.value == 0) return {0.0f, 0.0f};
    const engine::Score s = engine::final_deal_score(g);
    return {static_cast<float>(s[0]), static_cast<float>(s[1])};
}

// Plays the position to the end in place, every action uniform among the
// legal ones; a finished position is scored at once.
template <class G> std::array<float, 2> random_rollout(GameState& g, G& rng) {
    while (g.phase != Phase::Done) g.step(uniform_action(engine::legal_actions(g), rng));
    return rollout_score(g);
}

// The action the policy chooses at a position of the auction or the play.
template <class G> std::uint8_t policy_action(const GameState& g, RolloutPolicy policy, G& rng) {
    if (g.phase == Phase::Bidding) {
        switch (policy) {
        case RolloutPolicy::Random: return uniform_action(engine::legal_bid_mask(g), rng);
        case RolloutPolicy::Maxi: return bid::maxi_bid(g);
        default: return bid::eval_helpers_bid(g);
        }
    }
    switch (policy) {
    case RolloutPolicy::Heuristic: return heuristic_card(g);
    case RolloutPolicy::Maxi: return bid::maxi_play(g);
    default: return uniform_action(engine::legal_moves(g), rng);
    }
}

// The same loop as random_rollout with the policy choosing; the score is
// unscaled (the search scales it).
template <class G> std::array<float, 2> policy_rollout(GameState& g, RolloutPolicy policy, G& rng) {
    while (g.phase != Phase::Done) g.step(policy_action(g, policy, rng));
    return rollout_score(g);
}

} // namespace duvrel::search
