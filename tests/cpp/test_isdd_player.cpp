// The IS-DD player: it feeds the deal to its searcher, its source and its
// early player; its decision is the search's; the early player takes the
// tricks before the switch point; the time budget changes in time mode
// only; source errors pass through; a finished deal has no card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/dmc.hpp"
#include "agent/isdd.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "isdd_test_util.hpp"
#include "nn_reference.hpp"
#include "test_util.hpp"
#include "worlds/sources.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::search::AgentError;
using duvrel::search::IsddConfig;
using duvrel::search::SampledWorlds;
using duvrel::search::World;
using duvrel::search::WorldCounts;

namespace {

// A source that records the deal it is told about and answers the real deal.
class RecordingSource final : public duvrel::search::WorldSource {
  public:
    // The log is held by reference and must outlive the source. The tests declare it before the
    // player that owns the source, so it is destroyed after it.
    explicit RecordingSource(std::vector<std::string>& log, bool fail = false)
        : log_(log), fail_(fail) {}
    const char* name() const override { return "recording"; }
    void begin(const GameState&, Seat observer) override {
        log_.push_back("begin " + std::to_string(observer));
    }
    void observe(const GameState&, Seat actor, std::uint8_t action) override {
        log_.push_back("observe " + std::to_string(actor) + ":" + std::to_string(action));
    }
    // The request is logged before the failure is returned, so failed requests count as well.
    // Otherwise the answer is n copies of the position's real hands, which makes the worlds
    // predictable.
    AgentResult<SampledWorlds> sample(const GameState& p, Seat, unsigned n,
                                      duvrel::platform::RandomSource&) override {
        log_.push_back("sample " + std::to_string(n));
        if (fail_) return std::unexpected(AgentError::world_source("no answer"));
        return SampledWorlds(std::vector<World>(n, World{p.hands}));
    }

  private:
    std::vector<std::string>& log_;
    bool fail_;
};

// A seeded deal after a one-bid auction, fed to the player action by action.
struct Fed {
    testutil::Deal deal;
    // The deal is built through start(), so a test can rebuild the same opening position from the
    // seed.
    explicit Fed(std::uint64_t seed) : deal(start(seed)) {}
    // The two low bits of the seed pick the seat: seed 6 gives seat 2, seed 4 gives seat 0.
    static GameState start(std::uint64_t seed) {
        duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
        return GameState::random_deal(static_cast<Seat>(seed & 3), rng);
    }
    // The player observes first, because deal.act changes the state and moves current_player on.
    void act(duvrel::search::PlayMethod& p, std::uint8_t a) {
        p.observe(deal.g, deal.g.current_player, a);
        deal.act(a);
    }
    // One bid and three passes: four observed actions, after which play begins.
    void auction(duvrel::search::PlayMethod& p) {
        act(p, 5);
        for (int i = 0; i < 3; ++i) act(p, PASS);
    }
};

// Leaves time_ms unset, so the search is bounded by its number of worlds and results do not depend
// on the machine's speed.
IsddConfig count_config(std::uint32_t worlds, bool parallel = false) {
    IsddConfig c;
    c.determinizations = worlds;
    c.parallel = parallel;
    return c;
}

} // namespace

TEST(IsddPlayer, DecidesAsTheSearchWithTheSameSeed) {
    // A player and a bare searcher fed the same deal and seeded alike agree
    // decision after decision.
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "pool" : "sequential");
        const IsddConfig config = count_config(6, parallel);
        // Seat 1, the uniform source and seed 77 match the bare searcher's set-up below; any
        // difference would make the decisions part ways.
        IsddPlayer player(config, std::make_unique<duvrel::worlds::UniformSource>(), 77, 1);
        IsddSearcher searcher;
        duvrel::worlds::UniformSource source;
        // One generator serves the whole deal. If the player drew even one number more or less
        // than the search, later decisions could differ, which is why the whole deal is compared.
        duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(77);

        Fed fed(1);
        player.init_deal(fed.deal.g);
        searcher.init_deal(fed.deal.g, 1, 0);
        source.begin(fed.deal.g, 1);
        // The searcher must observe before fed.act, which tells the player and then advances the
        // shared deal.
        const auto act = [&](std::uint8_t a) {
            searcher.observe(fed.deal.g, fed.deal.g.current_player, a);
            fed.act(player, a);
        };
        act(5);
        for (int i = 0; i < 3; ++i) act(PASS);
        int decisions = 0;
        while (fed.deal.g.phase == Phase::Playing && decisions < 12) {
            if (fed.deal.g.current_player == 1) {
                const auto got = player.act(fed.deal.g, fed.deal.ctx);
                // Both sides decide from the same position, with separate generators and
                // searchers, so the order of the two calls does not matter.
                const auto want = duvrel::search::is_dd_search(config, searcher, fed.deal.g, &source, rng);
                ASSERT_TRUE(got);
                ASSERT_TRUE(want);
                EXPECT_STREQ(got->source, "isdd");
                EXPECT_EQ(got->action, want->chosen);
                EXPECT_EQ(got->candidates, want->candidates);
                EXPECT_EQ(got->worlds, want->counts);
                EXPECT_EQ(got->determinizations, want->worlds_solved);
                // The two searches take different times, so elapsed time is merely checked for its
                // sign.
                EXPECT_GE(got->elapsed_ms, 0.0);
                act(got->action);
                ++decisions;
            } else {
                act(lowest_card(legal_moves(fed.deal.g)));
            }
        }
        // Seat 1 plays one card in each of the eight tricks. This also shows that the limit of 12
        // in the loop did not cut the deal short.
        EXPECT_EQ(decisions, 8);
    }
}

TEST(IsddPlayer, FeedsSearcherSourceAndEarlyPlayerInOrder) {
    std::vector<std::string> log;
    IsddPlayer player(count_config(3), std::make_unique<RecordingSource>(log), 5, 2);
    Fed fed(2);
    player.init_deal(fed.deal.g);
    fed.auction(player);
    EXPECT_EQ(log.front(), "begin 2");
    // One begin and four auction actions make five entries. The ASSERT also protects the indexing
    // below.
    ASSERT_EQ(log.size(), 5u);
    // The seat after the dealer bids first; the mask wraps seat 3 round to seat 0.
    EXPECT_EQ(log[1], "observe " + std::to_string((fed.deal.g.dealer + 1) & 3) + ":5");
    EXPECT_EQ(player.searcher().bid_log().size(), 4u);
    // The searcher must keep the hands as dealt, so they are compared with a freshly rebuilt deal.
    EXPECT_EQ(player.searcher().deal_start().hands, Fed::start(2).hands);
    // A second deal starts afresh.
    Fed again(3);
    // The same player is reused without a new source: init_deal has to clear the old bids and tell
    // the source to begin again.
    player.init_deal(again.deal.g);
    EXPECT_TRUE(player.searcher().bid_log().empty());
    EXPECT_EQ(log.back(), "begin 2");
}

TEST(IsddPlayer, EarlyPlayerTakesTheTricksBeforeTheSwitch) {
    // Small random weights are enough, since the test looks at who decides and not at how well.
    const SharedDmcWeights w{nnref::random_floats(nnref::dmc_count(415, 8, false), 3, 0.25f),
                             {415, 8, false}};
    // With 5 the early player has tricks one to five; with 0 it is present but gets no trick.
    for (const std::uint8_t switch_at : {std::uint8_t{5}, std::uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(switch_at));
        std::vector<std::string> log;
        IsddPlayer player(count_config(4), std::make_unique<RecordingSource>(log), 9, 0);
        player.set_early_player(std::make_unique<DmcPlayer>(w, false), switch_at);
        EXPECT_EQ(player.switch_at(), switch_at);
        Fed fed(4);
        player.init_deal(fed.deal.g);
        fed.auction(player);
        // The player is asked at every turn, whichever seat is to act, so all 32 cards pass
        // through the switch.
        while (fed.deal.g.phase == Phase::Playing) {
            const auto d = player.act(fed.deal.g, fed.deal.ctx);
            ASSERT_TRUE(d);
            // The count is of finished tricks: with a switch at 5, counts 0 to 4 are early, and
            // the sixth trick is the first to be searched.
            const bool early = fed.deal.g.completed_tricks() < switch_at;
            EXPECT_STREQ(d->source, early ? "dmc" : "isdd") << fed.deal.g.completed_tricks();
            if (early) {
                // The early player samples nothing, so its decision must carry zero counts.
                EXPECT_EQ(d->worlds, WorldCounts{});
                EXPECT_EQ(d->determinizations, 0u);
            }
            EXPECT_TRUE(legal_moves(fed.deal.g) & bit(d->action));
            fed.act(player, d->action);
        }
        // Worlds were fetched only for the IS-DD decisions.
        const auto samples = std::count_if(log.begin(), log.end(),
                                           [](const std::string& s) { return s.rfind("sample", 0) == 0; });
        EXPECT_GT(samples, 0);
        // Each trick after the switch has four decisions: 32 - 20 = 12 for a switch at 5, and 32
        // for 0. It is an upper bound because a decision may fetch no worlds.
        EXPECT_LE(samples, 32 - 4 * switch_at);
    }
}

TEST(IsddPlayer, TimeBudgetChangesInTimeModeOnly) {
    // A null source will do here, as no decision is asked for.
    IsddPlayer counted(count_config(20), nullptr, 1, 0);
    counted.set_time_ms(500);
    // The budget stays unset: storing 500 would turn a player that counts worlds into a timed one.
    EXPECT_FALSE(counted.config().time_ms);
    IsddConfig timed = count_config(20);
    timed.time_ms = 100;
    IsddPlayer player(timed, nullptr, 1, 0);
    player.set_time_ms(7);
    EXPECT_EQ(player.config().time_ms, 7u);
}

TEST(IsddPlayer, SourceErrorsAndFinishedDeals) {
    std::vector<std::string> log;
    IsddPlayer player(count_config(4), std::make_unique<RecordingSource>(log, true), 1, 1);
    Fed fed(6);
    player.init_deal(fed.deal.g);
    fed.auction(player);
    // Plays on until seat 1 has a real choice, so that the decision has to ask the source for
    // worlds.
    while (fed.deal.g.current_player != 1 || popcount(legal_moves(fed.deal.g)) < 2)
        fed.act(player, lowest_card(legal_moves(fed.deal.g)));
    const auto failed = player.act(fed.deal.g, fed.deal.ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, AgentError::Kind::WorldSource);
    // The source's own text must arrive unaltered, with nothing added by the player.
    EXPECT_EQ(failed.error().message, "no answer");

    while (fed.deal.g.phase != Phase::Done) fed.act(player, lowest_card(legal_moves(fed.deal.g)));
    // The source is still set to fail, yet the error is about the finished deal, so that case is
    // settled ahead of any source error.
    const auto over = player.act(fed.deal.g, fed.deal.ctx);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, AgentError::Kind::Unsupported);
    EXPECT_EQ(over.error().message, "no legal action: the deal is over");
}
