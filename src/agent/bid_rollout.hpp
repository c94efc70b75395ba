// The rollout bid strategy: the bid network proposes a few candidate bids,
// each candidate is played out on imagined complete deals (from the sidecar,
// a local playgen model or uniform dealing) with the bid network finishing
// the auction for every seat and the DMC network playing every card, and the
// candidate with the best mean deal-score margin (or win rate) is bid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/bid.hpp"
#include "agent/bot.hpp"
#include "agent/bot_spec.hpp"
#include "agent/dmc.hpp"
#include "agent/models.hpp"
#include "agent/world_setup.hpp"
#include "platform/rng.hpp"

namespace duvrel::agent {

using search::World;

struct BidRolloutConfig {
    std::size_t candidates = 5; // most candidate bids kept; 0 keeps all
    std::uint32_t sims = 20;    // worlds wanted per decision; 0: the network's bid
    std::uint32_t time_ms = 0;  // budget of the sequential evaluation; 0: none
    CandidateMode candidate_mode = CandidateMode::Probe;
    BidObjective objective = BidObjective::Margin;
    bool parallel = false; // evaluate the worlds on the worker pool
    bool fallback = false; // a failing sidecar gives way to uniform worlds
};

// The networks of the strategy: the cached weights and the settings every
// bid network of the strategy gets (its temperature is always 0).
struct RolloutNets {
    std::shared_ptr<const SharedBidWeights> bid;
    std::string bid_path; // named in the error of a network too narrow to read
    std::shared_ptr<const SharedDmcWeights> dmc;
    BidNnSettings bid_settings; // penalty, score_aware, canonical
    bool residual = false;      // of the DMC network
};

// The candidate bids for the network decision's candidates `sorted` (best
// first) among the `legal` actions: in probe mode the network's bid, pass,
// the first other-suit bid and the neighbouring levels of the network's
// suit, then the network's order; in top mode the network's order. At most
// `max` of them (all when 0), no duplicates, only legal actions.
std::vector<std::uint8_t> rollout_candidates(
    const std::vector<std::pair<std::uint8_t, float>>& sorted, std::uint64_t legal,
    CandidateMode mode, std::size_t max);

// At most n worlds for `seat`, from n attempts of the uniform sampler.
std::vector<World> uniform_worlds(const GameState& position, Seat seat, std::uint32_t n,
                                  platform::RandomSource& rng);
std::vector<World> uniform_worlds(const CheckedPosition& position, Seat seat, std::uint32_t n,
                                  platform::RandomSource& rng);

class BidRolloutBidder final : public BidStrategy {
  public:
    // The proposer and the play-out bidder are bid networks of the shared
    // weights (greedy, seeded with `seed`), the play-out player a DMC
    // network; the generator of the worlds is seeded with `seed`. A bid
    // network too narrow for the observation is refused as BidNnBidder
    // refuses it.
    static AgentResult<std::unique_ptr<BidRolloutBidder>> create(RolloutNets nets,
                                                                 BidWorlds worlds,
                                                                 BidRolloutConfig config,
                                                                 Seat seat, std::uint64_t seed);

    // The world sampler's view of the deal: the sidecar's action log, the
    // playgen context; nothing for uniform worlds.
    void init_deal(const GameState& position) override;
    void observe(const GameState& before, Seat actor, std::uint8_t action) override;

    // The candidate with the best score over the worlds (source
    // "bid_rollout", candidates sorted by score, determinizations the worlds
    // evaluated, the world counts by origin: sidecar and playgen worlds kept
    // are injected, the uniform ones uniform). The network's own decision
    // (source "bid_rollout", no worlds) with sims 0, a single legal bid,
    // fewer than two candidates or no world. A sidecar failure without
    // fallback is the decision's error.
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;

    const BidRolloutConfig& config() const { return config_; }
    BidWorlds& worlds() { return worlds_; }
    Seat seat() const { return seat_; }

    // What a worker of the parallel evaluation plays the deals out with; the
    // bidder keeps its own for the sequential evaluation.
    struct RolloutState {
        std::unique_ptr<BidNnBidder> bidder;
        DmcPlayer player;
        DealContext ctx; // the play-out's record, its storage reused
    };

  private:
    BidRolloutBidder(RolloutNets nets, BidWorlds worlds, BidRolloutConfig config, Seat seat,
                     std::uint64_t seed, std::unique_ptr<BidNnBidder> proposer,
                     RolloutState own);

    // The worlds for the decision, filtered and topped up with uniform
    // ones, and how many of them (the first ones) came from the source.
    AgentResult<std::pair<std::vector<World>, std::size_t>> gather_worlds(
        const CheckedPosition& position);
    // A worker's state: its own bid network from the shared weights and a
    // copy of the bidder's DMC player, which shares the network's weights.
    std::unique_ptr<RolloutState> worker_state() const;

    BidWorlds worlds_;
    std::unique_ptr<BidNnBidder> proposer_;
    RolloutState own_;
    platform::Rng rng_;
    BidRolloutConfig config_;
    RolloutNets nets_;
    std::uint64_t seed_;
    Seat seat_;
};

// The NS-relative margin for `team` of one play-out: the position with the
// world's hands, the candidate bid by the seat to act, then the state's bid
// network for every bid and its DMC player for every card until the deal
// ends; the deal score of `team` less the other team's.
std::int32_t rollout_world(BidRolloutBidder::RolloutState& state, const World& world,
                           const GameState& position, const DealContext& ctx,
                           std::uint8_t candidate, unsigned team);

} // namespace duvrel::agent
