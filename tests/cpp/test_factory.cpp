// The bot factory: model labels, bot labels, every play method and bid
// strategy word built and deciding with its source in each phase, the
// errors of the factory in their order, seeds mixed with the seat, and the
// models shared through the caches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/factory.hpp"
#include "agent/isdd.hpp"
#include "bid/dd_bid.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "nn_reference.hpp"
#include "test_util.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::platform::Rng;
using duvrel::search::AgentError;
using duvrel::search::Decision;

namespace {

// Weight files written once for the whole suite: a bid network of hidden
// width 256 and a DMC network of the cache's width 1024.
struct Models {
    // Each string holds the path of a written file, not its contents; the tests paste it after
    // "model = " in their specs.
    std::string bid, dmc;
    // Random weights are enough because the tests check sources, labels and legality, not how good
    // a decision is. The number of floats has to come from the same layout the loader reads, so
    // the widths here and the hidden widths in the specs go together.
    Models()
        : bid(nnref::write_floats("factory_bid.bin",
                                  nnref::random_floats(nnref::bid_count(108, 256, 2, false), 3, 0.2f))),
          dmc(nnref::write_floats("factory_dmc.bin",
                                  nnref::random_floats(nnref::dmc_count(415, 1024, false), 4, 0.03f))) {}
};
// The function-local static writes both files on the first call and hands out the same paths
// afterwards, so tests that never call it write nothing and the order of the tests doesn't matter.
const Models& models() {
    static const Models m;
    return m;
}

// Builds a bot or records a test failure with the error text. ADD_FAILURE doesn't leave the
// function, so an empty payload is returned on that path; its bot is null, and a caller that goes
// on to feed it has to check that first.
AgentPayload built(const std::string& spec, Seat seat = 0, std::uint64_t seed = 0) {
    auto a = build_agent(spec, seat, seed);
    if (!a) {
        ADD_FAILURE() << spec << ": "
                      << (std::holds_alternative<SeatError>(a.error())
                              ? std::string(SEAT_ERROR)
                              : std::get<AgentError>(a.error()).display());
        return {};
    }
    // The dereferenced result is an lvalue, so without the move this would ask for a copy of the
    // payload, bot included.
    return std::move(*a);
}

// Flattens the outcome to one string so that a table can hold seat errors, agent errors and
// success ("built") side by side. The variant is tested for SeatError first because
// std::get<AgentError> throws when the other alternative is held.
std::string build_error(const std::string& spec, Seat seat = 0) {
    auto a = build_agent(spec, seat, 0);
    if (a) return "built";
    if (std::holds_alternative<SeatError>(a.error())) return SEAT_ERROR;
    return std::get<AgentError>(a.error()).display();
}

// The parse result is dereferenced unchecked, so the spec has to parse. No bot is built here,
// which lets labels be tested for specs that name model files that don't exist.
std::string label_of(const std::string& spec) { return bot_label(*parse_bot_spec(spec)); }

// A seeded deal stepped to its auction (nothing played) and to its play
// (`cards` cards in), fed to the bot as an Agent feeds it.
struct Fed {
    // Both members are copies taken at one moment, so later steps of the deal don't change a
    // recorded position.
    GameState g;
    DealContext ctx;
};

// Drives the bot and its context through a deal with fixed choices and records the position before
// each action, then the one after the last. With 13 actions, out gains 14 entries, or fewer if the
// deal reaches Done first. The context and the bot must both be told of the deal before the first
// action.
void feed_to(AgentPayload& a, GameState start, int actions, std::vector<Fed>& out) {
    a.context.start_deal(start);
    a.bot->init_deal(start);
    GameState g = start;
    for (int i = 0; i < actions && g.phase != Phase::Done; ++i) {
        // Recorded before the action is chosen, so entry i is the position in which action i was
        // taken, with a context that doesn't yet contain it.
        out.push_back({g, a.context});
        // Bid codes start at 1 and run four suits per value from 8 up, so 1 + 4 * 2 = 9 is value
        // 10 in suit 0, that is 100S. The other seats pass and the lowest legal card is played
        // after that, which makes the positions depend on the deal alone.
        const std::uint8_t action =
            g.phase == Phase::Bidding
                ? (a.context.bid_history.empty() ? std::uint8_t{1 + 4 * 2} : std::uint8_t{PASS})
                : lowest_card(legal_moves(g));
        // The bot and the context are both given the state from before the action, so step has to
        // come last; stepping first would pair the action with the next player's position.
        a.bot->observe(g, g.current_player, action);
        a.context.record(g, action);
        g.step(action);
    }
    // The position after the last action has no action of its own, so the loop doesn't record it.
    out.push_back({g, a.context});
}

} // namespace

TEST(ModelLabel, FileStemAfterItsFolder) {
    // The rows pin down the rules: both kinds of slash separate, trailing ones are ignored, and
    // just the last extension goes. The parent folder is put in front unless it is "models" (in
    // that exact case), "." or "..". For example runs\exp8\bid.v2.bin loses .bin, keeps .v2 and
    // gains its folder: exp8/bid.v2.
    const std::pair<const char*, const char*> cases[] = {
        {"models/dmc_v6.bin", "dmc_v6"},
        {"runs/exp7/dmc.bin", "exp7/dmc"},
        {"dmc.bin", "dmc"},
        {"a/b/", "a/b"},
        {"a/b//", "a/b"},
        {"/x.bin", "x"},
        {"C:\\models\\bid.bin", "bid"},
        {"runs\\exp8\\bid.v2.bin", "exp8/bid.v2"},
        {"", ""},
        {"/", "/"},
        {"models/.hidden", ".hidden"},
        {"..", ".."},
        {"x/..", "x/.."},
        {"../net.bin", "net"},
        {"./net.bin", "net"},
        {"Models/net.bin", "Models/net"},
        {"models", "models"},
        {"run/a.", "run/a"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(model_label(path), want) << path;
}

TEST(BotLabel, NamesTheBotByItsParts) {
    // A label is the bid part, a slash and the play part. Settings that don't apply leave no mark:
    // objective = cards gives +cardpts for dmc_then_isdd but nothing for rule, and a temperature
    // of -1 or a cred_alpha of nan is dropped. In rollout, sims = 8 and candidates = 0 show as
    // @8x0. Numbers are written in two ways: temperature 1 becomes T1, while cred_alpha 1 becomes
    // cred1.0.
    const std::pair<const char*, const char*> cases[] = {
        {"", "improved_v2/isdd:20d+pg"},
        {"[worlds]\nsource = uniform", "improved_v2/isdd:20d+unif"},
        {"[bid]\nstrategy = nn\nmodel = models/bid_v6.bin\ntemperature = 0.5\n"
         "[play]\nmethod = dmc\nmodel = runs/a/dmc.bin",
         "nn:bid_v6@T0.5/dmc:a/dmc"},
        {"[bid]\nstrategy = rollout\nmodel = bid.bin\ncandidate_mode = top\nobjective = win\n"
         "[play]\nmethod = isdd\ntime_ms = 300\ncred_alpha = 0.5\n[worlds]\nsource = uniform\n"
         "[belief]\nmodel = b.bin",
         "rollout:bid@20x5+top+unif+win/isdd:300ms+unif+bel+cred0.5"},
        {"[play]\nmethod = oracle", "improved_v2/oracle:20d"},
        {"[bid]\ntemperature = 1\n[play]\nmethod = dmc_then_isdd\nobjective = cards\ncred_alpha = 1\n"
         "[worlds]\nsource = local",
         "improved_v2@T1/dmc_then_isdd:20d+pgcpu+cardpts+cred1.0"},
        {"[bid]\ntemperature = 0.00001\nstrategy = maxi\n[play]\nmethod = rule\nobjective = cards",
         "maxi@T0.00001/rule:20d"},
        {"[bid]\nstrategy = rollout\nsims = 8\ncandidates = 0\n[play]\nmethod = heuristic\n"
         "[belief]\nmodel = x",
         "rollout@8x0+pg/heuristic:20d+bel"},
        {"[bid]\ntemperature = -1\n[play]\nmethod = smart_is_dd\ndeterminizations = 75\n"
         "[worlds]\nsource = none",
         "improved_v2/smart_is_dd:75d+unif"},
        {"[bid]\ntemperature = inf\n[play]\ncred_alpha = nan", "improved_v2@Tinf/isdd:20d+pg"},
    };
    for (const auto& [spec, want] : cases) EXPECT_EQ(label_of(spec), want) << spec;
    // Method words match in exact case, and the mixed method dmc_then_dd counts as IS-DD.
    EXPECT_TRUE(is_isdd_method("dmc_then_dd"));
    EXPECT_FALSE(is_isdd_method("Isdd"));
    EXPECT_FALSE(is_isdd_method("smart_ismcts"));
}

TEST(BuildAgent, RefusesInTheOrderOfItsSteps) {
    const Models& m = models();
    // The leading newline lets this be appended to a spec that doesn't end in one.
    const std::string uniform = "\n[worlds]\nsource = uniform";
    // Several rows hold more than one problem, and the text shows which is met first: with sims =
    // 100001 and no play model, the sims limit is reported. In the sidecar row the [worlds]
    // section appears twice and the later source wins. A bad tiebreak is quoted with its quote,
    // backslash, tab and control character escaped.
    const std::pair<std::string, std::string> cases[] = {
        {"[bid]\nstrategy = dd", "config error: unknown bid strategy 'dd'"},
        {"[play]\nmethod = Isdd", "config error: unknown play method 'Isdd'"},
        {"[bid]\nstrategy = nn", "config error: bid strategy 'nn' requires a model path"},
        {"[bid]\nstrategy = playgen", "config error: bid strategy 'playgen' requires a model path"},
        {"[bid]\nstrategy = rollout", "config error: bid strategy 'rollout' requires a model path"},
        {"[bid]\nstrategy = rollout\nsims = 100001\nmodel = " + m.bid,
         "config error: bid.sims must be at most 100000, got 100001"},
        {"[bid]\nstrategy = rollout\nmodel = " + m.bid + "\n[play]\nmethod = rule",
         "config error: bid strategy 'rollout' needs a play model: set bid.play_model, or a [play] "
         "model it can borrow"},
        {"[bid]\nstrategy = rollout\nmodel = " + m.bid + "\nplay_model = " + m.dmc +
             "\n[worlds]\nsource = playgen",
         "config error: worlds.source = \"playgen\" requires worlds.model"},
        {"[bid]\nstrategy = nn\nmodel = /nonexistent/bid.bin",
         "model error: /nonexistent/bid.bin: No such file or directory (os error 2)"},
        {"[bid]\nstrategy = nn\nmodel = " + m.bid + "\n[play]\nmethod = nope",
         "config error: unknown play method 'nope'"},
        {"[play]\nmethod = dmc", "config error: play method 'dmc' requires a model"},
        {"[play]\nmethod = dmc_then_dd", "config error: play method 'dmc_then_dd' requires a model"},
        {"[play]\nmethod = oracle_dd\ntiebreak = Lowest",
         "config error: unknown oracle tiebreak \"Lowest\" "
         "(order|lowest|highest|cheapest|dearest|random|random_cheap)"},
        {"[play]\nmethod = oracle_dd\ntiebreak = a\"b\\c\td\x01",
         "config error: unknown oracle tiebreak \"a\\\"b\\\\c\\td\\u{1}\" "
         "(order|lowest|highest|cheapest|dearest|random|random_cheap)"},
        {"[play]\nobjective = best", "config error: unknown play objective 'best' (expected "
                                     "'deal_score' or 'card_points')"},
        {"[worlds]\nsource = uniform\n[play]\nmethod = dmc_then_isdd\nmodel = " + m.dmc +
             "\n[worlds]\nsource = sidecar\nurl = \"\"",
         "config error: world source 'sidecar' needs a URL: set worlds.url or "
         "$DUVREL_PLAYGEN_GPU_URL, or choose worlds.source = \"uniform\" to sample without a model"},
        {"[play]\nmethod = oracle_dd\ntiebreak = \"\"" + uniform, "built"},
    };
    for (const auto& [spec, want] : cases) EXPECT_EQ(build_error(spec), want) << spec;
    // Seats run from 0 to 3, so 4 is the first one refused. The refusal arrives as a SeatError,
    // not as an AgentError with a display text.
    EXPECT_EQ(build_error("[worlds]\nsource = Playgen", 4), SEAT_ERROR);
    EXPECT_EQ(build_error(uniform, 255), SEAT_ERROR);
}

// Every method and strategy word decides with its own source in its phase,
// gives legal actions, and is labelled as built.
TEST(BuildAgent, EveryWordDecidesInItsPhase) {
    const Models& m = models();
    const std::string u = "[worlds]\nsource = uniform\n";
    // The two sources are what decide must report in the auction and in play.
    struct Case {
        std::string spec;
        const char* bid_source;
        const char* play_source;
    };
    // Both sides of the hand-over are covered: with switch_at = 9 the checked play decisions still
    // come from dmc, with 0 they come from isdd. The last row sets no bid.play_model, so the
    // rollout borrows the [play] model even though the method is rule. Small counts and time
    // limits keep the searches short.
    const std::vector<Case> cases = {
        {u + "[play]\nmethod = isdd\ndeterminizations = 4", "bid_rule", "isdd"},
        {u + "[play]\nmethod = is_dd\ndeterminizations = 4\nparallel = false", "bid_rule", "isdd"},
        {u + "[play]\nmethod = smart_is_dd\ndeterminizations = 4", "bid_rule", "isdd"},
        {u + "[play]\nmethod = dmc_then_dd\nswitch_at = 9\nmodel = " + m.dmc, "bid_rule", "dmc"},
        {u + "[play]\nmethod = dmc_then_isdd\nswitch_at = 0\ndeterminizations = 3\nmodel = " + m.dmc,
         "bid_rule", "isdd"},
        {"[play]\nmethod = dmc\nmodel = " + m.dmc, "bid_rule", "dmc"},
        {"[bid]\nstrategy = heuristic\n[play]\nmethod = rule", "bid_rule", "rule"},
        {"[bid]\nstrategy = smart\n[play]\nmethod = heuristic", "bid_rule", "heuristic"},
        {"[bid]\nstrategy = improved\n[play]\nmethod = oracle\noracle_iters = 50", "bid_rule",
         "oracle_mcts"},
        {"[bid]\nstrategy = improved_v3\n[play]\nmethod = oracle_dd\ntiebreak = random_cheap",
         "bid_rule", "oracle"},
        {"[bid]\nstrategy = maxi\n[play]\nmethod = naive_ismcts\ntime_ms = 2", "bid_rule",
         "naive_ismcts"},
        {"[play]\nmethod = ismcts", "bid_rule", "naive_ismcts"},
        {"[play]\nmethod = smart_ismcts\ntime_ms = 2", "bid_rule", "smart_ismcts"},
        {"[bid]\nstrategy = nn\ntemperature = 0.5\nmodel = " + m.bid + "\n[play]\nmethod = rule",
         "bid_nn", "rule"},
        {u + "[bid]\nstrategy = rollout\nsims = 3\ncandidates = 2\nmodel = " + m.bid +
             "\n[play]\nmethod = rule\nmodel = " + m.dmc,
         "bid_rollout", "rule"},
    };
    // One generator serves the whole table, so each row gets its own deal, and inserting a row
    // changes the deals of those after it.
    Rng rng = Rng::from_seed(77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        AgentPayload a = built(c.spec, 1, 5);
        // ASSERT ends the test here, since feed_to would dereference a null bot.
        ASSERT_TRUE(a.bot);
        EXPECT_EQ(a.label, label_of(c.spec));
        EXPECT_EQ(a.bot->name(), a.label);
        EXPECT_EQ(a.seat, 1);
        // A deal plays 32 cards, so with this capacity the play order can grow to its end without
        // reallocating.
        EXPECT_GE(a.context.play_order.capacity(), 32u);
        std::vector<Fed> positions;
        feed_to(a, GameState::random_deal(0, rng), 4 + 9, positions); // 100S, 3 passes, 9 cards
        // The bot has already observed all 13 actions when it is asked about the first position,
        // and it is asked for every seat's turn, not just seat 1's. Its answer therefore has to
        // fit the position and context passed in. Four auction positions and six play positions,
        // with 4 to 9 cards in, reach decide.
        for (const Fed& f : positions) {
            // The first trick's full searches add nothing here.
            if (f.g.phase == Phase::Playing && f.ctx.play_order.size() < 4) continue;
            auto d = a.bot->decide(f.g, f.ctx);
            // A finished deal has nothing to decide, so decide must return an error there.
            if (f.g.phase == Phase::Done) {
                ASSERT_FALSE(d);
                continue;
            }
            ASSERT_TRUE(d) << d.error().display();
            EXPECT_STREQ(d->source, f.g.phase == Phase::Bidding ? c.bid_source : c.play_source);
            // legal_actions is a bit mask indexed by action, bid codes in the auction and cards in
            // play, so one test serves both phases.
            EXPECT_TRUE((legal_actions(f.g) >> d->action) & 1);
        }
    }
}

TEST(BuildAgent, SeedsAreMixedWithTheSeat) {
    // An IS-DD bot without a time budget or sidecar decides the same for
    // one spec, seat and seed; another seat (another derived seed) deals
    // other worlds.
    const std::string spec = "[worlds]\nsource = uniform\n[play]\ndeterminizations = 3\nparallel = false";
    Rng rng = Rng::from_seed(3);
    const GameState start = GameState::random_deal(0, rng);
    // Builds a fresh bot per call, so no random state carries over between comparisons. Fifteen
    // actions leave 11 cards played, and the filter keeps the positions with 8, 9, 10 and 11 cards
    // in: four decisions per call.
    auto decisions = [&](Seat seat, std::uint64_t seed) {
        AgentPayload a = built(spec, seat, seed);
        std::vector<Fed> positions;
        feed_to(a, start, 4 + 11, positions);
        std::vector<std::pair<std::uint8_t, std::vector<std::pair<std::uint8_t, float>>>> out;
        for (const Fed& f : positions)
            if (f.g.phase == Phase::Playing && f.ctx.play_order.size() >= 8) {
                auto d = a.bot->decide(f.g, f.ctx);
                // The candidates' values are compared too, because two seeds may well choose the
                // same cards and would then look equal.
                out.emplace_back(d->action, d->candidates);
            }
        return out;
    };
    EXPECT_EQ(decisions(0, 9), decisions(0, 9));
    EXPECT_NE(decisions(0, 9), decisions(1, 9));
    EXPECT_NE(decisions(0, 9), decisions(0, 10));
}

TEST(BuildAgent, ModelsComeFromTheCaches) {
    // A second bot over the same files loads nothing: the files may be gone.
    const auto bid = nnref::write_floats("factory_bid_once.bin",
                                         nnref::random_floats(nnref::bid_count(108, 64, 2, false), 8, 0.2f));
    // The hidden width must agree with the 64 the file was written for.
    const std::string spec = "[bid]\nstrategy = nn\nhidden = 64\nmodel = " + bid +
                             "\n[play]\nmethod = dmc\nmodel = " + models().dmc;
    // This build has to come before the file is removed, as it is the one that fills the caches.
    AgentPayload first = built(spec);
    std::remove(bid.c_str());
    // Another seat is used, so this also shows that the cached models aren't tied to the seat.
    AgentPayload second = built(spec, 2);
    EXPECT_EQ(second.label, first.label);
    // Another hidden width is another entry, read from the (missing) file.
    EXPECT_EQ(build_error("[bid]\nstrategy = nn\nhidden = 256\nmodel = " + bid),
              "model error: " + bid + ": No such file or directory (os error 2)");
}
