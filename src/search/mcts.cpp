#include "search/mcts.hpp"

#include <math.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/bidding.hpp"

namespace duvrel::search {
namespace {

using engine::Phase;

// The smallest budget a tree accepts: room for a root with all 43 bids and
// its RAVE rows, so that every search has a root.
constexpr std::size_t MIN_BUDGET = 4096;
// Node indices stay below UNEXPANDED; edge indices fit in 32 bits.
constexpr std::size_t MAX_NODES = UNEXPANDED - 1;
constexpr std::size_t MAX_EDGES = UNEXPANDED;

// The reward's scale: the 32-bit float nearest 1/2000.
constexpr float REWARD_SCALE = 0.0005f;

template <class T> std::size_t bytes_of(const std::vector<T>& v) { return v.capacity() * sizeof(T); }

// Grows `v` to hold `need` elements with at most `room` more bytes than it
// reserves now: doubling, clamped by the room and the index range.
template <class T>
bool grow(std::vector<T>& v, std::size_t need, std::size_t room, std::size_t max_count) {
    if (need <= v.capacity()) return true;
    if (need > max_count) return false;
    const std::size_t limit = std::min(max_count, v.capacity() + room / sizeof(T));
    const std::size_t target = std::min(std::max(need, 2 * v.capacity()), limit);
    if (target < need) return false;
    v.reserve(target);
    return true;
}

MctsNode new_node(const GameState& g) {
    return {{0.0f, 0.0f}, 0, 0, 0, g.current_player, g.phase == Phase::Done,
            g.phase == Phase::Bidding};
}

void push_rave_rows(MctsTree& t) {
    t.rave_counts.push_back({});
    t.rave_values.push_back({});
}

void append_edges(MctsTree& t, MctsNode& n, std::uint64_t legal) {
    n.first_edge = static_cast<std::uint32_t>(t.edges.size());
    n.child_count = static_cast<std::uint8_t>(std::popcount(legal));
    for (; legal; legal &= legal - 1)
        t.edges.push_back({UNEXPANDED, static_cast<std::uint8_t>(std::countr_zero(legal))});
}

// The natural logarithm of a node's visit count, taken with the C library's
// logf so that exploration terms are reproducible (a correctly rounded log
// differs from it in the last bit for some counts).
float log_visits(const MctsNode& n) { return ::logf(static_cast<float>(n.visits)); }

// The edges of a node, scanned in order: the first one without a visited
// child is taken at once; otherwise the greatest score `score(i, child,
// exploration term)` wins, ties to the earlier edge. The logarithm is taken
// only when an edge is scored.
template <class Score>
std::uint32_t select_edge(const MctsTree& t, std::uint32_t node, float c, Score score) {
    const MctsNode& n = t.nodes[node];
    const MctsEdge* e = t.edges.data() + n.first_edge;
    float ln_n = 0.0f;
    std::uint32_t best = 0;
    float best_score = 0.0f;
    for (std::uint32_t i = 0; i < n.child_count; ++i) {
        if (e[i].child == UNEXPANDED) return n.first_edge + i;
        const MctsNode& ch = t.nodes[e[i].child];
        if (ch.visits == 0) return n.first_edge + i;
        if (i == 0) ln_n = log_visits(n);
        const float visits = static_cast<float>(ch.visits);
        const float s = score(i, ch, visits) + c * std::sqrt(ln_n / visits);
        if (i == 0 || s > best_score) {
            best = i;
            best_score = s;
        }
    }
    return n.first_edge + best;
}

// UCT: each team maximises the mean of its own scaled deal score.
std::uint32_t select_uct(const MctsTree& t, std::uint32_t node, float c) {
    const int team = t.nodes[node].mover & 1;
    return select_edge(t, node, c, [team](std::uint32_t, const MctsNode& ch, float visits) {
        return ch.value[team] / visits;
    });
}

// The cards each side played in a RAVE rollout, and those that were their
// mover's only legal card.
struct RolloutCards {
    std::array<CardMask, 2> played{};
    CardMask forced = 0;
};

// The heuristic rollout, recording its cards (bids are not recorded).
std::array<float, 2> recorded_rollout(GameState& g, platform::RandomSource& rng,
                                      RolloutCards& rec) {
    while (g.phase != Phase::Done) {
        if (g.phase == Phase::Playing) {
            const CardMask legal = engine::legal_moves(g);
            const Card c = heuristic_card(g);
            rec.played[engine::team_of(g.current_player)] |= engine::bit(c);
            if ((legal & (legal - 1)) == 0) rec.forced |= engine::bit(c);
            g.step(c);
        } else {
            g.step(policy_action(g, RolloutPolicy::Heuristic, rng));
        }
    }
    return rollout_score(g);
}

void rave_update(MctsTree& t, const RolloutCards& rec, const std::array<float, 2>& reward) {
    for (const std::uint32_t idx : t.path) {
        const MctsNode& n = t.nodes[idx];
        if (n.child_count == 0 || n.bidding) continue;
        const int team = n.mover & 1;
        const CardMask s = rec.played[team] & ~rec.forced;
        if (!s) continue;
        const MctsEdge* e = t.edges.data() + n.first_edge;
        for (std::uint32_t i = 0; i < n.child_count; ++i) {
            const std::uint8_t a = e[i].action;
            if (a < 32 && ((s >> a) & 1)) {
                t.rave_counts[idx][a] += 1;
                t.rave_values[idx][team][a] += reward[team];
            }
        }
    }
}

} // namespace

MctsTree::MctsTree(std::size_t budget) : budget_(std::max(budget, MIN_BUDGET)) {
    const std::size_t nodes_cap = std::min(INITIAL_NODES, budget_ / 4 / sizeof(MctsNode));
    nodes.reserve(nodes_cap);
    const std::size_t left = budget_ - nodes_cap * sizeof(MctsNode);
    edges.reserve(std::min(INITIAL_EDGES, left / 2 / sizeof(MctsEdge)));
    path.reserve(INITIAL_PATH);
}

std::size_t MctsTree::reserved_bytes() const {
    return bytes_of(nodes) + bytes_of(edges) + bytes_of(rave_counts) + bytes_of(rave_values);
}

bool MctsTree::make_room(std::size_t new_nodes, std::size_t new_edges, bool rave) {
    const std::size_t need_nodes = nodes.size() + new_nodes;
    const std::size_t need_edges = edges.size() + new_edges;
    if (need_nodes <= nodes.capacity() && need_edges <= edges.capacity() &&
        (!rave || (need_nodes <= rave_counts.capacity() && need_nodes <= rave_values.capacity())))
        return true;
    const auto room = [&] {
        const std::size_t used = reserved_bytes();
        return used < budget_ ? budget_ - used : 0;
    };
    if (!grow(nodes, need_nodes, room(), MAX_NODES)) return false;
    if (!grow(edges, need_edges, room(), MAX_EDGES)) return false;
    if (rave) {
        if (!grow(rave_counts, need_nodes, room(), MAX_NODES)) return false;
        if (!grow(rave_values, need_nodes, room(), MAX_NODES)) return false;
    }
    return true;
}

void MctsTree::clear() {
    nodes.clear();
    edges.clear();
    path.clear();
    rave_counts.clear();
    rave_values.clear();
}

void expand_node(MctsTree& tree, std::uint32_t node, const GameState& position) {
    append_edges(tree, tree.nodes[node], engine::legal_actions(position));
}

std::uint32_t select_rave(const MctsTree& t, std::uint32_t node, float c, float k) {
    const MctsNode& n = t.nodes[node];
    const MctsEdge* e = t.edges.data() + n.first_edge;
    const int team = n.mover & 1;
    return select_edge(t, node, c, [&](std::uint32_t i, const MctsNode& ch, float visits) {
        const float mean = ch.value[team] / visits;
        // Bids have no AMAF statistics.
        const std::uint8_t a = e[i].action;
        if (a >= 32 || n.bidding) return mean;
        const std::uint32_t m = t.rave_counts[node][a];
        if (m == 0) return mean;
        const float beta = std::sqrt(k / (3.0f * visits + k));
        return (1.0f - beta) * mean + beta * (t.rave_values[node][team][a] / static_cast<float>(m));
    });
}

void mcts_run(MctsTree& t, const GameState& root, const MctsParams& p,
              platform::RandomSource& rng) {
    t.clear();
    const bool rave = p.rave;
    const std::uint64_t root_legal = engine::legal_actions(root);
    // Always room: the budget holds at least a root with its edges.
    t.make_room(1, static_cast<std::size_t>(std::popcount(root_legal)), rave);
    MctsNode r = new_node(root);
    r.terminal = false;
    t.nodes.push_back(r);
    if (rave) push_rave_rows(t);
    append_edges(t, t.nodes[0], root_legal);
    if (root_legal == 0) return;

    for (std::uint32_t it = 0; it < p.iterations; ++it) {
        GameState g = root;
        t.path.clear();
        t.path.push_back(0);
        std::uint32_t cur = 0;
        for (;;) {
            const MctsNode& n = t.nodes[cur];
            if (n.terminal || n.child_count == 0) break;
            const std::uint32_t e =
                rave ? select_rave(t, cur, p.exploration, p.rave_k) : select_uct(t, cur, p.exploration);
            g.step(t.edges[e].action);
            if (t.edges[e].child != UNEXPANDED) {
                cur = t.edges[e].child;
                t.path.push_back(cur);
                continue;
            }
            const bool done = g.phase == Phase::Done;
            const std::uint64_t legal = done ? 0 : engine::legal_actions(g);
            // Beyond the budget the tree stops growing: the iteration rolls
            // out from here without a node.
            if (t.make_room(1, static_cast<std::size_t>(std::popcount(legal)), rave)) {
                const auto idx = static_cast<std::uint32_t>(t.nodes.size());
                t.nodes.push_back(new_node(g));
                if (rave) push_rave_rows(t);
                t.edges[e].child = idx;
                if (!done) append_edges(t, t.nodes[idx], legal);
                t.path.push_back(idx);
            }
            break;
        }

        std::array<float, 2> score;
        RolloutCards rec;
        if (g.phase == Phase::Done) score = rollout_score(g);
        else if (rave) score = recorded_rollout(g, rng, rec);
        else score = policy_rollout(g, p.rollout, rng);
        const std::array<float, 2> reward = {score[0] * REWARD_SCALE, score[1] * REWARD_SCALE};

        for (const std::uint32_t idx : t.path) {
            MctsNode& n = t.nodes[idx];
            n.visits += 1;
            n.value[0] += reward[0];
            n.value[1] += reward[1];
        }
        if (rave) rave_update(t, rec, reward);
    }
}

MctsResult mcts_result(const MctsTree& t) {
    MctsResult out;
    if (t.nodes.empty()) return out;
    const MctsNode& root = t.nodes[0];
    out.root_visits = root.visits;
    if (root.child_count == 0) return out;
    out.visits.reserve(root.child_count);
    const MctsEdge* e = t.edges.data() + root.first_edge;
    out.best = e[0].action;
    std::uint32_t best_visits = 0;
    for (std::uint32_t i = 0; i < root.child_count; ++i) {
        const std::uint32_t v = e[i].child == UNEXPANDED ? 0 : t.nodes[e[i].child].visits;
        out.visits.emplace_back(e[i].action, v);
        if (v > best_visits) {
            best_visits = v;
            out.best = e[i].action;
        }
    }
    return out;
}

MctsResult mcts_search(MctsTree& tree, const GameState& root, const MctsParams& params,
                       platform::RandomSource& rng) {
    mcts_run(tree, root, params, rng);
    return mcts_result(tree);
}

std::uint32_t oracle_iterations(std::uint32_t time_ms) {
    const std::uint64_t n = std::uint64_t{700} * time_ms;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

AgentResult<Decision> OracleMctsPlayer::act(const GameState& position, const DealContext&) {
    if (auto refusal = short_hand_refusal(position, "oracle MCTS"))
        return std::unexpected(std::move(*refusal));
    Decision d;
    d.source = "oracle_mcts";
    mcts_run(tree_, position, params_, rng_);
    d.action = mcts_result(tree_).best;
    return d;
}

} // namespace duvrel::search
