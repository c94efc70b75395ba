/*
 * Turns many perfect-information searches into one decision: each sampled world gets its own MCTS
 * run, the root visit counts are summed by action code, and the action with the largest sum is
 * played. The caller's tree is reused, so add_votes has to read it before the next mcts_run
 * empties it. Both public overloads go through one template and differ only in whether the dealer
 * is built from the plain or the checked position.
 */
#include "search/naive_ismcts.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::search {
namespace ismcts {

void check_mover(const GameState& position) {
    if (position.current_player > 3)
        fatal(fmt::format("IS-MCTS: seat to act {} out of range", position.current_player));
}

std::uint32_t world_iterations(int hand, std::uint32_t iterations) {
    // Multiplied in 64 bits because the product can pass 32. With 3 cards, 50 iterations become
    // 150 / 8 = 18.
    const std::uint64_t n = static_cast<std::uint64_t>(hand) * iterations / 8;
    // One card and 5 iterations give 0 here; the lower bound still grants one iteration, without
    // which the world could cast no vote.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, UINT32_MAX));
}

std::uint64_t budget_ms(int hand, std::uint32_t time_ms) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(hand) * time_ms / 8);
}

void add_votes(const MctsTree& tree, Votes& votes) {
    if (tree.nodes.empty()) return;
    const MctsNode& root = tree.nodes[0];
    const MctsEdge* e = tree.edges.data() + root.first_edge;
    for (std::uint32_t i = 0; i < root.child_count; ++i) {
        // An unexpanded edge holds a marker, not a node index, so following it would read far
        // outside the nodes array.
        if (e[i].child == UNEXPANDED) continue;
        std::uint32_t& v = votes[e[i].action & 63];
        v += std::min(tree.nodes[e[i].child].visits, UINT32_MAX - v);
    }
}

MctsResult vote_result(std::uint64_t legal, const Votes& votes) {
    MctsResult out;
    if (legal == 0) return out;
    out.visits.reserve(static_cast<std::size_t>(std::popcount(legal)));
    out.best = static_cast<std::uint8_t>(std::countr_zero(legal));
    std::uint64_t sum = 0;
    std::uint32_t best_votes = 0;
    for (; legal; legal &= legal - 1) {
        const auto a = static_cast<std::uint8_t>(std::countr_zero(legal));
        const std::uint32_t v = votes[a & 63];
        out.visits.emplace_back(a, v);
        sum += v;
        // Strictly greater, so the lower action keeps a tie: actions 3, 7 and 9 with votes 5, 12
        // and 12 give best 7 and 29 root visits.
        if (v > best_votes) {
            best_votes = v;
            out.best = a;
        }
    }
    out.root_visits = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
    return out;
}

} // namespace ismcts

namespace {

// `p` is the position or its checked form, from which the dealer is built.
template <class Position>
MctsResult naive_search(MctsTree& tree, const Position& p, const GameState& position,
                        const NaiveIsmctsConfig& config, platform::RandomSource& rng) {
    // Read before the dealer is built, so that work counts against a time budget. If it uses the
    // budget up, no world is searched and the lowest legal action is returned.
    const platform::Instant start = platform::now();
    const UniformDealer dealer(p, position.current_player);
    return ismcts::search_worlds(start, tree, position, config.time_ms, config.determinizations,
                                 config.iterations, config.exploration, rng,
                                 [&] { return dealer.deal(rng); });
}

} // namespace

MctsResult naive_ismcts_search(MctsTree& tree, const GameState& position,
                               const NaiveIsmctsConfig& config, platform::RandomSource& rng) {
    return naive_search(tree, position, position, config, rng);
}

MctsResult naive_ismcts_search(MctsTree& tree, const CheckedPosition& position,
                               const NaiveIsmctsConfig& config, platform::RandomSource& rng) {
    return naive_search(tree, position, position.state(), config, rng);
}

AgentResult<Decision> NaiveIsmctsPlayer::act(const CheckedPosition& checked, const DealContext& ctx) {
    const GameState& position = checked.state();
    if (position.phase != engine::Phase::Playing) return act(position, ctx);
    if (auto refusal = short_hand_refusal(position, "naive IS-MCTS"))
        return std::unexpected(std::move(*refusal));
    Decision d;
    d.source = "naive_ismcts";
    d.action = naive_ismcts_search(tree_, checked, config_, rng_).best;
    return d;
}

AgentResult<Decision> NaiveIsmctsPlayer::act(const GameState& position, const DealContext&) {
    if (position.phase == engine::Phase::Playing)
        if (auto refusal = short_hand_refusal(position, "naive IS-MCTS"))
            return std::unexpected(std::move(*refusal));
    Decision d;
    d.source = "naive_ismcts";
    // A finished deal also goes to the search, which finds no legal action and yields action 0.
    d.action = position.phase == engine::Phase::Bidding
                   ? bid::bid_with_strategy(config_.bid_strategy, position)
                   : naive_ismcts_search(tree_, position, config_, rng_).best;
    return d;
}

} // namespace duvrel::search
