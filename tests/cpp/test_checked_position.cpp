// The position a decision checks once where it enters: what the check lets
// through and which fault it names first; every decider's entry for a
// checked position answers what its GameState door answers, decision after
// decision; and the doors refuse, with their own texts, in the order they
// always did.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/bid.hpp"
#include "agent/bid_rollout.hpp"
#include "agent/bot.hpp"
#include "agent/dmc.hpp"
#include "agent/isdd.hpp"
#include "agent/oracle_dd.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "interfaces/checked_position.hpp"
#include "nn_reference.hpp"
#include "platform/fatal.hpp"
#include "rule_player/heuristic.hpp"
#include "rule_player/rule_player.hpp"
#include "search/is_dd.hpp"
#include "search/naive_ismcts.hpp"
#include "search/smart_ismcts.hpp"
#include "test_util.hpp"
#include "worlds/sources.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::platform::Rng;
using duvrel::search::AgentError;
using duvrel::search::CheckedPosition;
using duvrel::search::Decision;
using duvrel::search::PositionFault;

namespace {

// A seeded deal after a one-bid auction and `cards` random cards.
testutil::Deal play_deal(std::uint64_t seed, int cards) {
    // One generator supplies the deal, the bid and the cards in that order, so a seed and a card
    // count name one position.
    Rng rng = Rng::from_seed(seed);
    testutil::Deal d(GameState::random_deal(static_cast<Seat>(seed & 3), rng));
    // The draw is 0 to 35, so the bid is one of the codes 1 to 36 and never pass. Three passes
    // after it close the auction and open the play.
    d.act(static_cast<std::uint8_t>(1 + duvrel::platform::below(rng, 36)));
    for (int i = 0; i < 3; ++i) d.act(PASS);
    // Cards are picked from the legal moves, so the position is one that real play can reach. The
    // tests below then spoil copies of it one field at a time.
    for (int i = 0; i < cards; ++i) d.act(testutil::random_action(legal_moves(d.g), rng));
    return d;
}

// For positions the test expects to pass. ADD_FAILURE is used because a fatal gtest assertion
// cannot stand in a function that returns a value.
CheckedPosition checked(const GameState& g) {
    auto c = CheckedPosition::check(g);
    if (!c) ADD_FAILURE() << "refused: " << c.error().text;
    return *c;
}

// Two answers agree: the same decision (every field but the time), or the
// same error.
void expect_same(const AgentResult<Decision>& door, const AgentResult<Decision>& entry) {
    // Both sides must hold the same alternative before either is read. A failed ASSERT leaves only
    // this helper, not the test that called it, which is why callers assert on the decision again
    // before using it.
    ASSERT_EQ(door.has_value(), entry.has_value());
    if (!door) {
        EXPECT_EQ(door.error().kind, entry.error().kind);
        EXPECT_EQ(door.error().message, entry.error().message);
        return;
    }
    EXPECT_EQ(door->action, entry->action);
    EXPECT_STREQ(door->source, entry->source);
    EXPECT_EQ(door->candidates, entry->candidates);
    EXPECT_EQ(door->worlds, entry->worlds);
    EXPECT_EQ(door->determinizations, entry->determinizations);
}

// A decision, with a broken invariant turned into an error of its text (the
// rule and heuristic players have no card for a finished deal).
template <class Decide>
AgentResult<Decision> answer(Decide&& decide) {
    // The thrown text becomes the message of an ordinary error, so expect_same can compare two
    // players that both throw. If only one throws, the other's message lacks the prefix and the
    // test fails.
    try {
        return decide();
    } catch (const duvrel::Fatal& e) {
        return std::unexpected(AgentError::unsupported(std::string("fatal: ") + e.what()));
    }
}

// A decision is turned into text too: a player that wrongly picks action 7 gives "decided 7", and
// the mismatch shows what it chose.
std::string refusal(const AgentResult<Decision>& r) {
    return r ? std::string("decided ") + std::to_string(r->action) : r.error().message;
}

// Every call gives equal weights because the seed is fixed, so twin players hold equal networks.
// The sizes are written twice, for the float count and for the shape, and must agree.
SharedDmcWeights dmc_weights() {
    return {nnref::random_floats(nnref::dmc_count(415, 8, false), 12, 0.3f), {415, 8, false}};
}

SharedBidWeights bid_weights() {
    return {nnref::random_floats(nnref::bid_count(108, 16, 2, false), 11, 0.4f), {108, 16, 2, false}};
}

// A set number of worlds on a single thread keeps two searches from the same seed comparable.
duvrel::search::IsddConfig count_config(std::uint32_t worlds) {
    duvrel::search::IsddConfig c;
    c.determinizations = worlds;
    c.parallel = false;
    return c;
}

using MakePlay = std::function<std::unique_ptr<duvrel::search::PlayMethod>(Seat)>;
using MakeBid = std::function<std::unique_ptr<BidStrategy>(Seat)>;

// The case holds a factory, not a player, since the test needs two new players for each seed.
// Factories that take no account of the seat leave the parameter unnamed.
struct PlayCase {
    const char* name;
    MakePlay make;
};

// Where a player takes a seed, it is a literal inside the factory, so two calls make players that
// start with the same generator state. A seed drawn from shared state would make the twins differ
// for reasons unrelated to the entry used.
std::vector<PlayCase> play_methods() {
    return {
        {"isdd, uniform source",
         [](Seat s) {
             return std::make_unique<IsddPlayer>(
                 count_config(6), std::make_unique<duvrel::worlds::UniformSource>(), 7, s);
         }},
        {"isdd, local dealing",
         [](Seat s) { return std::make_unique<IsddPlayer>(count_config(6), nullptr, 8, s); }},
        {"dmc then isdd",
         [](Seat s) {
             // The early player is attached after construction, so the decisions of one deal can
             // pass through both the DMC player and the search, each by way of the entry being
             // tested.
             auto p = std::make_unique<IsddPlayer>(count_config(4), nullptr, 9, s);
             p->set_early_player(std::make_unique<DmcPlayer>(dmc_weights(), false), 2);
             return p;
         }},
        {"dmc", [](Seat) { return std::make_unique<DmcPlayer>(dmc_weights(), false); }},
        {"oracle_dd",
         [](Seat) { return std::make_unique<OracleDdPlayer>(OracleTiebreak::RandomCheap); }},
        {"naive_ismcts",
         [](Seat) {
             // The small counts keep the test short; agreement between the twins matters here, not
             // the strength of the card.
             duvrel::search::NaiveIsmctsConfig c;
             c.determinizations = 4;
             c.iterations = 30;
             return std::make_unique<duvrel::search::NaiveIsmctsPlayer>(c, Rng::from_seed(3));
         }},
        {"smart_ismcts",
         [](Seat s) {
             duvrel::search::SmartIsmctsConfig c;
             c.determinizations = 4;
             c.iterations = 30;
             return std::make_unique<duvrel::search::SmartIsmctsPlayer>(c, s, Rng::from_seed(4));
         }},
        {"rule", [](Seat) { return std::make_unique<duvrel::rule_player::RulePlayer>(); }},
        {"heuristic", [](Seat) { return std::make_unique<duvrel::search::HeuristicPlayer>(); }},
    };
}

struct BidCase {
    const char* name;
    MakeBid make;
};

std::vector<BidCase> bid_strategies() {
    return {
        {"rule", [](Seat) { return std::make_unique<RuleBidder>(BidStrategyKind::ImprovedV2); }},
        {"nn at temperature 0.5",
         [](Seat) -> std::unique_ptr<BidStrategy> {
             // At temperature 0.5 the bid is sampled from the bidder's generator, seeded with 5.
             // The twins agree only while both are asked equally often, so an entry that made an
             // extra draw would be caught.
             auto b = BidNnBidder::create(bid_weights(), "bid.bin", {0.0f, 0.5f, false, false}, 5);
             return b ? std::move(*b) : nullptr;
         }},
        {"rollout",
         [](Seat s) -> std::unique_ptr<BidStrategy> {
             RolloutNets nets{std::make_shared<const SharedBidWeights>(bid_weights()), "bid.bin",
                              std::make_shared<const SharedDmcWeights>(dmc_weights()), {}, false};
             BidRolloutConfig config;
             config.sims = 6;
             // A failed create gives null, here and in the network case above, and the test stops
             // on it before using the pair.
             auto b = BidRolloutBidder::create(std::move(nets), {BidWorlds::Uniform{}}, config, s, 6);
             return b ? std::move(*b) : nullptr;
         }},
    };
}

} // namespace

TEST(CheckedPosition, PassesASearchablePositionAndNamesTheFirstFault) {
    // Six cards are one full trick and two cards of the next, so the mover and the seat after it
    // each hold seven.
    const GameState play = play_deal(1, 6).g;
    Rng rng = Rng::from_seed(2);
    const GameState dealt = GameState::random_deal(0, rng);
    const Seat mover = play.current_player, next = (mover + 1) & 3;

    GameState bad_seat = play;
    // Seats run from 0 to 3, so 9 is out of range.
    bad_seat.current_player = 9;
    GameState doubled = play; // the mover also holds a card of the next seat
    // x & -x keeps the lowest set bit: 1100 gives 0100 in binary. The mover goes from seven cards
    // to eight, still within the limit, so the card held twice is the only fault.
    doubled.hands[mover] |= doubled.hands[next] & -doubled.hands[next];
    GameState both = doubled;
    both.current_player = 9;
    GameState nine = dealt; // seat 0 takes a card of seat 1: nine cards, none held twice
    // The card is copied to seat 0 before the next line clears it from seat 1 with x & (x - 1),
    // which turns 1100 into 1000. In the other order a different card would be copied. Seat 0 ends
    // with nine and seat 1 with seven.
    nine.hands[0] |= nine.hands[1] & -nine.hands[1];
    nine.hands[1] &= nine.hands[1] - 1;
    GameState empty = play; // no card to play, which the check leaves to the deciders
    empty.hands[mover] = 0;

    struct Case {
        const char* name;
        GameState g;
        bool passes;
        // The expected check and text are read only when the case is refused; rows that pass fill
        // them with placeholders.
        PositionFault::Check check;
        const char* text;
    };
    const Case cases[] = {
        {"play", play, true, {}, nullptr},
        {"auction", dealt, true, {}, nullptr},
        {"mover without a card", empty, true, {}, nullptr},
        {"bad field", bad_seat, false, PositionFault::Check::Field, "current_player"},
        {"card in two hands", doubled, false, PositionFault::Check::Hands, "a card is in two hands"},
        {"nine cards", nine, false, PositionFault::Check::Hands, "a hand holds more than 8 cards"},
        {"both: the field first", both, false, PositionFault::Check::Field, "current_player"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = CheckedPosition::check(c.g);
        // This has to stop the test on a mismatch, because the branches below read the state or
        // the error without asking again.
        ASSERT_EQ(got.has_value(), c.passes);
        if (c.passes) {
            // The byte comparison covers the whole state, so a check that adjusted any field on
            // the way through would fail.
            EXPECT_EQ(std::memcmp(&got->state(), &c.g, sizeof(GameState)), 0);
        } else {
            EXPECT_EQ(got.error().check, c.check);
            EXPECT_STREQ(got.error().text, c.text);
        }
    }
}

TEST(CheckedPosition, EveryPlayMethodDecidesAtTheCheckedPositionAsAtItsDoor) {
    // Twins seeded alike and fed the same deals: one asked at its GameState
    // door, the other at its checked entry, at every turn of its seat, the
    // finished deal included.
    for (const PlayCase& m : play_methods()) {
        SCOPED_TRACE(m.name);
        for (std::uint64_t seed = 20; seed < 23; ++seed) {
            // Seeds 20 to 22 put the players at seats 0, 1 and 2, while the deal is made with the
            // following seat, 1, 2 or 3.
            const Seat seat = static_cast<Seat>(seed & 3);
            auto door = m.make(seat), entry = m.make(seat);
            Rng rng = Rng::from_seed(seed);
            testutil::Deal deal(GameState::random_deal(static_cast<Seat>((seed + 1) & 3), rng));
            door->init_deal(deal.g);
            entry->init_deal(deal.g);
            // Both twins are told of each action, their own included, before it is applied:
            // observe takes the state the action was made in, whose current_player is the seat
            // acting. Applying it first would name the wrong seat.
            const auto act = [&](std::uint8_t a) {
                door->observe(deal.g, deal.g.current_player, a);
                entry->observe(deal.g, deal.g.current_player, a);
                deal.act(a);
            };
            // Seeds 20 to 22 give the codes 21 to 23, bids in the middle of the range, and the
            // three passes make each the contract.
            act(static_cast<std::uint8_t>(1 + seed % 36));
            for (int i = 0; i < 3; ++i) act(PASS);
            int decisions = 0;
            while (deal.g.phase == Phase::Playing) {
                if (deal.g.current_player == seat) {
                    const auto d = door->act(deal.g, deal.ctx);
                    expect_same(d, entry->act(checked(deal.g), deal.ctx));
                    ASSERT_TRUE(d) << d.error().message;
                    // The door's choice is played for both twins. They have just been compared, so
                    // the entry twin follows the same game and later turns remain comparable.
                    act(d->action);
                    ++decisions;
                } else {
                    act(testutil::random_action(legal_moves(deal.g), rng));
                }
            }
            // A seat plays eight cards in a deal, so this shows that no turn was skipped.
            EXPECT_EQ(decisions, 8);
            // The deal is over here and some players throw instead of returning an error, so both
            // calls go through answer.
            expect_same(answer([&] { return door->act(deal.g, deal.ctx); }),
                        answer([&] { return entry->act(checked(deal.g), deal.ctx); }));
        }
    }
}

TEST(CheckedPosition, EveryBidStrategyBidsAtTheCheckedPositionAsAtItsDoor) {
    for (const BidCase& m : bid_strategies()) {
        SCOPED_TRACE(m.name);
        for (std::uint64_t seed = 30; seed < 36; ++seed) {
            const Seat seat = static_cast<Seat>(seed & 3);
            auto door = m.make(seat), entry = m.make(seat);
            // The factories return null when a network cannot be built, and both twins are used
            // from here on.
            ASSERT_TRUE(door && entry);
            Rng rng = Rng::from_seed(seed);
            testutil::Deal deal(GameState::random_deal(static_cast<Seat>(seed & 3), rng));
            door->init_deal(deal.g);
            entry->init_deal(deal.g);
            // The twins are asked for every seat's bid, not only for the seat they were made with.
            // The limit of eight turns ends a long auction; one still open then skips the check
            // after the loop.
            for (int turn = 0; deal.g.phase == Phase::Bidding && turn < 8; ++turn) {
                const auto d = door->act(deal.g, deal.ctx);
                expect_same(d, entry->act(checked(deal.g), deal.ctx));
                ASSERT_TRUE(d) << d.error().message;
                door->observe(deal.g, deal.g.current_player, d->action);
                entry->observe(deal.g, deal.g.current_player, d->action);
                deal.act(d->action);
            }
            // The play, and the finished deal: refused alike.
            if (deal.g.phase == Phase::Bidding) continue;
            // These calls are not wrapped in answer, so a strategy has to return its refusal as an
            // error; a throw would end the test.
            expect_same(door->act(deal.g, deal.ctx), entry->act(checked(deal.g), deal.ctx));
        }
    }
}

TEST(CheckedPosition, TheSeatedBotDecidesAtTheCheckedPositionAsAtItsDoor) {
    // Each call builds a bot with its own search player, seeded with 3, so the three bots below
    // share no generator.
    const auto bot = [](Seat seat) {
        return CompositeBot("improved_v2/isdd", std::make_unique<RuleBidder>(BidStrategyKind::ImprovedV2),
                            std::make_unique<IsddPlayer>(
                                count_config(5), std::make_unique<duvrel::worlds::UniformSource>(), 3, seat),
                            seat);
    };
    for (std::uint64_t seed = 40; seed < 43; ++seed) {
        const Seat seat = static_cast<Seat>(seed & 3);
        // Three bots are needed because a decision can advance the state of the bot that makes it.
        // Asking one bot three times would compare different draws.
        CompositeBot door = bot(seat), entry = bot(seat), actions = bot(seat);
        Rng rng = Rng::from_seed(seed);
        testutil::Deal deal(GameState::random_deal(static_cast<Seat>(seed & 3), rng));
        // The loop goes over pointers so that the bots themselves are updated.
        for (CompositeBot* b : {&door, &entry, &actions}) b->init_deal(deal.g);
        // Every bid by the bots, the cards of the other seats at random.
        while (true) {
            std::uint8_t next;
            // During the auction the bots bid for all four seats; during the play they answer only
            // for their own. A finished deal takes the other branch, and the refusal it brings is
            // what ends the loop.
            if (deal.g.phase == Phase::Playing && deal.g.current_player != seat) {
                next = testutil::random_action(legal_moves(deal.g), rng);
            } else {
                const auto d = door.decide(deal.g, deal.ctx);
                expect_same(d, entry.decide(checked(deal.g), deal.ctx));
                // This entry returns only the action code, so it is checked against the door's
                // action, or its message when refused.
                const auto a = actions.action(checked(deal.g), deal.ctx);
                ASSERT_EQ(a.has_value(), d.has_value());
                if (!d) {
                    EXPECT_EQ(a.error().message, d.error().message);
                    break;
                }
                EXPECT_EQ(*a, d->action);
                next = d->action;
            }
            for (CompositeBot* b : {&door, &entry, &actions})
                b->observe(deal.g, deal.g.current_player, next);
            deal.act(next);
        }
        // The loop ends on any refusal, so this makes sure that it was the one for the finished
        // deal and not an earlier one.
        EXPECT_EQ(deal.g.phase, Phase::Done);
    }
}

TEST(CheckedPosition, DoorsRefuseInTheirOrderWithTheirTexts) {
    // Nine cards are two full tricks and one card, so the mover and the next seat hold six each,
    // and doubling a card below leaves the mover at seven.
    const testutil::Deal deal = play_deal(7, 9);
    const GameState& play = deal.g;
    const Seat mover = play.current_player, next = (mover + 1) & 3;
    Rng rng = Rng::from_seed(7);
    const GameState auction = GameState::random_deal(1, rng);

    GameState doubled = play;
    doubled.hands[mover] |= doubled.hands[next] & -doubled.hands[next];
    GameState both = doubled; // a bad field and a card held twice: the field is named
    both.current_player = 9;
    GameState empty = play;
    empty.hands[mover] = 0;
    GameState done = play;
    // Only the phase changes; the hands keep their cards. The refusal must come from the phase,
    // not from an empty hand.
    done.phase = Phase::Done;
    GameState bad_bid = auction;
    // The phase is still the auction, so this also shows the order: the players name the bad
    // bidder before they say that there is no card to play.
    bad_bid.bidder = 6;
    GameState bad_phase = auction; // a phase byte past Done: no half is asked
    bad_phase.phase = static_cast<Phase>(5);

    IsddPlayer isdd(count_config(4), nullptr, 1, mover);
    DmcPlayer dmc(dmc_weights(), false);
    CompositeBot bot("b", std::make_unique<RuleBidder>(BidStrategyKind::ImprovedV2),
                     std::make_unique<OracleDdPlayer>(OracleTiebreak::Order), mover);
    // One searcher serves every case, and its cache is checked after each, so a refused search
    // that had begun to store worlds would show.
    duvrel::search::IsddSearcher searcher;
    // The search has its own result type; copying the chosen card into a Decision lets refusal
    // read all the doors the same way.
    const auto search = [&](const GameState& g) -> AgentResult<Decision> {
        auto r = duvrel::search::is_dd_search(count_config(4), searcher, g, nullptr, rng);
        if (!r) return std::unexpected(std::move(r.error()));
        Decision d;
        d.action = r->chosen;
        return d;
    };

    struct Case {
        const char* name;
        GameState g;
        const char* player; // the IS-DD and DMC players' door
        // Null means that the bot is expected to decide, which happens in the auction row, where
        // its bid strategy has a legal bid to make.
        const char* bot;
        const char* search; // is_dd_search's door
    };
    const Case cases[] = {
        {"bad field and two hands", both, "no card to play in a state with a bad current_player",
         "no card to play in a state with a bad current_player",
         "IS-DD search on a state with a bad current_player"},
        {"two hands", doubled, "no card to play in a state where a card is in two hands",
         "no card to play in a state where a card is in two hands",
         "IS-DD search on a state where a card is in two hands"},
        {"no card", empty, "no legal action: the seat to play holds no card",
         "no legal action: the seat to play holds no card", "IS-DD search for a seat that holds no card"},
        {"finished", done, "no legal action: the deal is over", "no legal action: the deal is over",
         "IS-DD search outside the play phase"},
        {"auction", auction, "no card to play during the auction", nullptr,
         "IS-DD search outside the play phase"},
        {"bad auction field", bad_bid, "no card to play in a state with a bad bidder",
         "no bid to make in a state with a bad bidder", "IS-DD search on a state with a bad bidder"},
        {"bad phase", bad_phase, "no card to play in a state with a bad phase",
         "no legal action: the deal is over", "IS-DD search on a state with a bad phase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(isdd.act(c.g, deal.ctx)), c.player);
        EXPECT_EQ(refusal(dmc.act(c.g, deal.ctx)), c.player);
        const auto b = bot.decide(c.g, deal.ctx);
        if (c.bot) {
            EXPECT_EQ(refusal(b), c.bot);
        } else {
            EXPECT_TRUE(b) << b.error().message; // the auction is the bid strategy's
        }
        EXPECT_EQ(refusal(search(c.g)), c.search);
        // A position that passes the check is refused alike at the checked entries.
        if (const auto p = CheckedPosition::check(c.g)) {
            // The auction and the mover without a card reach this point, since the check lets both
            // through. The players must then refuse for themselves, in the words used at the
            // GameState door.
            EXPECT_EQ(refusal(isdd.act(*p, deal.ctx)), c.player);
            EXPECT_EQ(refusal(dmc.act(*p, deal.ctx)), c.player);
            if (c.bot) {
                EXPECT_EQ(refusal(bot.decide(*p, deal.ctx)), c.bot);
            }
            auto r = duvrel::search::is_dd_search(count_config(4), searcher, *p, nullptr, rng);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.search);
        }
        // Each refusal, from either entry, has to come before any world is cached.
        EXPECT_TRUE(searcher.world_cache.empty());
    }
}
