// The network bid decision of a position: every supported width, real and
// canonical, gives a legal real action and lists every legal action once; a
// width it cannot feed stops with its fatal message. Run under ASan too, so
// no width reads or writes past its observation.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "bid/nn_bid.hpp"
#include "engine/bidding.hpp"
#include "nn_reference.hpp"
#include "platform/fatal.hpp"

using namespace duvrel;
using bid::BidNet;
using engine::GameState;
using engine::Phase;
using engine::Seat;
using platform::Rng;

namespace {

// Builds a two-layer plain network with random weights. The tests using it look at which actions
// are chosen and listed, not at the values, so 8 hidden units are enough.
BidNet make_net(std::uint32_t d, std::uint64_t seed) {
    const std::uint32_t h = 8;
    auto net = BidNet::from_floats(nnref::random_floats(nnref::bid_count(d, h, 2, false), seed, 0.25f),
                                   d, h, 2, false);
    EXPECT_TRUE(net.has_value());
    return std::move(*net);
}

} // namespace

TEST(NnBid, EverySupportedWidthChoosesALegalRealAction) {
    // A fixed seed makes the deals repeatable. The generator runs on through all widths and both
    // modes, so each combination sees different deals.
    Rng rng = Rng::from_seed(5);
    for (const std::uint32_t d : bid::BID_OBS_DIMS) {
        BidNet net = make_net(d, d);
        for (const bool canonical : {false, true}) {
            int reordered = 0;
            for (int deal = 0; deal < 40; ++deal) {
                GameState g = GameState::random_deal(static_cast<Seat>(deal & 3), rng);
                std::vector<std::pair<Seat, engine::BidAction>> history;
                // Plays a random number of legal bids to reach varied positions, not just the
                // opening one.
                for (int n = static_cast<int>(platform::below(rng, 10)); n > 0; --n) {
                    const std::uint64_t legal = engine::legal_bid_mask(g);
                    std::uint64_t pick = legal;
                    // Each step clears the lowest set bit, so k steps leave the bit with k legal
                    // ones below it lowest. For mask 0b101001 and k = 2 that goes 0b101000,
                    // 0b100000, giving action 5. k stays below the number of legal bits, so pick
                    // never becomes zero.
                    for (auto k = platform::below(rng, std::popcount(legal)); k > 0; --k)
                        pick &= pick - 1;
                    const auto a = static_cast<engine::BidAction>(std::countr_zero(pick));
                    // The bid is tried on a copy. If it ends the bidding it is dropped, and g
                    // stays at the position before it, where nn_bid still has something to decide.
                    const GameState next = [&] { GameState s = g; s.step(a); return s; }();
                    if (next.phase != Phase::Bidding) break;
                    // The seat must be read before g moves on, since afterwards current_player is
                    // no longer the one who made this bid.
                    history.emplace_back(g.current_player, a);
                    g = next;
                }
                // Over the 40 deals the scores run from 0 to 1950 and from 1000 down to -170, so a
                // negative score is covered too.
                const std::array<std::int32_t, 2> scores = {static_cast<std::int32_t>(deal * 50),
                                                            1000 - deal * 30};
                const bid::QValueChoice c = bid::nn_bid(net, canonical, g, history, scores);
                const std::uint64_t legal = engine::legal_bid_mask(g);
                EXPECT_TRUE(legal >> c.best_action & 1);
                std::uint64_t listed = 0;
                for (const auto& [a, v] : c.q_values) {
                    // Has to stop the test here: the shifts below are undefined for codes of 64
                    // and above.
                    ASSERT_LT(a, 43);
                    EXPECT_FALSE(listed >> a & 1);
                    listed |= std::uint64_t{1} << a;
                }
                EXPECT_EQ(listed, legal);
                // Counts positions whose list is not in ascending order of real action codes.
                reordered += !std::ranges::is_sorted(c.q_values, {}, [](const auto& p) { return p.first; });
            }
            // Real suits list in code order; canonical ones in canonical order.
            if (canonical) EXPECT_GT(reordered, 5) << d;
            else EXPECT_EQ(reordered, 0) << d;
        }
    }
}

TEST(NnBid, UnsupportedWidthIsFatal) {
    Rng rng = Rng::from_seed(1);
    const GameState g = GameState::random_deal(0, rng);
    for (const std::uint32_t d : {1u, 50u, 107u, 109u, 114u, 124u, 500u}) {
        // The network itself is valid at these widths, so the refusal has to come from nn_bid,
        // which knows only certain observation layouts.
        BidNet net = make_net(d, d);
        for (const bool canonical : {false, true}) {
            try {
                bid::nn_bid(net, canonical, g, {}, {0, 0});
                ADD_FAILURE() << d;
            } catch (const Fatal& e) {
                EXPECT_EQ(std::string(e.what()),
                          fmt::format("Unsupported bid NN obs_dim={} (expected one of "
                                      "[108, 110, 113, 117, 123])",
                                      d));
            }
        }
    }
}
