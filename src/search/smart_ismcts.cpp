/*
 * Chooses an action by the same vote over sampled worlds as the naive search, but draws the worlds
 * from per-card seat weights. init_deal sets up the observer's state, observe feeds it each
 * action, and smart_matrix turns it into weights, from the network when one is present with its
 * record and otherwise from the tracked beliefs. With neither, worlds are dealt uniformly. The
 * weights are computed once per search and shared by its worlds.
 */
#include "search/smart_ismcts.hpp"

#include <array>

#include <fmt/format.h>

#include "belief/belief_obs.hpp"
#include "dd/determinize.hpp"

namespace duvrel::search {

using engine::Phase;

void SmartIsmctsState::init_deal(const GameState& position, Seat seat) {
    beliefs = belief::CardBeliefs::create(position, seat); // fatal above 3
    beliefs->soft = true;
    // The record serves only the network; without one it is dropped, and observe then updates the
    // beliefs alone.
    if (belief_net) {
        if (!record) record.emplace();
        record->start_deal(position);
        record->play_order.reserve(32);
    } else {
        record.reset();
    }
}

// Needs the position before the action: its phase decides whether the action is filed as a card or
// a bid, and a bid that ends the auction would otherwise be filed as a card.
void SmartIsmctsState::observe(const GameState& before, Seat actor, std::uint8_t action) {
    if (beliefs) beliefs->observe(before, actor, action);
    if (!record) return;
    if (before.phase == Phase::Playing) record->record_card(actor, action); // fatal above 31
    else if (before.phase == Phase::Bidding) record->bid_history.emplace_back(actor, action);
}

std::optional<CardWeights> smart_matrix(SmartIsmctsState& state, const GameState& position,
                                        bool use_belief_net) {
    const Seat observer = position.current_player;
    if (use_belief_net && state.belief_net && state.record) {
        std::array<float, belief::BELIEF_OBS_330> obs;
        belief::encode_belief_obs_330(obs, position, *state.record, observer);
        const belief::BeliefNet::Logits logits = state.belief_net->forward(obs);
        return belief::card_weights_from_logits(logits, state.belief_net->num_classes(), position,
                                                observer);
    }
    if (!state.beliefs) return std::nullopt;
    CardWeights m = state.beliefs->weights;
    for (int c = 0; c < 32; ++c) {
        float sum = 0.0f;
        for (int s = 0; s < 4; ++s) sum += m[s][c];
        // Scales the card's four seat weights to sum to 1: 2, 1, 1, 0 becomes 0.5, 0.25, 0.25, 0.
        // A card without weight stays at zero, since 0 / 0 would give NaN.
        if (sum > 0.0f)
            for (int s = 0; s < 4; ++s) m[s][c] /= sum;
    }
    return m;
}

namespace {

// `p` is the position or its checked form, from which the dealers are built.
template <class Position>
MctsResult smart_search(SmartIsmctsState& state, const Position& p, const GameState& position,
                        const SmartIsmctsConfig& config, platform::RandomSource& rng) {
    // Taken first, so a network pass and the building of the dealers come out of the time budget.
    const platform::Instant start = platform::now();
    // search_worlds repeats this check, but the weights and both dealers use the seat before that.
    ismcts::check_mover(position);
    const Seat observer = position.current_player;
    if (engine::legal_actions(position) == 0) return {};
    const std::optional<CardWeights> matrix = smart_matrix(state, position, config.use_belief_net);
    const UniformDealer uniform(p, observer);
    std::optional<WeightedDealer> weighted;
    if (matrix) weighted.emplace(p, observer, *matrix);
    return ismcts::search_worlds(
        start, state.tree, position, config.time_ms, config.determinizations, config.iterations,
        config.exploration, rng, [&] {
            if (!weighted) return uniform.deal(rng);
            const GameState w = weighted->deal(rng);
            // A failed weighted draw falls back to a uniform one within the same attempt; the
            // world is skipped only if that fails too.
            return sample_failed(w) ? uniform.deal(rng) : w;
        });
}

} // namespace

MctsResult smart_ismcts_search(SmartIsmctsState& state, const GameState& position,
                               const SmartIsmctsConfig& config, platform::RandomSource& rng) {
    return smart_search(state, position, position, config, rng);
}

MctsResult smart_ismcts_search(SmartIsmctsState& state, const CheckedPosition& position,
                               const SmartIsmctsConfig& config, platform::RandomSource& rng) {
    return smart_search(state, position, position.state(), config, rng);
}

AgentResult<Decision> SmartIsmctsPlayer::act(const CheckedPosition& checked, const DealContext& ctx) {
    const GameState& position = checked.state();
    // Auction and finished positions take the plain overload, which picks between the bidding
    // strategy and the search.
    if (position.phase != Phase::Playing) return act(position, ctx);
    if (auto refusal = short_hand_refusal(position, "smart IS-MCTS"))
        return std::unexpected(std::move(*refusal));
    Decision d;
    d.source = "smart_ismcts";
    d.action = smart_ismcts_search(state_, checked, config_, rng_).best;
    return d;
}

AgentResult<Decision> SmartIsmctsPlayer::act(const GameState& position, const DealContext&) {
    if (position.phase == Phase::Playing)
        if (auto refusal = short_hand_refusal(position, "smart IS-MCTS"))
            return std::unexpected(std::move(*refusal));
    Decision d;
    d.source = "smart_ismcts";
    d.action = position.phase == Phase::Bidding
                   ? bid::bid_with_strategy(config_.bid_strategy, position)
                   : smart_ismcts_search(state_, position, config_, rng_).best;
    return d;
}

} // namespace duvrel::search
