// Information-set MCTS in its simplest form: complete worlds drawn uniformly
// from what the player to move knows, one perfect-information MCTS on each
// with one reused tree, and a vote by the root visit counts. The vote and
// the world loop are shared with smart IS-MCTS, which draws its worlds from
// card beliefs.
//
// The search reads only the mover's hand and what is public: the worlds
// depend on nothing else, so a reshuffle of the hidden hands that keeps
// their sizes, the voids and the belote facts gives the same answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "bid/bid_strategy.hpp"
#include "dd/determinize.hpp"
#include "engine/bidding.hpp"
#include "platform/clock.hpp"
#include "search/mcts.hpp"

namespace duvrel::search {

struct NaiveIsmctsConfig {
    std::optional<std::uint32_t> time_ms; // present: time mode; absent: count mode
    std::uint32_t determinizations = 20;  // world attempts in count mode
    std::uint32_t iterations = 50;        // MCTS iterations per world for a full hand
    float exploration = SQRT2;
    bid::BidStrategyKind bid_strategy = bid::BidStrategyKind::ImprovedV2; // in the auction
};

// Uniform worlds for the player to move, one MCTS each, voted. A position
// without a legal action (a finished deal) answers 0 with no visits.
MctsResult naive_ismcts_search(MctsTree& tree, const GameState& position,
                               const NaiveIsmctsConfig& config, platform::RandomSource& rng);
// The same at a checked position, whose fields the dealer takes as they are.
MctsResult naive_ismcts_search(MctsTree& tree, const CheckedPosition& position,
                               const NaiveIsmctsConfig& config, platform::RandomSource& rng);

namespace ismcts {

// Votes by action code: bids 0..42 and cards 0..31 both fit.
using Votes = std::array<std::uint32_t, 64>;

// max(1, floor(h * n / 8)) for a mover holding h cards: the iterations of
// one world, and the milliseconds of a time budget (64-bit products).
std::uint32_t world_iterations(int hand, std::uint32_t iterations);
std::uint64_t budget_ms(int hand, std::uint32_t time_ms);

// Adds the root visit counts of the search the tree holds (saturating).
void add_votes(const MctsTree& tree, Votes& votes);

// The legal actions ascending with their votes, their sum as root visits,
// and the most voted action (ties to the lower; the lowest legal action
// when nothing was voted).
MctsResult vote_result(std::uint64_t legal, const Votes& votes);

// Fatal when the position's seat to act is not a seat.
void check_mover(const GameState& position);

// The world loop of both IS-MCTS searches, started at `start`: `draw()`
// returns a sampled position or the failure marker. Count mode makes exactly `determinizations`
// attempts, failed ones included; time mode reads the clock before every
// attempt and stops at the deadline (a world's search, once started, runs to
// its end).
template <class Draw>
MctsResult search_worlds(platform::Instant start, MctsTree& tree, const GameState& position,
                         std::optional<std::uint32_t> time_ms, std::uint32_t determinizations,
                         std::uint32_t iterations, float exploration,
                         platform::RandomSource& rng, Draw&& draw) {
    check_mover(position);
    const std::uint64_t legal = engine::legal_actions(position);
    if (legal == 0) return {};
    const int h = engine::popcount(position.hands[position.current_player]);
    const MctsParams params{world_iterations(h, iterations), exploration, 300.0f,
                            RolloutPolicy::Heuristic, false};
    Votes votes{};
    const auto search_one = [&] {
        const GameState world = draw();
        if (sample_failed(world)) return;
        mcts_run(tree, world, params, rng);
        add_votes(tree, votes);
    };
    if (time_ms) {
        const platform::Instant deadline = platform::after_ms(start, budget_ms(h, *time_ms));
        while (platform::now() < deadline) search_one();
    } else {
        for (std::uint32_t i = 0; i < determinizations; ++i) search_one();
    }
    return vote_result(legal, votes);
}

} // namespace ismcts

// The play method of the words "naive_ismcts" and "ismcts": in the auction
// the configured rule bidder, otherwise the naive search with the player's
// own tree and generator. The deal context is not read.
class NaiveIsmctsPlayer final : public PlayMethod {
  public:
    NaiveIsmctsPlayer(NaiveIsmctsConfig config, platform::Rng rng)
        : config_(config), rng_(std::move(rng)) {}
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;

  private:
    NaiveIsmctsConfig config_;
    platform::Rng rng_;
    MctsTree tree_;
};

} // namespace duvrel::search
