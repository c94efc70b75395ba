// The sources without a model: uniform dealing, the fallback wrapper (and
// how a search counts what it dealt), and the consistency filter that
// world-source answers go through.
#include <gtest/gtest.h>

#include <memory>

#include "counting_rng.hpp"
#include "dd/determinize.hpp"
#include "isdd_test_util.hpp"
#include "search/is_dd.hpp"
#include "worlds/sources.hpp"

using namespace isdd_test;
using duvrel::worlds::FallbackSource;
using duvrel::worlds::retain_consistent_worlds;
using duvrel::worlds::UniformSource;
using testutil::mask;
using namespace testutil::card_names;

namespace {

// A source that records what it is told and answers from a script.
class Inner final : public WorldSource {
  public:
    // The answer is fixed up front but stays a public field, so a test can swap it after a wrapper
    // has taken ownership of the source.
    explicit Inner(AgentResult<SampledWorlds> a) : answer(std::move(a)) {}
    const char* name() const override { return "inner"; }
    void begin(const GameState&, Seat observer) override { begun = observer; }
    void observe(const GameState&, Seat actor, std::uint8_t action) override {
        seen.emplace_back(actor, action);
    }
    // Ignores the requested number and draws nothing from the generator. The fallback test relies
    // on that: the generator is still in its seeded state when the uniform source takes over.
    AgentResult<SampledWorlds> sample(const GameState&, Seat, unsigned, RandomSource&) override {
        ++calls;
        return answer;
    }
    AgentResult<SampledWorlds> answer;
    // Starts at -1, which is no seat, so a begin() that was never forwarded can't look like seat
    // 0.
    int begun = -1;
    int calls = 0;
    std::vector<std::pair<Seat, std::uint8_t>> seen;
};

AgentResult<SampledWorlds> failure() {
    return std::unexpected(AgentError::world_source("server gone"));
}

} // namespace

TEST(UniformSource, AttemptsOfTheUniformDeterminizer) {
    const PlayedDeal d = seeded_deal(31, 10);
    const Seat me = d.now.current_player;
    UniformSource u;
    EXPECT_STREQ(u.name(), "uniform");
    // Zero attempts must count as a success with an empty list, not an error, and must leave the
    // generator untouched.
    seeded::CountingRng counting;
    const auto none = u.sample(d.now, me, 0, counting);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->worlds.empty());
    EXPECT_EQ(counting.draws, 0u);

    // Equal seeds let a drive the source while b drives a hand-written reference loop. World lists
    // and final generator states can then be compared directly.
    Rng a = Rng::from_seed(4), b = Rng::from_seed(4);
    const auto worlds = u.sample(d.now, me, 12, a);
    ASSERT_TRUE(worlds);
    // The flag stays false even though these worlds are dealt uniformly; it marks worlds that
    // replaced a failed source's answer, as the fallback test shows.
    EXPECT_FALSE(worlds->uniform);
    std::vector<World> expected;
    // The argument 12 means attempts, not worlds: a failed deal is skipped without a retry, so
    // with two failures both lists would hold 10.
    for (int i = 0; i < 12; ++i) {
        const GameState g = determinize_uniform(d.now, me, b);
        if (!sample_failed(g)) expected.push_back(World{g.hands});
    }
    EXPECT_EQ(worlds->worlds, expected);
    EXPECT_EQ(a.next_u32(), b.next_u32()); // the same draws, no more
    for (const World& w : worlds->worlds) EXPECT_TRUE(usable_world(w, d.now, me));
}

TEST(FallbackSource, ForwardsAndFallsBackToUniform) {
    const PlayedDeal d = seeded_deal(32, 9);
    const Seat me = d.now.current_player;

    // Name, begin and observe go to the inner source; its answers pass unchanged.
    auto inner = std::make_unique<Inner>(SampledWorlds({World{d.now.hands}}));
    // Taken before the move, because inner is null afterwards. The pointer is valid only while f
    // lives.
    Inner* in = inner.get();
    FallbackSource f(std::move(inner), false);
    EXPECT_STREQ(f.name(), "inner");
    f.begin(d.start, 2);
    f.observe(d.start, 1, 7);
    EXPECT_EQ(in->begun, 2);
    EXPECT_EQ(in->seen, (std::vector<std::pair<Seat, std::uint8_t>>{{1, 7}}));
    Rng rng = Rng::from_seed(1);
    // Three worlds are asked for and the script gives one; the wrapper must pass on that one
    // without topping it up.
    const auto ok = f.sample(d.now, me, 3, rng);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->worlds, std::vector<World>{World{d.now.hands}});
    EXPECT_FALSE(ok->uniform);

    // Strict: the inner error, unchanged.
    in->answer = failure();
    const auto strict = f.sample(d.now, me, 3, rng);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, AgentError::Kind::WorldSource);
    EXPECT_EQ(strict.error().message, "server gone");

    // Uniform: what UniformSource gives for the same generator state, marked.
    FallbackSource lenient(std::make_unique<Inner>(failure()), true);
    Rng a = Rng::from_seed(8), b = Rng::from_seed(8);
    const auto fell = lenient.sample(d.now, me, 10, a);
    ASSERT_TRUE(fell);
    EXPECT_TRUE(fell->uniform);
    EXPECT_EQ(fell->worlds, UniformSource().sample(d.now, me, 10, b)->worlds);
    // Keeps the comparison above from passing on two empty lists.
    EXPECT_FALSE(fell->worlds.empty());
}

TEST(FallbackSource, ASearchCountsFallbackWorldsAsUniform) {
    const PlayedDeal d = seeded_deal(3, 16); // uniform dealing never fails here
    IsddConfig c;
    c.determinizations = 6;
    c.parallel = false;
    c.objective = PlayObjective::CardPoints;
    struct Case {
        bool inner_fails;
        bool fallback;
        // In these rows the first count is for worlds the inner source gave and the last for
        // uniform replacements. Each row adds up to the 6 determinizations configured.
        WorldCounts counts;
    };
    const Case cases[] = {
        {false, false, {6, 0, 0, 0}},
        {false, true, {6, 0, 0, 0}},
        {true, true, {0, 0, 0, 6}},
    };
    for (const Case& k : cases) {
        auto inner = std::make_unique<ScriptedSource>(
            [&](const GameState& p, unsigned n) -> AgentResult<std::vector<World>> {
                if (k.inner_fails) return std::unexpected(AgentError::world_source("down"));
                // Returns as many copies of the true hands as the search requests. Duplicates
                // still count one by one, so six identical worlds give 6 solved.
                return std::vector<World>(n, World{p.hands});
            });
        FallbackSource f(std::move(inner), k.fallback);
        // A new searcher and a reseeded generator for each case, so nothing carries over from the
        // previous one.
        IsddSearcher s;
        Rng rng = Rng::from_seed(2);
        const auto r = is_dd_search(c, s, d.now, &f, rng);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->counts, k.counts) << k.inner_fails << k.fallback;
        EXPECT_EQ(r->worlds_solved, 6u);
    }
    // The remaining combination, a failing source without fallback, has no counts to compare: the
    // search itself must fail and hand on the source's message.
    FallbackSource strict(std::make_unique<ScriptedSource>([](const GameState&, unsigned) {
                              return AgentResult<std::vector<World>>(
                                  std::unexpected(AgentError::world_source("down")));
                          }),
                          false);
    IsddSearcher s;
    Rng rng = Rng::from_seed(2);
    const auto r = is_dd_search(c, s, d.now, &strict, rng);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "down");
}

TEST(RetainConsistentWorlds, DropsWhatContradictsThePosition) {
    // Hearts are trump. West played the king holding the queen (belote), so
    // West must hold the queen and nobody else may; East has shown a void in
    // spades. North observes.
    const std::array<CardMask, 4> hands = {mask({C(S, R7), C(S, R8)}), mask({C(H, R7), C(H, R8)}),
                                           mask({C(S, R9), C(H, RJ)}), mask({C(H, RQ), C(D, RK)})};
    GameState g = GameState::from_hands(0, hands);
    g.phase = Phase::Playing;
    g.contract = {H, 8, 0, 0};
    g.trick_leader = g.current_player = 0;
    // Every card not in a hand counts as played: 32 - 8 = 24, which matches the 3 + 3 tricks of
    // four cards below. With the trick empty, each seat must hold exactly two cards.
    g.played = ~(hands[0] | hands[1] | hands[2] | hands[3]);
    g.tricks_won = {3, 3};
    g.belote = {0, 1};
    // Only the second side has belote set, so its entry, seat 3 (West), is the one that binds the
    // queen.
    g.belote_seat = {0, 3};
    g.voids[1] = 1; // East: no spades
    const World real{hands};

    // Replaces only the listed seats, so a legal exchange must name both hands. Naming one leaves
    // a card duplicated or missing, as the last two bad rows do on purpose.
    auto with = [&](std::initializer_list<std::pair<int, CardMask>> changes) {
        World w = real;
        for (const auto& [seat, h] : changes) w.hands[seat] = h;
        return w;
    };
    // The extra-card row still deals the right eight cards, 2 + 3 + 1 + 2, so only a count per
    // seat rejects it. The belote and void rows have correct sizes and no overlap, so they need
    // their own checks.
    const std::pair<const char*, World> bad[] = {
        {"observer's hand", with({{0, mask({C(S, R7), C(H, R7)})}, {1, mask({C(S, R8), C(H, R8)})}})},
        {"a card too many", with({{1, mask({C(H, R7), C(H, R8), C(H, RJ)})}, {2, mask({C(S, R9)})}})},
        {"belote queen elsewhere",
         with({{2, mask({C(S, R9), C(H, RQ)})}, {3, mask({C(H, RJ), C(D, RK)})}})},
        {"void suit", with({{1, mask({C(S, R9), C(H, R8)})}, {2, mask({C(H, R7), C(H, RJ)})}})},
        {"overlap", with({{2, mask({C(S, R9), C(H, R8)})}})},
        {"a played card", with({{2, mask({C(S, R9), C(CL, RA)})}})},
    };
    // East and South exchange the jack and eight of hearts, which breaks no rule: a world may
    // differ from the true deal and still be kept.
    const World fine = with({{1, mask({C(H, R7), C(H, RJ)})}, {2, mask({C(S, R9), C(H, R8)})}});
    // The played-card row proves something only if the ace of clubs really is among the played
    // cards.
    ASSERT_TRUE(g.played & bit(C(CL, RA)));

    std::vector<World> worlds = {real};
    for (const auto& [what, w] : bad) {
        // Testing each world alone names the broken rule on failure; the filter then gets them all
        // between two good worlds, which must come out in their original order.
        EXPECT_FALSE(usable_world(w, g, 0)) << what;
        worlds.push_back(w);
    }
    worlds.push_back(fine);
    EXPECT_EQ(retain_consistent_worlds(worlds, g, 0), (std::vector<World>{real, fine}));
    EXPECT_TRUE(retain_consistent_worlds({}, g, 0).empty());
    // Seats run from 0 to 3, so with observer 4 even the true deal is dropped.
    EXPECT_TRUE(retain_consistent_worlds({real}, g, 4).empty()); // not a seat
}
