// The rollout bid strategy: its candidate lists, the network's own decision
// where there is nothing to roll out, scores recomputed from the play-outs
// (margin and win rate), the same decisions sequential and on the pool, the
// time budget, the sidecar's worlds with their uniform top-up and world
// counts, its failures with and without fallback, and the fast choices of
// the play-out networks agreeing with their full decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/bid_rollout.hpp"
#include "bid/nn_bid.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "nn_reference.hpp"
#include "playgen/auction_deals.hpp"
#include "playgen_test_util.hpp"
#include "platform/pool.hpp"
#include "test_util.hpp"
#include "world_server.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::platform::Rng;
using duvrel::search::AgentError;
using duvrel::search::Decision;

namespace {

using Pairs = std::vector<std::pair<std::uint8_t, float>>;

// Action a becomes bit a, so {0, 3, 7} gives 1 + 8 + 128 = 137. The one is widened to 64 bits
// before the shift because action codes go past 31.
std::uint64_t legal_of(std::initializer_list<int> actions) {
    std::uint64_t m = 0;
    for (int a : actions) m |= std::uint64_t{1} << a;
    return m;
}

// The score is lowered before it is stored: the first action gets 9, the second 8 and so on.
// Scores fall strictly, so the list is already in the sorted order that rollout_candidates takes,
// and an action given twice appears with two scores.
Pairs ranked(std::initializer_list<int> actions) {
    Pairs p;
    float s = 10.0f;
    for (int a : actions) p.emplace_back(static_cast<std::uint8_t>(a), s -= 1.0f);
    return p;
}

// The floats come from a seed, so two calls with the same arguments give equal weights in separate
// objects. The tests depend on this when they build a second network to check the bidder against.
// The sizes passed to bid_count must be the ones stored beside the floats.
std::shared_ptr<const SharedBidWeights> bid_weights(std::uint32_t d = 108, std::uint64_t seed = 11) {
    return std::make_shared<const SharedBidWeights>(SharedBidWeights{
        nnref::random_floats(nnref::bid_count(d, 32, 2, false), seed, 0.4f), {d, 32, 2, false}});
}

// The default d of 415 goes with a false second argument to DmcPlayer; the one test that asks for
// 411 passes true there.
std::shared_ptr<const SharedDmcWeights> dmc_weights(std::uint32_t d = 415, std::uint64_t seed = 12) {
    return std::make_shared<const SharedDmcWeights>(SharedDmcWeights{
        nnref::random_floats(nnref::dmc_count(d, 32, false), seed, 0.3f), {d, 32, false}});
}

RolloutNets nets() { return {bid_weights(), "bid.bin", dmc_weights(), {}, false}; }

// A gtest ASSERT cannot be used in a function that returns a value, so a failed create is recorded
// with its message and gives null. The config is taken by value: a caller may change its own copy
// later without touching the bidder already built.
std::unique_ptr<BidRolloutBidder> bidder(BidRolloutConfig config, Seat seat, std::uint64_t seed,
                                         BidWorlds worlds = {BidWorlds::Uniform{}}) {
    auto b = BidRolloutBidder::create(nets(), std::move(worlds), config, seat, seed);
    EXPECT_TRUE(b) << b.error().message;
    return b ? std::move(*b) : nullptr;
}

// Auction positions of seeded deals where some bid is still open, with the
// history a bot keeps, bid by improved_v2 up to a few actions in.
std::vector<testutil::Deal> auctions(int count, std::uint64_t seed) {
    std::vector<testutil::Deal> out;
    Rng rng = Rng::from_seed(seed);
    while (static_cast<int>(out.size()) < count) {
        // The top two bits of the draw give a seat from 0 to 3. That draw is finished before
        // random_deal takes the generator for the cards, so a seed fixes both.
        testutil::Deal deal(GameState::random_deal(static_cast<Seat>(rng.next_u32() >> 30), rng));
        // The bound is exclusive: 0, 1 or 2 actions are bid, and with 0 the position is the
        // opening of the auction.
        const int steps = static_cast<int>(duvrel::platform::below(rng, 3));
        for (int i = 0; i < steps && deal.g.phase == Phase::Bidding; ++i)
            deal.act(duvrel::bid::bid_with_strategy(BidStrategyKind::ImprovedV2, deal.g));
        // The loop counts the positions kept. A deal whose auction has closed is dropped, but its
        // draws stay spent, so the same count and seed still return the same list.
        if (deal.g.phase == Phase::Bidding) out.push_back(deal);
    }
    return out;
}

// The elapsed time is left out because it changes from run to run. The candidate scores are
// compared as exact floats, so a sum taken in another order that rounds differently would fail
// here.
void expect_same(const Decision& a, const Decision& b) {
    EXPECT_EQ(a.action, b.action);
    EXPECT_EQ(a.candidates, b.candidates);
    EXPECT_EQ(a.worlds, b.worlds);
    EXPECT_EQ(a.determinizations, b.determinizations);
    EXPECT_STREQ(a.source, b.source);
}

} // namespace

TEST(RolloutCandidates, ProbeAndTopLists) {
    struct Case {
        const char* what;
        Pairs sorted;
        std::uint64_t legal;
        CandidateMode mode;
        // Zero stands for no limit, not for an empty list.
        std::size_t max;
        std::vector<std::uint8_t> want;
    };
    // The shift leaves the low 43 bits, codes 0 to 42, and the mask then takes out 41 and 42. In
    // the helper below, over(24) clears bits 1 to 24, since (2 << 24) - 2 sets exactly those, and
    // so keeps pass and 25 to 40.
    const std::uint64_t open = ~std::uint64_t{0} >> 21 & ~(std::uint64_t{3} << 41); // 0..40
    // Pass and the codes above a bid, when that bid is the auction's highest.
    const auto over = [&](int bid) { return open & ~((std::uint64_t{2} << bid) - 2); };
    // Codes run by level, then suit: 80 is 1 to 4, 90 is 5 to 8, 160 is 33 to 36, so one level up
    // in the same suit adds 4. A probe list that starts with a bid goes on with pass, the best bid
    // in another suit, the neighbouring levels, then the rest in network order. In the first row
    // 90S is 5, which gives 5, 0, 2 (80H), 1 (80S) and 9 (100S).
    const Case cases[] = {
        {"90S with 80S and 100S legal", ranked({5, 2, 7, 3}), open, CandidateMode::Probe, 5,
         {5, 0, 2, 1, 9}},
        {"80H with 90H legal", ranked({2, 8, 3}), open, CandidateMode::Probe, 5, {2, 0, 8, 6, 10}},
        {"pass first: the network's order, pass once", ranked({0, 3, 7, 0, 12}), open,
         CandidateMode::Probe, 5, {0, 3, 7, 12}},
        {"90S above 80: no lower level, 100S and 110S", ranked({5, 6}),
         open & ~legal_of({1, 2, 3, 4}), CandidateMode::Probe, 5, {5, 0, 6, 9, 13}},
        {"160S: the level below", ranked({33, 34, 1}), open, CandidateMode::Probe, 5,
         {33, 0, 34, 29, 1}},
        {"100S with 110S illegal: 90S only", ranked({9, 10}), legal_of({0, 5, 9, 10}),
         CandidateMode::Probe, 5, {9, 0, 10, 5}},
        // The level below illegal: two levels up as long as they are bids
        // (top <= 28). Over 130C, 140C brings 150C and 160C; over 140S, 150S
        // brings 160S only, two levels up being a capot code (37).
        {"140C over 130C: 150C and 160C", ranked({28, 25, 26, 27}), over(24),
         CandidateMode::Probe, 5, {28, 0, 25, 32, 36}},
        {"150S over 140S: 160S only", ranked({29, 30, 31, 32}), over(25),
         CandidateMode::Probe, 5, {29, 0, 30, 33, 31}},
        {"other-suit bid illegal is skipped", ranked({5, 6, 7}), open & ~legal_of({6}),
         CandidateMode::Probe, 0, {5, 0, 1, 9, 7}},
        {"no limit keeps every legal one", ranked({5, 2, 7, 3, 20}), open, CandidateMode::Probe, 0,
         {5, 0, 2, 1, 9, 7, 3, 20}},
        {"one candidate", ranked({5, 2}), open, CandidateMode::Probe, 1, {5}},
        {"top mode: legal ones in network order", ranked({7, 41, 3, 0}), legal_of({0, 3, 7}),
         CandidateMode::Top, 5, {7, 3, 0}},
        {"top mode cut", ranked({7, 3, 0}), legal_of({0, 3, 7}), CandidateMode::Top, 2, {7, 3}},
        {"no network candidate: pass", {}, open, CandidateMode::Probe, 5, {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rollout_candidates(c.sorted, c.legal, c.mode, c.max), c.want) << c.what;
}

TEST(BidRollout, TheNetworkDecidesWithoutWorldsOrCandidates) {
    const auto ps = auctions(6, 1);
    for (const auto& p : ps) {
        // The proposer has the same weights and seed as the bidder below and is built anew for
        // each position, so neither carries generator state over from an earlier decision.
        auto proposer = BidNnBidder::create(*bid_weights(), "bid.bin", {}, 5);
        const Decision network = *(*proposer)->act(p.g, p.ctx);
        // No worlds, or a single candidate, leaves nothing to compare by play-outs, so either
        // setting alone must hand the decision to the network.
        for (const BidRolloutConfig config :
             {BidRolloutConfig{.sims = 0}, BidRolloutConfig{.candidates = 1}}) {
            auto b = bidder(config, p.g.current_player, 5);
            const Decision d = *b->act(p.g, p.ctx);
            EXPECT_STREQ(d.source, "bid_rollout");
            EXPECT_EQ(d.action, network.action);
            // The scores reported are then the network's own, not margins or win rates.
            EXPECT_EQ(d.candidates, network.candidates);
            EXPECT_EQ(d.worlds, duvrel::search::WorldCounts{});
            EXPECT_EQ(d.determinizations, 0u);
        }
    }
    // Hands dealt short cannot be played out: no world, the network's bid.
    const GameState short_hands = GameState::from_hands(0, {0x7u, 0x700u, 0x70000u, 0x7000000u});
    testutil::Deal deal(short_hands);
    // Each hand holds three cards, 12 of the 32, while sims still asks for four worlds. Only the
    // missing worlds can send this decision back to the network.
    auto b = bidder({.sims = 4}, short_hands.current_player, 5);
    const Decision d = *b->act(deal.g, deal.ctx);
    EXPECT_EQ(d.determinizations, 0u);
    // The bid itself is not pinned down here, only that its bit is set in the legal mask.
    EXPECT_TRUE((legal_actions(deal.g) >> d.action) & 1);
}

// The scores are the mean margin (or the win rate) of the candidates over
// the worlds the bidder's generator deals, as the play-outs give them.
TEST(BidRollout, ScoresAreTheMeanOfThePlayOuts) {
    const auto ps = auctions(4, 2);
    for (const BidObjective objective : {BidObjective::Margin, BidObjective::WinRate}) {
        for (const auto& p : ps) {
            const Seat seat = p.g.current_player;
            const std::uint64_t seed = 40 + seat;
            const BidRolloutConfig config{.candidates = 4, .sims = 6, .objective = objective};
            const Decision d = *bidder(config, seat, seed)->act(p.g, p.ctx);
            ASSERT_STREQ(d.source, "bid_rollout");

            // This recomputes the bidder's first step: the network's ranking, from which the
            // candidate list is drawn with the same mode and limit as in the config.
            auto proposer = BidNnBidder::create(*bid_weights(), "bid.bin", {}, seed);
            const Decision network = *(*proposer)->act(p.g, p.ctx);
            const auto cands = rollout_candidates(network.candidates, legal_actions(p.g),
                                                  CandidateMode::Probe, 4);
            // With fewer than two candidates the network would decide alone and the scores below
            // would have nothing to match.
            ASSERT_GE(cands.size(), 2u);
            // A fresh generator from the bidder's seed deals the same six worlds, as long as the
            // bidder spends its first draws on them. Any draw made earlier in act would shift the
            // worlds and break the comparison.
            Rng rng = Rng::from_seed(seed);
            const auto worlds = uniform_worlds(p.g, seat, 6, rng);
            // One state serves the play-outs of all candidates and worlds in turn, so the expected
            // scores also rely on a play-out leaving nothing behind that changes the next.
            BidRolloutBidder::RolloutState state{
                std::move(*BidNnBidder::create(*bid_weights(), "bid.bin", {}, seed)),
                DmcPlayer(*dmc_weights(), false), {}};
            Pairs want;
            for (const std::uint8_t c : cands) {
                std::int64_t sum = 0;
                int wins = 0;
                for (const auto& w : worlds) {
                    // The last argument is the side whose margin is wanted: seats 0 and 2 give 0,
                    // seats 1 and 3 give 1.
                    const std::int32_t m = rollout_world(state, w, p.g, p.ctx, c, seat & 1);
                    sum += m;
                    // A margin of exactly 0 is not a win. Four positive margins in six worlds give
                    // 4 / 6, about 0.67.
                    wins += m > 0;
                }
                const float v = objective == BidObjective::WinRate ? static_cast<float>(wins)
                                                                   : static_cast<float>(sum);
                want.emplace_back(c, v / 6.0f);
            }
            // The strict comparison leaves a tie with the earlier candidate, so the order of the
            // probe list decides between equal scores. The index must be used before the sort
            // below moves the entries.
            std::size_t best = 0;
            for (std::size_t i = 1; i < want.size(); ++i)
                if (want[i].second > want[best].second) best = i;
            EXPECT_EQ(d.action, want[best].first);
            // The sort is stable so that equal scores keep their candidate order, as the exact
            // comparison with d.candidates requires.
            std::stable_sort(want.begin(), want.end(),
                             [](const auto& x, const auto& y) { return x.second > y.second; });
            EXPECT_EQ(d.candidates, want);
            EXPECT_EQ(d.determinizations, 6u);
            EXPECT_EQ(d.worlds.uniform, 6u);
            EXPECT_EQ(d.worlds.injected, 0u);
        }
    }
}

TEST(BidRollout, PoolGivesTheSequentialDecision) {
    const auto ps = auctions(5, 3);
    // One thread, fewer threads than the 20 worlds and a larger pool must all give the same
    // answer: the result may not depend on how the work is split.
    for (const int threads : {1, 3, 8}) {
        duvrel::platform::ScopedTestPool pool(threads);
        for (const auto& p : ps) {
            const Seat seat = p.g.current_player;
            BidRolloutConfig config{.candidates = 5, .sims = 20};
            const Decision seq = *bidder(config, seat, 9)->act(p.g, p.ctx);
            config.parallel = true;
            // This bidder is kept for a second decision, because its generator's state after a
            // parallel run is also under test.
            auto par_bidder = bidder(config, seat, 9);
            const Decision par = *par_bidder->act(p.g, p.ctx);
            expect_same(seq, par);
            EXPECT_EQ(par.determinizations, 20u);
            // The bidder goes on to the next decision with its generator
            // where the sequential one left it.
            const Decision seq2 = [&] {
                // The reference is a new sequential bidder that makes the first decision and
                // throws it away, so that its second starts from the state reached after one.
                // Changing config here does not reach par_bidder, which was built from a copy.
                config.parallel = false;
                auto b = bidder(config, seat, 9);
                (void)b->act(p.g, p.ctx);
                return *b->act(p.g, p.ctx);
            }();
            expect_same(seq2, *par_bidder->act(p.g, p.ctx));
        }
    }
}

TEST(BidRollout, PlayOutChoicesMatchTheFullDecisions) {
    // greedy_bid is act's action, whatever the settings; card is the DMC
    // player's action, canonical networks included.
    const auto ps = auctions(60, 4);
    // The second value is the temperature, kept at 0 in both explicit settings; the other values
    // are varied to take greedy_bid and act through different paths.
    for (const BidNnSettings s : {BidNnSettings{}, BidNnSettings{0.7f, 0.0f, true, false},
                                  BidNnSettings{0.0f, 0.0f, false, true}}) {
        auto b = BidNnBidder::create(*bid_weights(108, 21), "bid.bin", s, 3);
        for (const auto& p : ps) {
            auto ctx = p.ctx;
            // Uneven scores, other than zero, make a difference in how the two calls read the
            // match show up.
            ctx.match_scores = {1800, 1400};
            EXPECT_EQ((*b)->greedy_bid(p.g, ctx), (*b)->act(p.g, ctx)->action);
        }
    }
    for (const std::uint32_t d : {415u, 411u}) {
        DmcPlayer player(*dmc_weights(d, 22), d == 411);
        for (int s = 0; s < 40; ++s) {
            testutil::Deal deal(testutil::play_position(500 + s, 0, false));
            // Between 0 and 28 cards are added, s = 35 giving 6. Stopping short of the 32 cards of
            // a deal leaves the player a card to choose.
            for (int i = 0; i < s % 29; ++i) deal.act(lowest_card(legal_moves(deal.g)));
            const auto full = player.act(deal.g, deal.ctx);
            ASSERT_TRUE(full);
            EXPECT_EQ(player.card(deal.g, deal.ctx), full->action) << "seed " << s;
        }
    }
}

// A fresh deal given to a sidecar-fed bidder of its first seat to speak.
struct SidecarCase {
    GameState deal;
    DealContext ctx;
    std::unique_ptr<BidRolloutBidder> bidder;
};

// The seed sets the deal, the first seat and the bidder's generator, so two calls with the same
// seed and config differ only in the server they ask. The deal is announced to both the context
// and the bidder, and a test can call act at once.
SidecarCase sidecar_case(const std::string& url, std::uint64_t seed, BidRolloutConfig config) {
    Rng rng = Rng::from_seed(seed);
    SidecarCase c;
    c.deal = GameState::random_deal(static_cast<Seat>(seed & 3), rng);
    c.ctx.start_deal(c.deal);
    auto source = duvrel::worlds::SidecarSource::create(url, std::chrono::milliseconds(5000), 0.8f);
    EXPECT_TRUE(source);
    c.bidder = bidder(config, c.deal.current_player, seed, BidWorlds{std::move(*source)});
    c.bidder->init_deal(c.deal);
    return c;
}

TEST(BidRollout, SidecarWorldsAreToppedUpAndCounted) {
    // 12 worlds for 20 wanted, then an empty answer; with --bad 3 the first
    // three have a wrong hand for the bidder and are dropped.
    for (const int bad : {0, 3}) {
        // The extra count is added to the number asked for: 20 - 8 = 12 worlds are sent.
        testutil::WorldServer server({"--extra", "-8", "--bad", std::to_string(bad)});
        for (std::uint64_t seed = 0; seed < 2; ++seed) {
            auto c = sidecar_case(server.url(), seed, {.candidates = 2, .sims = 20});
            const Decision d = *c.bidder->act(c.deal, c.ctx);
            // With three bad worlds, 12 - 3 = 9 are injected and 8 + 3 = 11 dealt uniformly. The
            // total stays at 20, so a dropped world costs no play-outs.
            EXPECT_EQ(d.worlds.injected, 12u - bad);
            EXPECT_EQ(d.worlds.uniform, 8u + bad);
            EXPECT_EQ(d.determinizations, 20u);
        }
    }
}

TEST(BidRollout, SidecarFailuresWithAndWithoutFallback) {
    testutil::WorldServer malformed({"--mode", "malformed"});
    auto strict = sidecar_case(malformed.url(), 1, {.candidates = 2, .sims = 20});
    const auto failed = strict.bidder->act(strict.deal, strict.ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, AgentError::Kind::WorldSource);
    EXPECT_EQ(failed.error().message,
              malformed.url() + ": malformed /auction_deals response (25 bytes)");

    // The deal and seed are those of the strict case; only fallback differs. All 20 worlds are
    // then dealt uniformly instead of the error being returned.
    auto lenient = sidecar_case(malformed.url(), 1, {.candidates = 2, .sims = 20, .fallback = true});
    const Decision d = *lenient.bidder->act(lenient.deal, lenient.ctx);
    EXPECT_EQ(d.worlds.uniform, 20u);
    EXPECT_EQ(d.worlds.injected, 0u);

    testutil::WorldServer dead({"--mode", "refuse"});
    // A refused connection must be reported as the same kind of error as an unreadable answer. The
    // message is left unchecked.
    auto gone = sidecar_case(dead.url(), 2, {.candidates = 2, .sims = 4});
    const auto refused = gone.bidder->act(gone.deal, gone.ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AgentError::Kind::WorldSource);
}

TEST(BidRollout, TimeBudgetCountsTheGathering) {
    // Gathering alone takes longer than the budget: one world is evaluated.
    testutil::WorldServer slow({"--delay", "0.05"});
    // The server waits 0.05 s, or 50 ms, against a budget of 1 ms, so time is up before the first
    // play-out.
    auto c = sidecar_case(slow.url(), 3, {.candidates = 3, .sims = 10, .time_ms = 1});
    const Decision d = *c.bidder->act(c.deal, c.ctx);
    EXPECT_EQ(d.determinizations, 1u);
    // The counts cover worlds evaluated, not worlds received or asked for: 1 out of the 10 wanted,
    // with no uniform top-up.
    EXPECT_EQ(d.worlds.injected, 1u);
    EXPECT_EQ(d.worlds.uniform, 0u);
    EXPECT_GE(d.elapsed_ms, 50.0);
}

TEST(BidRollout, PlaygenDealsAreInjectedAndTheSameOnThePool) {
    std::array<float, 32> rising{};
    // Card c gets the bias c, so the model prefers higher card indices and its choices do not hang
    // on equal values.
    for (int c = 0; c < 32; ++c) rising[c] = static_cast<float>(c);
    std::array<float, 43> bids{};
    bids[0] = 2.0f; // every seat opens 80 spades rather than pass
    bids[1] = 4.0f;
    const auto model = pgtest::bias_only_model(2, 8, 1, 2, rising, bids);
    Rng rng = Rng::from_seed(17);
    std::uint32_t injected = 0;
    for (int d = 0; d < 3; ++d) {
        const GameState deal = GameState::random_deal(static_cast<Seat>(d), rng);
        DealContext ctx;
        ctx.start_deal(deal);
        std::vector<Decision> out;
        for (const bool parallel : {false, true}) {
            // Both runs start from the same seed and a new bidder, so the parallel flag is the
            // only difference between the two decisions.
            auto b = bidder({.candidates = 3, .sims = 8, .parallel = parallel}, deal.current_player,
                            30 + d, BidWorlds{duvrel::playgen::PlaygenContext(model)});
            b->init_deal(deal);
            out.push_back(*b->act(deal, ctx));
        }
        expect_same(out[0], out[1]);
        // Injected worlds are summed over the three deals: a single deal may be filled by uniform
        // worlds alone, but not all of them.
        injected += out[0].worlds.injected;
        EXPECT_EQ(out[0].worlds.injected + out[0].worlds.uniform, 8u);
        EXPECT_EQ(out[0].determinizations, 8u);
    }
    EXPECT_GT(injected, 0u);
}
