// Smart IS-MCTS: worlds drawn in proportion to card-location beliefs. A
// per-seat state follows the deal action by action (the heuristic tracker
// with its soft rules on, or a belief network with its own record of the
// deal); each decision turns the beliefs into a seat-by-card matrix, draws
// worlds with the belief-weighted sampler (falling back to the uniform one),
// and votes exactly as naive IS-MCTS does.
#pragma once

#include <cstdint>
#include <optional>

#include "belief/belief_net.hpp"
#include "belief/card_beliefs.hpp"
#include "engine/deal_context.hpp"
#include "search/naive_ismcts.hpp"

namespace duvrel::search {

struct SmartIsmctsConfig {
    std::optional<std::uint32_t> time_ms; // present: time mode; absent: count mode
    std::uint32_t determinizations = 20;
    std::uint32_t iterations = 50;
    float exploration = SQRT2;
    bool use_belief_net = false;
    bid::BidStrategyKind bid_strategy = bid::BidStrategyKind::ImprovedV2; // in the auction
};

// One seat's view of the deal and its search tree.
struct SmartIsmctsState {
    MctsTree tree;
    std::optional<belief::BeliefNet> belief_net;
    // The deal as the network reads it; present only with a network (its
    // match scores are unused).
    std::optional<engine::DealContext> record;
    // Absent until the first init_deal.
    std::optional<belief::CardBeliefs> beliefs;

    // A new deal for `seat` (fatal above 3): fresh soft beliefs of the
    // seat's view, a reset record when a network is present; the tree is
    // kept.
    void init_deal(const GameState& position, Seat seat);
    // One action of any seat, with the position before it.
    void observe(const GameState& before, Seat actor, std::uint8_t action);
};

// The [seat][card] matrix of a state for the player to move: the network's
// probabilities when asked for and present, else the tracker's weights
// normalised per card (a card no seat may hold stays 0); nothing before the
// first init_deal.
std::optional<CardWeights> smart_matrix(SmartIsmctsState& state, const GameState& position,
                                        bool use_belief_net);

// Worlds from the state's matrix (weighted, else uniform; uniform alone
// without a matrix), one MCTS each on the state's tree, voted. A position
// without a legal action answers 0 with no visits.
MctsResult smart_ismcts_search(SmartIsmctsState& state, const GameState& position,
                               const SmartIsmctsConfig& config, platform::RandomSource& rng);
// The same at a checked position, whose fields the dealers take as they are.
MctsResult smart_ismcts_search(SmartIsmctsState& state, const CheckedPosition& position,
                               const SmartIsmctsConfig& config, platform::RandomSource& rng);

// The play method of the word "smart_ismcts": one state for its own seat,
// fed every action of the deal; in the auction the configured rule bidder,
// otherwise the smart search with the player's own generator. The deal
// context is not read.
class SmartIsmctsPlayer final : public PlayMethod {
  public:
    SmartIsmctsPlayer(SmartIsmctsConfig config, Seat seat, platform::Rng rng)
        : config_(config), seat_(seat), rng_(std::move(rng)) {}
    void init_deal(const GameState& position) override { state_.init_deal(position, seat_); }
    void observe(const GameState& before, Seat actor, std::uint8_t action) override {
        state_.observe(before, actor, action);
    }
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;

    const SmartIsmctsState& state() const { return state_; }

  private:
    SmartIsmctsConfig config_;
    Seat seat_;
    platform::Rng rng_;
    SmartIsmctsState state_;
};

} // namespace duvrel::search
