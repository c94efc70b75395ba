// The seated bot: both halves see every action in order, each decision goes
// to the half of its phase (errors unchanged), a finished deal has no
// action, the time budget reaches the play method only; the derived seeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/bot.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "test_util.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::search::AgentError;

namespace {

// Records every call into a shared log; act answers a scripted action or error.
struct Log {
    // One text per call, in arrival order. Both halves write to the same vector, so a test can
    // check the order between them as well as within each.
    std::vector<std::string> calls;
};

class RecordingBid final : public BidStrategy {
  public:
    explicit RecordingBid(Log& log) : log_(log) {}
    void init_deal(const GameState&) override { log_.calls.push_back("bid.init"); }
    void observe(const GameState&, Seat s, std::uint8_t a) override {
        log_.calls.push_back("bid.observe " + std::to_string(s) + ":" + std::to_string(a));
    }
    AgentResult<Decision> act(const GameState&, const DealContext&) override {
        log_.calls.push_back("bid.act");
        Decision d;
        d.source = "bid_rule";
        // The first decision answers 0 and the second 1, so the number tells how many times the
        // strategy was asked.
        d.action = next_++;
        return d;
    }

  private:
    // Held by reference: the log must outlive the bot that owns this object. The tests declare the
    // log first, so it is destroyed after the bot.
    Log& log_;
    std::uint8_t next_ = 0; // advances with every decision, like a generator
};

class RecordingPlay final : public duvrel::search::PlayMethod {
  public:
    explicit RecordingPlay(Log& log, bool fail = false) : log_(log), fail_(fail) {}
    void init_deal(const GameState&) override { log_.calls.push_back("play.init"); }
    void observe(const GameState&, Seat s, std::uint8_t a) override {
        log_.calls.push_back("play.observe " + std::to_string(s) + ":" + std::to_string(a));
    }
    AgentResult<Decision> act(const GameState& g, const DealContext&) override {
        log_.calls.push_back("play.act");
        if (fail_) return std::unexpected(AgentError::world_source("down"));
        Decision d;
        d.source = "dmc";
        // Picked from the legal moves of the state, so the test can hand the card back to observe
        // as a real play.
        d.action = lowest_card(legal_moves(g));
        // The test reads this 7 back to see that decide returns the whole Decision and not just
        // its action.
        d.determinizations = 7;
        return d;
    }
    void set_time_ms(std::uint32_t ms) override { log_.calls.push_back("play.time " + std::to_string(ms)); }

  private:
    Log& log_;
    bool fail_;
};

// The errors of decide and of action, which must agree.
std::vector<AgentError> errors_of(CompositeBot& bot, const testutil::Deal& deal) {
    // Filled by decide first, then by action. A call that succeeds adds nothing, so callers assert
    // a size of 2 before they compare entries.
    std::vector<AgentError> out;
    auto d = bot.decide(deal.g, deal.ctx);
    auto a = bot.action(deal.g, deal.ctx);
    EXPECT_FALSE(d);
    EXPECT_FALSE(a);
    if (!d) out.push_back(d.error());
    if (!a) out.push_back(a.error());
    return out;
}

} // namespace

TEST(CompositeBot, RoutesEveryCallToItsHalf) {
    Log log;
    CompositeBot bot("improved_v2/dmc:x", std::make_unique<RecordingBid>(log),
                     std::make_unique<RecordingPlay>(log), 2);
    EXPECT_EQ(bot.name(), "improved_v2/dmc:x");
    EXPECT_EQ(bot.seat(), 2);

    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(3);
    testutil::Deal deal(GameState::random_deal(1, rng));
    bot.init_deal(deal.g);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"bid.init", "play.init"}));

    // The auction: decisions for any seat go to the bid strategy; every bid is
    // observed by both halves, bid strategy first.
    log.calls.clear();
    const auto d = bot.decide(deal.g, deal.ctx);
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->source, "bid_rule");
    EXPECT_EQ(d->action, 0);
    const auto a = bot.action(deal.g, deal.ctx); // the same computation, advancing it
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 1);
    // Saved before the loop, because current_player moves on with each bid. The expected seats
    // count up from it modulo 4: if first is 2, they are 2, 3, 0, 1.
    const Seat first = deal.g.current_player;
    for (std::uint8_t bid : {std::uint8_t{5}, PASS, PASS, PASS}) {
        // The bot observes before the deal applies the bid, so the state it is given still has the
        // bidder as current_player.
        bot.observe(deal.g, deal.g.current_player, bid);
        deal.act(bid);
    }
    EXPECT_EQ(log.calls, (std::vector<std::string>{
                             "bid.act", "bid.act",
                             "bid.observe " + std::to_string(first) + ":5",
                             "play.observe " + std::to_string(first) + ":5",
                             "bid.observe " + std::to_string((first + 1) & 3) + ":0",
                             "play.observe " + std::to_string((first + 1) & 3) + ":0",
                             "bid.observe " + std::to_string((first + 2) & 3) + ":0",
                             "play.observe " + std::to_string((first + 2) & 3) + ":0",
                             "bid.observe " + std::to_string((first + 3) & 3) + ":0",
                             "play.observe " + std::to_string((first + 3) & 3) + ":0"}));

    // The play: the play method decides; cards reach the bid strategy too.
    ASSERT_EQ(deal.g.phase, Phase::Playing);
    log.calls.clear();
    const auto p = bot.decide(deal.g, deal.ctx);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->source, "dmc");
    EXPECT_EQ(p->determinizations, 7u);
    const Card c = p->action;
    // Observed but not applied to the deal, so current_player below still names the seat that
    // played the card.
    bot.observe(deal.g, deal.g.current_player, c);
    bot.set_time_ms(500);
    EXPECT_EQ(log.calls, (std::vector<std::string>{
                             "play.act",
                             "bid.observe " + std::to_string(deal.g.current_player) + ":" +
                                 std::to_string(c),
                             "play.observe " + std::to_string(deal.g.current_player) + ":" +
                                 std::to_string(c),
                             "play.time 500"}));

    // A finished deal: no half is asked, both calls answer the same error.
    while (deal.g.phase != Phase::Done) deal.act(lowest_card(legal_moves(deal.g)));
    // The deal was played out without the bot. Clearing drops the entries of the play checks, so
    // the empty log at the end speaks for errors_of alone.
    log.calls.clear();
    const auto over = errors_of(bot, deal);
    ASSERT_EQ(over.size(), 2u);
    for (const AgentError& e : over) {
        EXPECT_EQ(e.kind, AgentError::Kind::Unsupported);
        EXPECT_EQ(e.message, "no legal action: the deal is over");
    }
    EXPECT_TRUE(log.calls.empty());
}

TEST(CompositeBot, PassesErrorsThroughUnchanged) {
    Log log;
    CompositeBot bot("b", std::make_unique<RecordingBid>(log),
                     std::make_unique<RecordingPlay>(log, true), 0);
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(4);
    testutil::Deal deal(GameState::random_deal(0, rng));
    // The bids go to the deal alone, not through observe, and init_deal is not called, which
    // leaves just the act calls in the log.
    for (std::uint8_t bid : {std::uint8_t{1}, PASS, PASS, PASS}) deal.act(bid);
    const auto errors = errors_of(bot, deal);
    ASSERT_EQ(errors.size(), 2u);
    for (const AgentError& e : errors) {
        EXPECT_EQ(e.kind, AgentError::Kind::WorldSource);
        EXPECT_EQ(e.message, "down");
    }
    // One act per call: the failure is neither retried nor handed to the bid half.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"play.act", "play.act"}));
}

TEST(DeriveSeed, MixesTheSeatIn) {
    // The values fit seed XOR (seat + 1) * 0x9e3779b97f4a7c15, modulo 2^64. The seat is raised by
    // one so that seat 0 also changes the seed. For seat 1 the product is 0x13c6ef372fe94f82a,
    // which loses its top digit and leaves 0x3c6ef372fe94f82a.
    EXPECT_EQ(derive_seed(0, 0), 0x9e3779b97f4a7c15ull);
    EXPECT_EQ(derive_seed(0, 1), 0x3c6ef372fe94f82aull);
    EXPECT_EQ(derive_seed(0, 2), 0xdaa66d2c7ddf743full);
    EXPECT_EQ(derive_seed(0, 3), 0x78dde6e5fd29f054ull);
    // With all bits set, XOR gives the complement; an addition would give the constant minus one.
    EXPECT_EQ(derive_seed(0xffffffffffffffffull, 0), ~0x9e3779b97f4a7c15ull);
    // XOR with the same product undoes itself, so deriving twice for one seat returns the seed.
    EXPECT_EQ(derive_seed(derive_seed(42, 3), 3), 42u);
}
