// The IS-DD player built from a bot spec: its configuration, the sidecar address
// (spec, environment, none), the world sources over the test world server
// (good, slow, malformed, dead) with the counts showing where each
// decision's worlds came from, the fallback wrapper, the belief network and
// the credibility judges; the rollout's world sampler.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/isdd.hpp"
#include "agent/world_setup.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "nn_reference.hpp"
#include "test_util.hpp"
#include "world_server.hpp"
#include "worlds/sources.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::search::AgentError;
using duvrel::search::Decision;
using duvrel::search::WorldCounts;

namespace {

// A spec that does not parse is recorded as a failure and replaced by an empty BotSpec, so the
// caller still gets a value. The check is an EXPECT because gtest's ASSERT macros need a function
// that returns void.
BotSpec spec_of(const std::string& text) {
    auto s = parse_bot_spec(text);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : BotSpec{};
}

// Builds for seat 1, the seat first_decision waits for. The env argument takes the place of the
// environment variable's value, and by default there is none, so a test that wants an address from
// there passes it explicitly.
AgentResult<std::unique_ptr<IsddPlayer>> build(const std::string& text,
                                               const std::optional<std::string>& env = std::nullopt) {
    return build_isdd_player(spec_of(text), 1, 99, env);
}

// Compares the whole message, not a part of it. The ASSERT keeps error() from being read on a
// successful result; it leaves only this helper, and the calling test carries on.
void expect_error(const AgentResult<std::unique_ptr<IsddPlayer>>& r, AgentError::Kind kind,
                  const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
}

// The text for the IS-DD source. Bid worlds report the same lack of an address with another
// opening, which SidecarAddress spells out separately.
const std::string NO_URL =
    "world source 'sidecar' needs a URL: set worlds.url or $DUVREL_PLAYGEN_GPU_URL, or choose "
    "worlds.source = \"uniform\" to sample without a model";

// A decision of the player in the fourth trick of a seeded deal: the deal is
// fed to it, every seat playing its lowest card until seat 1 has two legal
// cards there.
AgentResult<Decision> first_decision(IsddPlayer& player, std::uint64_t seed = 8) {
    // A fixed seed gives the same deal on each run, so whether seat 1 finds a choice does not vary
    // between runs.
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
    testutil::Deal deal(GameState::random_deal(0, rng));
    player.init_deal(deal.g);
    // The player observes before the deal moves on: it must see the state in which the action was
    // chosen, with current_player still the seat that acts. In the other order the action would be
    // credited to the wrong position.
    const auto act = [&](std::uint8_t a) {
        player.observe(deal.g, deal.g.current_player, a);
        deal.act(a);
    };
    // One bid followed by three passes closes the auction and starts the play. Four passes would
    // end the deal without a card played.
    act(9);
    for (int i = 0; i < 3; ++i) act(PASS);
    // Three conditions must hold together: three tricks done, seat 1 to play, and at least two
    // legal cards. When seat 1 has a single legal card, that card is played for it and the loop
    // goes on to its next turn, which may fall in a later trick.
    while (deal.g.completed_tricks() < 3 || deal.g.current_player != 1 ||
           popcount(legal_moves(deal.g)) < 2) {
        // Leaving the playing phase means the cards ran out before a choice came up. The break is
        // needed because ADD_FAILURE does not stop the loop, which would otherwise go on acting in
        // a finished deal.
        if (deal.g.phase != Phase::Playing) {
            ADD_FAILURE() << "seat 1 never had a choice";
            break;
        }
        act(lowest_card(legal_moves(deal.g)));
    }
    // The only time the player is asked to decide; its earlier cards were chosen by the loop. The
    // world counts in the result therefore belong to this one decision.
    return player.act(deal.g, deal.ctx);
}

// The text in extra lands at the end of the [worlds] section, so it can hold bare keys of that
// section. A key repeated there replaces the earlier one: timeout_ms = 50 wins over the 3000
// written here. The 6 determinizations are the 6 worlds the tests count.
std::string sidecar_spec(const std::string& url, const std::string& extra = "") {
    return "[play]\ndeterminizations = 6\nparallel = false\n[worlds]\nurl = " + url +
           "\ntimeout_ms = 3000\n" + extra;
}

} // namespace

TEST(IsddBuild, ConfigurationFromTheSpec) {
    // An empty spec shows the defaults.
    const IsddConfig d = isdd_config_from(spec_of(""));
    EXPECT_FALSE(d.time_ms);
    EXPECT_FALSE(d.dets_schedule);
    EXPECT_EQ(d.determinizations, 20u);
    EXPECT_EQ(d.batch, 128u);
    EXPECT_TRUE(d.early_termination);
    EXPECT_TRUE(d.parallel);
    EXPECT_FALSE(d.use_belief_net);
    EXPECT_EQ(d.soft_beliefs, 0);
    EXPECT_EQ(d.objective, duvrel::search::PlayObjective::DealScore);

    // Mixes valid values with ones that are not of the expected form, to show that the latter
    // settle on a value instead of making the spec fail.
    const IsddConfig c = isdd_config_from(spec_of(
        "[play]\ntime_ms = 1\nmax_worlds = 40\nmin_worlds = x\ndets_schedule = 9\n"
        "determinizations = 3\nbelief_frac = 0.5\ncred_alpha = 0.25\ndominance_factor = 2\n"
        "objective = cards\nparallel = no\nearly_termination = yes\n"
        "[worlds]\nbatch = 7\n[belief]\nmodel ="));
    EXPECT_EQ(c.time_ms, 1u);
    EXPECT_EQ(c.max_worlds, 40u);
    // The text x is not a number, and the field reads 0.
    EXPECT_EQ(c.min_worlds, 0u);
    ASSERT_TRUE(c.dets_schedule);
    // A schedule given as the single number 9 still has an entry at index 8, and it is 9.
    EXPECT_EQ((*c.dets_schedule)[8], 9u);
    EXPECT_EQ(c.determinizations, 3u);
    EXPECT_EQ(c.belief_frac, 0.5f);
    EXPECT_EQ(c.cred_alpha, 0.25f);
    EXPECT_EQ(c.dominance_factor, 2.0f);
    EXPECT_EQ(c.objective, duvrel::search::PlayObjective::CardPoints);
    EXPECT_FALSE(c.parallel);
    // The word yes does not switch this on, although the default is true; the last check shows
    // that the word true does.
    EXPECT_FALSE(c.early_termination);
    EXPECT_EQ(c.batch, 7u);
    // The key model is present but empty, and its presence is enough to set the flag.
    EXPECT_TRUE(c.use_belief_net);
    EXPECT_TRUE(isdd_config_from(spec_of("[play]\nearly_termination = true")).early_termination);
}

// The address is looked up in order: the spec's value if given, even when empty, then the
// variable's, then a Config error.
TEST(IsddBuild, SidecarAddress) {
    using U = SidecarUser;
    const std::optional<std::string> none;
    EXPECT_EQ(resolve_sidecar_urls(std::string("http://a"), std::string("http://b"), U::IsddSource),
              "http://a");
    // A comma-separated list comes back as one string, not split here.
    EXPECT_EQ(resolve_sidecar_urls(none, std::string("http://b,http://c"), U::IsddSource),
              "http://b,http://c");
    // Given empty, the bot spec's value wins over a valid variable.
    const auto empty = resolve_sidecar_urls(std::string(""), std::string("http://b"), U::IsddSource);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, AgentError::Kind::Config);
    EXPECT_EQ(empty.error().message, NO_URL);
    // An empty variable counts the same as one that is not set.
    EXPECT_EQ(resolve_sidecar_urls(none, std::string(""), U::IsddSource).error().message, NO_URL);
    EXPECT_EQ(resolve_sidecar_urls(none, none, U::BidWorlds).error().message,
              "bid worlds 'sidecar' needs a URL: set worlds.url or $DUVREL_PLAYGEN_GPU_URL, or "
              "choose worlds.source = \"uniform\" to sample without a model");

    // The variable counts when set and valid text.
    const char* saved = std::getenv(PLAYGEN_URL_VARIABLE);
    // The text is copied because the pointer from getenv may no longer be valid after setenv. From
    // here on, saved only tells whether the variable was set.
    const std::string keep = saved ? saved : "";
    ::setenv(PLAYGEN_URL_VARIABLE, "http://127.0.0.1:1", 1);
    EXPECT_EQ(playgen_url_from_environment(), "http://127.0.0.1:1");
    ::setenv(PLAYGEN_URL_VARIABLE, "http://\xff", 1);
    // The byte 0xff cannot occur in UTF-8, and such a value reads as if the variable were not set.
    EXPECT_EQ(playgen_url_from_environment(), std::nullopt);
    ::unsetenv(PLAYGEN_URL_VARIABLE);
    EXPECT_EQ(playgen_url_from_environment(), std::nullopt);
    // Puts the variable back for later tests in the same process. If it was not set at the start,
    // the unsetenv above has already restored that.
    if (saved) ::setenv(PLAYGEN_URL_VARIABLE, keep.c_str(), 1);

    // The empty spec needs an address; the uniform source needs none.
    expect_error(build(""), AgentError::Kind::Config, NO_URL);
    auto uniform = build("[worlds]\nsource = \"uniform\"");
    ASSERT_TRUE(uniform) << uniform.error().message;
    EXPECT_STREQ((*uniform)->source()->name(), "uniform");
    // Even the uniform source sits inside a FallbackSource, which reports the name of the source
    // it wraps. Its fallback is off because the spec does not ask for one.
    auto* wrapper = dynamic_cast<duvrel::worlds::FallbackSource*>((*uniform)->source());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_FALSE(wrapper->fallback_to_uniform());
    EXPECT_EQ((*uniform)->seat(), 1);
    EXPECT_FALSE((*uniform)->early_player());
}

TEST(IsddBuild, PlaygenSourceNeedsAModel) {
    expect_error(build("[worlds]\nsource = playgen"), AgentError::Kind::Config,
                 "worlds.source = \"playgen\" requires worlds.model (a playgen .bin)");
}

TEST(IsddBuild, WorldsComeFromTheServerWhenItAnswers) {
    testutil::WorldServer good;
    // The environment's address is used when the bot spec gives none, and the
    // spec's overrides it.
    for (const auto& [text, env] :
         {std::pair{std::string("[play]\ndeterminizations = 6\nparallel = false"),
                    std::optional<std::string>(good.url())},
          std::pair{sidecar_spec(good.url()), std::optional<std::string>("http://127.0.0.1:1")}}) {
        // In the second case env holds an address other than the test server's, so worlds arriving
        // from the server show that the spec's url was taken.
        auto player = build(text, env);
        ASSERT_TRUE(player) << player.error().message;
        EXPECT_STREQ((*player)->source()->name(), "playgen_sidecar");
        const auto d = first_decision(**player);
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_STREQ(d->source, "isdd");
        // The first count is for worlds delivered by the server and the last for worlds dealt
        // uniformly: all 6 came from the server.
        EXPECT_EQ(d->worlds, (WorldCounts{6, 0, 0, 0}));
        EXPECT_EQ(d->determinizations, 6u);
    }
}

TEST(IsddBuild, SlowServerWithinItsTimeOut) {
    testutil::WorldServer slow({"--delay", "0.2"});
    auto player = build(sidecar_spec(slow.url()));
    ASSERT_TRUE(player) << player.error().message;
    const auto d = first_decision(**player);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->worlds, (WorldCounts{6, 0, 0, 0}));
    // The server waits 0.2 s before it answers, so a decision that used its worlds cannot take
    // less than 200 ms. The time-out of 3000 ms leaves ample room.
    EXPECT_GE(d->elapsed_ms, 200.0);
    // A time-out shorter than the server's delay fails at the health check.
    const auto late = build(sidecar_spec(slow.url(), "timeout_ms = 50"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, AgentError::Kind::WorldSource);
}

TEST(IsddBuild, MalformedAnswersFailOrFallBackToUniform) {
    testutil::WorldServer malformed({"--mode", "malformed"});
    // The health check passes; the first request's answer is malformed.
    auto strict = build(sidecar_spec(malformed.url()));
    ASSERT_TRUE(strict) << strict.error().message;
    // The build succeeded, so the error comes from the decision itself. Without a fallback key the
    // source's error is passed on and no card is chosen.
    const auto failed = first_decision(**strict);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, AgentError::Kind::WorldSource);
    EXPECT_NE(failed.error().message.find("malformed /play_worlds response"), std::string::npos)
        << failed.error().message;

    // The same server and spec with only the fallback key added: the malformed answer now leads to
    // uniform worlds instead of an error.
    auto lenient = build(sidecar_spec(malformed.url(), "fallback = uniform"));
    ASSERT_TRUE(lenient) << lenient.error().message;
    const auto d = first_decision(**lenient);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->worlds, (WorldCounts{0, 0, 0, 6})); // every world dealt uniformly
}

// The fallback covers requests made during play, not the health check at construction, so both
// values of extra must give the same error.
TEST(IsddBuild, DeadServerFailsAtConstructionWhateverTheFallback) {
    testutil::WorldServer dead({"--mode", "refuse"});
    for (const char* extra : {"", "fallback = uniform"}) {
        const auto r = build(sidecar_spec(dead.url(), extra));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AgentError::Kind::WorldSource);
        // The message has to name host and port, which tells the user which server did not answer.
        EXPECT_NE(r.error().message.find("127.0.0.1:" + std::to_string(dead.port())),
                  std::string::npos)
            << r.error().message;
    }
    // A second address that is dead fails the check as well.
    testutil::WorldServer good;
    // The live server comes first in the list, so a check that stopped at the first good address
    // would let this build through.
    const auto r = build(sidecar_spec(good.url() + "," + dead.url()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentError::Kind::WorldSource);
}

TEST(IsddBuild, SidecarTemperatureMustBeFinite) {
    // The server is alive, so an error can only come from the temperature, and its kind is Config
    // rather than WorldSource.
    testutil::WorldServer good;
    for (const char* t : {"inf", "-inf", "nan"}) {
        const auto r = build(sidecar_spec(good.url(), std::string("temperature = ") + t));
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error().kind, AgentError::Kind::Config) << t;
    }
    // The uniform source has no use for a temperature, so the same bad value does no harm there.
    EXPECT_TRUE(build("[worlds]\nsource = uniform\ntemperature = nan"));
}

TEST(IsddBuild, BeliefNetworkAndCredibilityJudges) {
    const std::string missing = nnref::temp_path("no_such_model.bin");
    // Deletes any leftover from an earlier run, since the expected error depends on the file not
    // existing.
    std::remove(missing.c_str());
    const std::string missing_text = missing + ": No such file or directory (os error 2)";
    const std::string uniform = "[worlds]\nsource = uniform\n";

    // The belief network, read with hidden width 512.
    const auto belief = nnref::random_floats(512 * (7 + 512 + 6) + 32 * 3 * 512 + 32 * 3, 5, 0.1f);
    const std::string belief_path = nnref::write_floats("isdd_belief.bin", belief);
    auto with_belief = build(uniform + "[belief]\nmodel = " + belief_path);
    ASSERT_TRUE(with_belief) << with_belief.error().message;
    ASSERT_NE((*with_belief)->searcher().belief_net(), nullptr);
    EXPECT_EQ((*with_belief)->searcher().belief_net()->obs_dim(), 7u);
    EXPECT_TRUE((*with_belief)->config().use_belief_net);
    expect_error(build(uniform + "[belief]\nmodel = " + missing), AgentError::Kind::Model, missing_text);

    // Judges only with cred_alpha > 0.
    const std::string judged = uniform + "[play]\ncred_play_model = " + missing + "\n";
    // With cred_alpha not given, the missing judge file causes no error and no judge is set.
    auto off = build(judged);
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)->searcher().play_judge(), nullptr);
    // The text in judged ends inside [play], so the appended key belongs to that section.
    expect_error(build(judged + "cred_alpha = 0.5"), AgentError::Kind::Model, missing_text);

    // The play judge reads the canonical observation.
    const std::string dmc415 = nnref::write_floats(
        "judge415.bin", nnref::random_floats(nnref::dmc_count(415, 1024, false), 6, 0.01f));
    // The file is a well-formed network of width 415, so it is refused for its width and not for
    // failing to load.
    expect_error(build(uniform + "[play]\ncred_alpha = 0.5\ncred_play_model = " + dmc415),
                 AgentError::Kind::Model,
                 dmc415 + ": play-credibility judge must be a canonical (411-dim) DMC model");
    const std::string dmc411 = nnref::write_floats(
        "judge411.bin", nnref::random_floats(nnref::dmc_count(411, 1024, false), 7, 0.01f));
    auto play_judge = build(uniform + "[play]\ncred_alpha = 0.5\ncred_play_model = " + dmc411);
    ASSERT_TRUE(play_judge) << play_judge.error().message;
    EXPECT_NE((*play_judge)->searcher().play_judge(), nullptr);
    EXPECT_EQ((*play_judge)->searcher().bid_judge(), nullptr); // no bid model named

    // The bid judge: play.cred_bid_model, else bid.model, read by the
    // bid-network loader (a file that fits no layout fails with its text).
    const std::string bid108 = nnref::write_floats(
        "judge_bid.bin", nnref::random_floats(nnref::bid_count(108, 256, 2, false), 8, 0.05f));
    // No cred_bid_model is given, so the judge comes from bid.model.
    auto bid_judge = build(uniform + "[bid]\nmodel = " + bid108 + "\n[play]\ncred_alpha = 1");
    ASSERT_TRUE(bid_judge) << bid_judge.error().message;
    ASSERT_NE((*bid_judge)->searcher().bid_judge(), nullptr);
    EXPECT_EQ((*bid_judge)->searcher().bid_judge()->obs_dim(), 108u);
    // Five floats fit no bid network. The valid bid.model is named as well, so the failure shows
    // that cred_bid_model takes precedence and that a bad file there does not fall back to
    // bid.model.
    const std::string junk = nnref::write_floats("judge_junk.bin", std::vector<float>(5));
    auto junk_judge = build(uniform + "[bid]\nmodel = " + bid108 + "\n[play]\ncred_alpha = 1\n" +
                            "cred_bid_model = " + junk);
    ASSERT_FALSE(junk_judge);
    EXPECT_EQ(junk_judge.error().kind, AgentError::Kind::Model);
    // Searching backwards from position 0 tests for a prefix: the message must start with the
    // path, while the loader's own text after it is left open.
    EXPECT_EQ(junk_judge.error().message.rfind(junk + ": ", 0), 0u) << junk_judge.error().message;
    for (const auto& p : {belief_path, dmc415, dmc411, bid108, junk}) std::remove(p.c_str());
}

TEST(BidWorlds, BuiltFromTheWorldsSection) {
    const std::chrono::milliseconds t(2000);
    const std::optional<std::string> none;
    // Starts from a parsed section, so the fields not set here keep the parser's values, then sets
    // the rest directly. This lets url be absent or empty, two cases the builder treats
    // differently.
    const auto section = [&](const std::string& source, const std::optional<std::string>& url,
                             float temperature) {
        WorldsSpec w = spec_of("[worlds]\nsource = " + source).worlds;
        w.url = url;
        w.temperature = temperature;
        w.timeout = t;
        return w;
    };
    auto uniform = build_bid_worlds(section("uniform", none, 0.8f), none);
    ASSERT_TRUE(uniform);
    EXPECT_TRUE(uniform->uniform());
    const auto playgen = build_bid_worlds(section("playgen", none, 0.8f), none);
    ASSERT_FALSE(playgen);
    EXPECT_EQ(playgen.error().message, "worlds.source = \"playgen\" requires worlds.model");
    // An empty url in the spec is an error even though the variable offers an address, the same
    // rule as for the IS-DD source.
    const auto no_url = build_bid_worlds(section("sidecar", std::string(""), 0.8f), std::string("http://x"));
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().kind, AgentError::Kind::Config);

    testutil::WorldServer good;
    // The section has no url, so the address comes from the environment argument. The checks below
    // show that temperature and time-out reach the client unchanged.
    auto sidecar = build_bid_worlds(section("sidecar", none, 0.5f), good.url());
    ASSERT_TRUE(sidecar) << sidecar.error().message;
    ASSERT_NE(sidecar->sidecar(), nullptr);
    EXPECT_EQ(sidecar->sidecar()->temperature(), 0.5f);
    EXPECT_EQ(sidecar->sidecar()->timeout(), t);
    testutil::WorldServer dead({"--mode", "refuse"});
    const auto down = build_bid_worlds(section("sidecar", dead.url(), 0.5f), none);
    ASSERT_FALSE(down);
    // The settings are valid but the server refuses, hence WorldSource and not Config.
    EXPECT_EQ(down.error().kind, AgentError::Kind::WorldSource);
}
