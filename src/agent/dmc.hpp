// The DMC player: a play method that needs no world, playing the DMC
// network's greedy card.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/models.hpp"
#include "dmc/dmc_net.hpp"
#include "interfaces/interfaces.hpp"

namespace duvrel::agent {

using engine::DealContext;
using engine::GameState;
using search::AgentResult;
using search::Decision;

class DmcPlayer final : public search::PlayMethod {
  public:
    // Its own network from the shared weights, with the residual flag; a
    // 411-wide network reads the canonical observation. A copy shares the
    // network's weights and owns its scratch: copies may decide on
    // different threads.
    DmcPlayer(const SharedDmcWeights& weights, bool residual);

    // The network's best legal card (ties and NaN values as the network's
    // choice: the first strictly greatest in visiting order; when no legal
    // value is a number above -infinity, the lowest legal card). Candidates
    // in visiting order: ascending cards, or ascending canonical cards mapped
    // back to real ones. Source "dmc". A finished deal has no card.
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const search::CheckedPosition& position,
                              const DealContext& ctx) override;

    // The card act chooses, without its candidate list, for a position in
    // the play that the engine can play (the play-outs of the rollout
    // strategy): a single legal card is played without the network, and
    // nothing is allocated.
    engine::Card card(const GameState& position, const DealContext& ctx);

    bool canonical() const { return canonical_; }
    const dmc::DmcNet& net() const { return net_; }

  private:
    dmc::DmcNet net_;
    std::vector<float> obs_;
    bool canonical_;
};

} // namespace duvrel::agent
