// Two play methods that need no world: the DMC player (the DMC network's
// greedy card) and the double-dummy oracle player, which reads every hand,
// solves the true position and breaks ties among equally good cards by a
// configured rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/models.hpp"
#include "dd/solver.hpp"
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

enum class OracleTiebreak : std::uint8_t {
    Order = 0,
    Lowest = 1,
    Highest = 2,
    Cheapest = 3,
    Dearest = 4,
    Random = 5,
    RandomCheap = 6,
};

// The tie-break of a play.tiebreak word ("" and "order" are Order), or none.
std::optional<OracleTiebreak> oracle_tiebreak(std::string_view word);

class OracleDdPlayer final : public search::PlayMethod {
  public:
    static constexpr std::uint64_t TIE_STATE_START = 0x2545f4914f6cdd1dull;

    explicit OracleDdPlayer(OracleTiebreak tiebreak) : tiebreak_(tiebreak) {}

    // Every legal card of the true position solved double-dummy (candidates
    // in the root order with their North-South card points); Order plays the
    // driver's best card, the other rules choose among the cards of the best
    // score for the mover's side. Source "oracle". A finished deal has no card.
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;

    OracleTiebreak tiebreak() const { return tiebreak_; }
    std::uint64_t tie_state() const { return tie_state_; }
    bool has_table() const { return table_.has_value(); }

  private:
    std::uint64_t next_tie();

    std::optional<search::TranspositionTable> table_; // made at the first decision
    std::uint64_t tie_state_ = TIE_STATE_START;       // xorshift64, independent of the seed
    OracleTiebreak tiebreak_;
};

} // namespace duvrel::agent
