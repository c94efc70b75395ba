// The rule and network bid strategies of a seated bot. RuleBidder asks a
// rule-based bidder; BidNnBidder bids with its own bid network, with a
// temperature to sample by, a penalty on high bids and, for the networks
// that see no scores, a bias from the match score.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/bot.hpp"
#include "agent/models.hpp"
#include "bid/bid_net.hpp"
#include "bid/bid_strategy.hpp"
#include "platform/rng.hpp"

namespace duvrel::agent {

using bid::BidStrategyKind;

class RuleBidder final : public BidStrategy {
  public:
    explicit RuleBidder(BidStrategyKind kind) : kind_(kind) {}
    // The rule bidder's bid; no candidates; source "bid_rule".
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;
    BidStrategyKind kind() const { return kind_; }

  private:
    BidStrategyKind kind_;
};

struct BidNnSettings {
    float penalty = 0.0f;     // level penalty, greedy choice only
    float temperature = 0.0f; // > 0: sample by the softmax of the scores
    bool score_aware = false; // bias the 108-input networks by the match score
    bool canonical = false;   // the network reads the suit-canonical observation
};

class BidNnBidder final : public BidStrategy {
  public:
    // The bid observation of the narrowest layout.
    static constexpr std::uint32_t MIN_OBS_DIM = 108;

    // A bidder with its own network from the shared weights and a generator
    // seeded with `seed`. A network narrower than the bid observation (or
    // one of width 0) cannot be fed: AgentError::Model "{path}: ...".
    static AgentResult<std::unique_ptr<BidNnBidder>> create(const SharedBidWeights& weights,
                                                            const std::string& path,
                                                            BidNnSettings settings,
                                                            std::uint64_t seed);

    // Every legal bid scored (the network's value, less the level penalty,
    // plus the score bias; the bare value when sampling); the greatest score
    // by the floats' total order, the later action on equal scores, or a
    // draw by the softmax of the scores at the temperature. Candidates
    // sorted by score, greatest first (stable). Source "bid_nn".
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;

    // The action act chooses, without its candidate list, for a position
    // in the auction that the engine can play (the play-outs of the rollout
    // strategy, whose bidders never sample): nothing is allocated.
    std::uint8_t greedy_bid(const GameState& position, const DealContext& ctx);

    const bid::BidNet& net() const { return net_; }
    const BidNnSettings& settings() const { return settings_; }

  private:
    BidNnBidder(bid::BidNet net, BidNnSettings settings, std::uint64_t seed);

    // visit(action, score) for every legal bid in mask order: the
    // network's value, less the penalty and plus the score bias when not
    // sampling.
    template <class Visit> void score_legal(const GameState& position, const DealContext& ctx,
                                            Visit&& visit);

    bid::BidNet net_;
    std::vector<float> obs_;
    std::vector<float> weights_; // scratch of the sampled choice
    BidNnSettings settings_;
    platform::Rng rng_;
};

// The level penalty of real action a (0 for a pass or without a penalty).
float bid_penalty(std::uint8_t a, float penalty);
// The score-aware bias of real action a for the bidder's side score `my` and
// the opponents' `opp`.
float score_bias(std::uint8_t a, std::int32_t my, std::int32_t opp);

} // namespace duvrel::agent
