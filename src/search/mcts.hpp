// Perfect-information Monte-Carlo tree search with UCT selection (optionally
// blended with all-moves-as-first statistics, RAVE) over one complete
// position, in the auction or in the play, and the oracle MCTS player that
// runs it on the true deal.
//
// The tree is one flat arena of nodes and edges addressed by 32-bit
// indices. A search empties it and keeps its storage, so a reused tree
// allocates only when a search needs more than every earlier one. The arena
// is capped by a memory budget: once a new node (with its edges) would not
// fit, the search stops expanding and rolls out from where the selection
// left the tree. A search that fits the budget is unaffected by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/game.hpp"
#include "interfaces/interfaces.hpp"
#include "platform/rng.hpp"
#include "search/rollout.hpp"

namespace duvrel::search {

// The 32-bit float nearest the square root of 2.
inline constexpr float SQRT2 = 1.41421353816986083984375f;
// The child of an edge not yet expanded.
inline constexpr std::uint32_t UNEXPANDED = 0xFFFFFFFFu;

struct MctsNode {
    std::array<float, 2> value; // [NS, EW] sums of the scaled final deal scores
    std::uint32_t visits;
    std::uint32_t first_edge;
    std::uint8_t child_count;
    Seat mover;    // the seat to act in the node's position
    bool terminal; // the node's position is finished
    bool bidding;  // the edges are bids, which carry no AMAF statistics
};
static_assert(sizeof(MctsNode) == 20);

struct MctsEdge {
    std::uint32_t child; // UNEXPANDED until the child node exists
    std::uint8_t action; // a bid code in the auction, a card in the play
};

struct MctsParams {
    std::uint32_t iterations = 0;
    float exploration = SQRT2; // the UCT constant c
    float rave_k = 300.0f;     // the RAVE equivalence parameter k
    RolloutPolicy rollout = RolloutPolicy::Heuristic;
    bool rave = false;
};

struct MctsResult {
    // One entry per root edge in edge order (ascending actions); an edge
    // never expanded counts 0.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> visits;
    std::uint32_t root_visits = 0;
    std::uint8_t best = 0;
};

// The node and edge arena. Only the functions below append to it; readers
// (tests, the IS-MCTS vote) walk it through the public arrays.
struct MctsTree {
    static constexpr std::size_t DEFAULT_BUDGET = std::size_t{512} << 20;
    static constexpr std::size_t INITIAL_NODES = 2048;
    static constexpr std::size_t INITIAL_EDGES = 16384;
    static constexpr std::size_t INITIAL_PATH = 64;

    std::vector<MctsNode> nodes;
    std::vector<MctsEdge> edges;
    std::vector<std::uint32_t> path; // the nodes of the current iteration
    std::vector<std::array<std::uint32_t, 32>> rave_counts; // AMAF visits by card
    std::vector<std::array<std::array<float, 32>, 2>> rave_values; // AMAF sums by team, card

    // `budget` bounds the bytes the node, edge and RAVE arrays reserve
    // together (the path, a few hundred bytes, is not counted). An
    // allocation failure throws std::bad_alloc.
    explicit MctsTree(std::size_t budget = DEFAULT_BUDGET);

    std::size_t budget() const { return budget_; }
    // The bytes the node, edge and RAVE arrays hold reserved.
    std::size_t reserved_bytes() const;
    // Makes room for `new_nodes` more nodes (with RAVE rows when `rave`) and
    // `new_edges` more edges within the budget; false when they do not fit.
    bool make_room(std::size_t new_nodes, std::size_t new_edges, bool rave);
    // Empties every array, keeping the storage.
    void clear();

  private:
    std::size_t budget_;
};

// Appends one unexpanded edge per legal action of the position, ascending,
// and records them in the node; nothing for a finished position. The caller
// has made room for them.
void expand_node(MctsTree& tree, std::uint32_t node, const GameState& position);

// The edge (index into tree.edges) that the RAVE rule chooses at a node
// with at least one edge.
std::uint32_t select_rave(const MctsTree& tree, std::uint32_t node, float exploration,
                          float rave_k);

// Runs the search from a copy of `root` in the caller's tree; the tree then
// holds the search's nodes (the root is node 0). A root without a legal
// action runs no iteration.
void mcts_run(MctsTree& tree, const GameState& root, const MctsParams& params,
              platform::RandomSource& rng);

// The result of the search the tree holds.
MctsResult mcts_result(const MctsTree& tree);

// mcts_run, then mcts_result.
MctsResult mcts_search(MctsTree& tree, const GameState& root, const MctsParams& params,
                       platform::RandomSource& rng);

// 700 iterations for each millisecond of an oracle budget, saturated.
std::uint32_t oracle_iterations(std::uint32_t time_ms);

// The play method of the word "oracle": MCTS on the true position with its
// own tree and generator; the deal context is not read.
class OracleMctsPlayer final : public PlayMethod {
  public:
    OracleMctsPlayer(MctsParams params, platform::Rng rng)
        : params_(params), rng_(std::move(rng)) {}
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;

  private:
    MctsParams params_;
    platform::Rng rng_;
    MctsTree tree_;
};

} // namespace duvrel::search
