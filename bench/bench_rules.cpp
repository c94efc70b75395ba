// The rules on the hot path: legal cards, playing a card, the auction step,
// and a whole deal played out with random legal actions.
#include <benchmark/benchmark.h>

#include <bit>
#include <vector>

#include "engine/bidding.hpp"

using namespace duvrel::engine;
using duvrel::platform::Rng;

namespace {

// Mid-trick play positions from random legal play of seeded deals.
std::vector<GameState> play_positions() {
    std::vector<GameState> out;
    Rng rng = Rng::from_seed(5);
    for (int d = 0; d < 64; ++d) {
        GameState g = GameState::random_deal(0, rng);
        g.step(static_cast<BidAction>(1 + duvrel::platform::below(rng, 36)));
        for (int i = 0; i < 3; ++i) g.step(PASS);
        while (g.phase == Phase::Playing) {
            out.push_back(g);
            const CardMask legal = legal_moves(g);
            g.step(lowest_card(legal));
        }
    }
    return out;
}

// The k-th set bit of a mask, k drawn from the generator.
std::uint8_t random_action(std::uint64_t legal, Rng& rng) {
    int k = static_cast<int>(duvrel::platform::below(rng, std::popcount(legal)));
    while (k--) legal &= legal - 1;
    return static_cast<std::uint8_t>(std::countr_zero(legal));
}

} // namespace

static void BM_LegalMoves(benchmark::State& st) {
    const auto positions = play_positions();
    std::size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(legal_moves(positions[i]));
        if (++i == positions.size()) i = 0;
    }
}
BENCHMARK(BM_LegalMoves);

static void BM_PlayCard(benchmark::State& st) {
    const auto positions = play_positions();
    std::vector<Card> cards;
    for (const auto& g : positions) cards.push_back(lowest_card(legal_moves(g)));
    std::size_t i = 0;
    for (auto _ : st) {
        GameState g = positions[i];
        play_card(g, cards[i]);
        benchmark::DoNotOptimize(g);
        if (++i == positions.size()) i = 0;
    }
}
BENCHMARK(BM_PlayCard);

static void BM_AuctionStep(benchmark::State& st) {
    Rng rng = Rng::from_seed(1);
    const GameState fresh = GameState::random_deal(0, rng);
    for (auto _ : st) {
        GameState g = fresh;
        g.step(5);
        g.step(PASS);
        g.step(9);
        g.step(COINCHE);
        g.step(PASS);
        g.step(PASS);
        g.step(PASS);
        benchmark::DoNotOptimize(g);
    }
    st.SetItemsProcessed(st.iterations() * 7);
}
BENCHMARK(BM_AuctionStep);

// Auction (a bid, then random legal actions with mostly passes) and 32 cards.
static void BM_RandomDealPlayedOut(benchmark::State& st) {
    Rng rng = Rng::from_seed(9);
    const GameState fresh = GameState::random_deal(0, rng);
    for (auto _ : st) {
        GameState g = fresh;
        g.step(static_cast<BidAction>(1 + (rng.next_u32() & 31)));
        while (g.phase == Phase::Bidding) g.step((rng.next_u32() & 3) ? PASS : random_action(legal_bid_mask(g), rng));
        while (g.phase == Phase::Playing) g.step(random_action(legal_moves(g), rng));
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(BM_RandomDealPlayedOut);
