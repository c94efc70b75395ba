// Play worlds from playgen: temperature sampling with a scripted generator,
// the observer's legal-card rule and the other seats' candidates, the
// generation start, and the facts every sampled world keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/bidding.hpp"
#include "platform/fatal.hpp"
#include "playgen/play_worlds.hpp"
#include "playgen_test_util.hpp"
#include "test_util.hpp"

using namespace duvrel;
using namespace duvrel::playgen;
using namespace testutil::card_names;
using engine::GameState;
using engine::NO_CARD;
using engine::Phase;
using search::World;
using testutil::mask;
using testutil::Scripted;

namespace {

// Pins the walk over the weights. A 32-bit draw is scaled to a point r between 0 and the sum of
// the weights, the weights are taken off in index order, and the index at which r is used up is
// the answer. Each call must cost exactly one draw, even with an empty mask, or later draws in a
// seeded run would shift.
TEST(PlaygenSampler, ScriptedDraws) {
    CardLogits zeros{};
    struct Case {
        const char* what;
        CardLogits logits;
        CardMask mask;
        float temperature;
        std::uint32_t u;
        std::uint8_t want;
    };
    CardLogits close_pair{};
    // The scripted draw 0x00100000 is 2^-12 of the range, about 0.00024. At T = 1 the two weights
    // are nearly equal and it falls in index 0. At T = 0.001 index 0 weighs only about 0.000045,
    // so the same draw passes it and reaches index 1.
    close_pair[1] = 0.01f; // at T' = 0.001 index 0 weighs e^-10
    CardLogits masked_top{};
    masked_top[1] = -1.0f;
    // Measured against 200, the allowed logits would weigh about e^-200, which is 0 in a float.
    // The maximum therefore has to come from the masked entries only.
    masked_top[3] = 200.0f; // outside the mask: it must not zero every weight
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With four equal weights each index owns a quarter of the range. 0x40000000 is exactly one
    // quarter and still belongs to index 0, so the upper edge of a weight is inclusive. The
    // offsets of 0x100 are large enough to survive rounding to a float, whose neighbours are 128
    // apart just above 2^30 and 256 apart just below 2^32. A negative T used as it stands would
    // turn the preference round and give index 0, which is why the floor applies there too.
    const Case cases[] = {
        {"r = 0 takes the first weighted index", zeros, 0xF, 1.0f, 0, 0},
        {"r exactly the first weight", zeros, 0xF, 1.0f, 0x40000000u, 0},
        {"just past the first weight", zeros, 0xF, 1.0f, 0x40000100u, 1},
        {"inside the third weight", zeros, 0xF, 1.0f, 0xBFFFFF00u, 2},
        {"the largest draw", zeros, 0xF, 1.0f, 0xFFFFFFFFu, 3},
        {"r = 0 never takes an index outside the mask", zeros, (1u << 5) | (1u << 9), 1.0f, 0, 5},
        {"T = 1 keeps both", close_pair, 0x3, 1.0f, 0x00100000u, 0},
        {"T = 0 is floored at 0.001", close_pair, 0x3, 0.0f, 0x00100000u, 1},
        {"a negative T too", close_pair, 0x3, -5.0f, 0x00100000u, 1},
        {"a NaN T too", close_pair, 0x3, nan, 0x00100000u, 1},
        {"below the floor", close_pair, 0x3, 0.0005f, 0x00100000u, 1},
        {"the maximum is taken inside the mask", masked_top, 0x3, 1.0f, 0, 0},
        {"an empty mask", zeros, 0, 1.0f, 0x12345678u, 0},
    };
    for (const Case& c : cases) {
        Scripted rng({c.u});
        EXPECT_EQ(sample_card_from_logits(c.logits, c.mask, c.temperature, rng), c.want) << c.what;
        EXPECT_EQ(rng.draws(), 1u) << c.what;
    }

    // Rounding: with these weights the largest draw leaves r above 0 after
    // every subtraction. The answer is the last index with a weight, never
    // the mask's highest index whose weight underflowed to 0.
    CardLogits rounding{};
    const float l[] = {-1.65631938f,  -1.59228444f, -0.274213552f, -2.71148324f, -2.11915755f,
                       -0.289889574f, -2.13667393f, -2.64152861f,  -2.6099143f,  -1.42560172f,
                       -2.94189906f,  -2.74913096f, -0.963493347f, -0.249415874f};
    for (int i = 0; i < 14; ++i) rounding[i] = l[i];
    // This logit is allowed by the mask, but its weight e^-10000 underflows to 0. A fallback to
    // the highest mask bit would return 20 instead of 13.
    rounding[20] = -1e4f;
    Scripted rng({0xFFFFFFFFu});
    EXPECT_EQ(sample_card_from_logits(rounding, 0x3FFFu | 1u << 20, 1.0f, rng), 13);

    // The bid sampler: the same walk over the 43 codes; higher bits are ignored.
    BidLogits bids{};
    // The first draw is the largest one and picks the last of the allowed codes. Bit 50 is outside
    // the 43 codes, so the answer is 41. The second draw, 0, checks that the top code 42 can be
    // reached.
    Scripted b({0xFFFFFFFFu, 0});
    EXPECT_EQ(
        sample_bid_from_logits(bids, 1 | std::uint64_t{1} << 41 | std::uint64_t{1} << 50, 1.0f, b),
        41);
    EXPECT_EQ(sample_bid_from_logits(bids, std::uint64_t{1} << 42, 1.0f, b), 42);
}

// A row with hearts trump and the given trick.
RowPlayState row_with(std::array<Card, 4> trick, Seat leader, std::uint8_t count) {
    RowPlayState r;
    // Hearts is only the default trump. A caller that replays a real deal must overwrite
    // contract[0].
    r.contract = {H, 8, 0, 0};
    r.trick = trick;
    r.leader = leader;
    r.count = count;
    // Seats wrap round the table: leader 3 with two cards down gives 5 & 3 = 1. The trick array is
    // indexed by seat, not by order of play, so the cards passed in must sit at the seats that
    // follow from the leader.
    r.to_act = static_cast<Seat>((leader + count) & 3);
    return r;
}

// Each row fixes the sampler's answer and also asks the engine about the same trick, so a rule
// change on either side is noticed. In trumps the jack is highest and the nine next, ahead of the
// ace. With leader 0 and three cards down, seat 3 is to play and its partner is seat 1, whose
// trump nine is winning. Holding only the jack and the seven of trumps, the sampler insists on the
// jack while the engine answers differently.
TEST(PlaygenSampler, LegalCardsOfTheObserver) {
    struct Case {
        const char* what;
        std::array<Card, 4> trick;
        Seat leader;
        std::uint8_t count;
        CardMask hand, want;
        bool differs_from_engine;
    };
    const Card N = NO_CARD;
    // clang-format off
    const Case cases[] = {
        {"leading", {N, N, N, N}, 2, 0, mask({C(S, R7), C(H, R9)}), mask({C(S, R7), C(H, R9)}), false},
        {"trump lead, able to overtrump", {C(H, RQ), N, N, N}, 0, 1,
         mask({C(H, R9), C(H, R7), C(S, R8)}), mask({C(H, R9)}), false},
        {"trump lead, unable to overtrump", {C(H, RJ), N, N, N}, 0, 1,
         mask({C(H, R9), C(H, R7), C(S, R8)}), mask({C(H, R9), C(H, R7)}), false},
        {"trump lead, no trumps", {C(H, RJ), N, N, N}, 0, 1,
         mask({C(S, R8), C(D, R7)}), mask({C(S, R8), C(D, R7)}), false},
        {"plain lead, following", {C(S, R8), N, N, N}, 0, 1,
         mask({C(S, R7), C(S, RA), C(H, R7)}), mask({C(S, R7), C(S, RA)}), false},
        {"void, no trumps", {C(S, R8), N, N, N}, 0, 1,
         mask({C(D, R7), C(CL, R8)}), mask({C(D, R7), C(CL, R8)}), false},
        {"void, no trump on the table", {C(S, R8), N, N, N}, 0, 1,
         mask({C(H, R7), C(D, R8)}), mask({C(H, R7)}), false},
        {"void over an opponent's trump, overtrumping", {C(S, R8), C(H, R9), N, N}, 0, 2,
         mask({C(H, R7), C(H, RJ), C(D, R8)}), mask({C(H, RJ)}), false},
        {"void over an opponent's trump, no duty to undertrump", {C(S, R8), C(H, R9), N, N}, 0, 2,
         mask({C(H, R7), C(D, R8)}), mask({C(H, R7), C(D, R8)}), false},
        {"partner wins with a plain card", {C(S, RA), C(S, R8), N, N}, 0, 2,
         mask({C(H, R7), C(D, R8)}), mask({C(H, R7), C(D, R8)}), false},
        {"partner wins with a trump, a plain card left", {C(S, R8), C(H, R9), C(S, R7), N}, 0, 3,
         mask({C(H, RJ), C(D, R8)}), mask({C(H, RJ), C(D, R8)}), false},
        {"partner wins with a trump, only trumps: overtrump it", {C(S, R8), C(H, R9), C(S, R7), N}, 0, 3,
         mask({C(H, RJ), C(H, R7)}), mask({C(H, RJ)}), true},
        {"partner wins with a trump, only lower trumps", {C(S, R8), C(H, R9), C(S, R7), N}, 0, 3,
         mask({C(H, R8), C(H, R7)}), mask({C(H, R8), C(H, R7)}), false},
    };
    // clang-format on
    for (const Case& c : cases) {
        const RowPlayState row = row_with(c.trick, c.leader, c.count);
        const Seat seat = row.to_act;
        EXPECT_EQ(sampler_legal_cards(row, c.hand, seat), c.want) << c.what;
        // The engine's rule on the same trick.
        std::array<CardMask, 4> hands{};
        hands[seat] = c.hand;
        // The position is forced by hand: from_hands starts a fresh deal, so the phase, contract
        // and trick have to be set afterwards. Only the seat to act holds cards.
        GameState g = GameState::from_hands(0, hands);
        g.phase = Phase::Playing;
        g.contract = {H, 8, 0, 0};
        g.current_trick = c.trick;
        g.trick_leader = c.leader;
        g.trick_count = c.count;
        g.current_player = seat;
        EXPECT_EQ(engine::legal_moves(g) != c.want, c.differs_from_engine) << c.what;
    }
}

// Over random deals the sampler's rule is the engine's but for the one case
// of overtrumping a partner, where it is a subset.
TEST(PlaygenSampler, LegalCardsMatchTheEngineElsewhere) {
    int differ = 0;
    for (int d = 0; d < 1500; ++d) { // the exception is rare: a fixed count finds a few
        GameState g = testutil::play_position(900 + d, 0, false);
        auto rng = platform::Rng::from_seed(d);
        while (g.phase == Phase::Playing) {
            RowPlayState row = row_with(g.current_trick, g.trick_leader, g.trick_count);
            // The helper assumed hearts; without this line the two rules would be compared under
            // different trumps.
            row.contract[0] = g.contract.trump;
            const Seat p = g.current_player;
            const CardMask hand = g.hands[p], engine_rule = engine::legal_moves(g);
            const CardMask mine = sampler_legal_cards(row, hand, p);
            // A difference is accepted only if four things hold: the sampler's cards are a subset
            // of the engine's, the hand is all trumps, the partner is winning the trick, and the
            // partner's card is a trump.
            if (mine != engine_rule) {
                ++differ;
                const CardMask trumps = engine::suit_mask(g.contract.trump);
                EXPECT_EQ(mine & ~engine_rule, 0u);
                EXPECT_EQ(hand & ~trumps, 0u);
                EXPECT_EQ(engine::current_trick_winner(g), engine::partner(p));
                EXPECT_EQ(engine::suit_of(g.current_trick[engine::partner(p)]), g.contract.trump);
            }
            // The move is drawn from the engine's wider set, so the deals also pass through cards
            // the sampler would have ruled out.
            g.step(testutil::random_action(engine_rule, rng));
        }
    }
    // Guards against an empty test: if the exception never came up, the checks inside the branch
    // would not have run.
    EXPECT_GT(differ, 0);
}

// A seat other than the observer may hold any card that has not been ruled out. The exclusions are
// joined into one mask: played cards and the observer's context hand for everybody, then the
// seat's own impossible cards, voids and excluded trumps.
TEST(PlaygenSampler, CandidatesOfOtherSeats) {
    RowPlayState row = row_with({C(S, R8), NO_CARD, NO_CARD, NO_CARD}, 0, 1);
    row.played = mask({C(S, R8), C(D, RA)});
    row.cannot_hold[1] = mask({C(CL, R7)});
    row.voids[1] = 1u << 2;                      // no diamonds
    row.trump_excl[1] = engine::TRUMP_BEATS[RQ]; // no heart above the queen
    const CardMask ctx_hand = mask({C(S, RA), C(H, R7)});
    CardMask want = ~(row.played | ctx_hand | mask({C(CL, R7)}) | engine::suit_mask(D) |
                      (CardMask{engine::TRUMP_BEATS[RQ]} << 8));
    EXPECT_EQ(candidate_cards(row, ctx_hand, 1), want);
    // Seat 2 has no facts of its own, so facts recorded for seat 1 must not leak into its
    // candidates.
    EXPECT_EQ(candidate_cards(row, ctx_hand, 2), ~(row.played | ctx_hand));
}

// A deal played by random legal cards, every action observed by the context.
GameState observed_deal(PlaygenContext& ctx, Seat observer, std::uint64_t seed, int cards) {
    // The callback reports the start of play with a negative action, which starts the context
    // anew, and then each card together with the state before it was played. Since begin is called
    // for every deal, one context can be used for several deals in turn.
    return testutil::play_position(seed, cards, seed % 3 == 0, [&](const GameState& before, int a) {
        if (a < 0)
            ctx.begin(before, observer);
        else
            ctx.observe(before, before.current_player, static_cast<std::uint8_t>(a));
    });
}

// Checks that the starting point for generation agrees with both of its sources, the game state
// and the context.
TEST(PlaygenWorlds, GenerationStartSnapshot) {
    PlaygenContext ctx(pgtest::seeded_model(2, 8, 1, 2, 2));
    const GameState g = observed_deal(ctx, 2, 77, 10);
    // Ten cards are two full tricks and two more, so the snapshot is taken in mid-trick and has 32
    // - 10 = 22 cards to generate.
    ASSERT_EQ(g.trick_count, 2);
    const auto start = ctx.generation_start(g);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->remaining, 22u);
    EXPECT_EQ(start->observer, 2);
    EXPECT_EQ(start->context_hand, ctx.hand());
    EXPECT_EQ(start->observer_hand, g.hands[2]);
    EXPECT_EQ(start->slots, IDENTITY_SLOTS);
    const RowPlayState& s = start->seed;
    EXPECT_EQ(s.played, g.played);
    EXPECT_EQ(s.played_count, 10);
    EXPECT_EQ(s.trick, g.current_trick);
    EXPECT_EQ(s.leader, g.trick_leader);
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.to_act, g.current_player);
    EXPECT_EQ(s.trump(), g.contract.trump);
    EXPECT_EQ(s.cannot_hold, engine::belote_inference(g).cannot_hold);
    for (Seat p = 0; p < 4; ++p) {
        EXPECT_EQ(s.left[p], engine::popcount(g.hands[p]));
        // Voids are known from two places, and the seed must join them. Dropping either would let
        // a world give a seat a suit it is known not to have.
        EXPECT_EQ(s.voids[p], ctx.voids()[p] | g.voids[p]);
        EXPECT_EQ(s.trump_excl[p], ctx.trump_excl()[p]);
    }
}

// Each block produces one condition under which no world can be sampled. The answer must be an
// empty list or an empty optional rather than an error.
TEST(PlaygenWorlds, NoWorldsWhereTheContextCannotGenerate) {
    auto rng = platform::Rng::from_seed(1);
    // Version 1 before its first card: inactive.
    PlaygenContext v1(pgtest::seeded_model(1, 8, 1, 2, 3));
    GameState g = observed_deal(v1, 0, 5, 0);
    EXPECT_TRUE(sample_play_worlds(v1, g, 8, 1.0f, rng).empty());
    // The auction (no contract, no trick leader yet) and a finished deal.
    PlaygenContext v2(pgtest::seeded_model(2, 8, 1, 2, 3));
    // Only the hands of the random deal are taken over, so this state has no contract and is still
    // in the auction.
    GameState auction = GameState::from_hands(0, GameState::random_deal(0, rng).hands);
    v2.begin(auction, 1);
    EXPECT_TRUE(sample_play_worlds(v2, auction, 8, 1.0f, rng).empty());
    g = observed_deal(v2, 1, 5, 32);
    ASSERT_EQ(g.phase, Phase::Done);
    EXPECT_FALSE(v2.generation_start(g).has_value());
    // No rows asked for.
    g = observed_deal(v2, 1, 5, 4);
    EXPECT_TRUE(sample_play_worlds(v2, g, 0, 1.0f, rng).empty());
    // No room left for two positions per card to play.
    for (int i = 0; i < 25; ++i)
        v2.observe(g, g.current_player, engine::lowest_card(g.hands[g.current_player]));
    EXPECT_FALSE(v2.generation_start(g).has_value());
    EXPECT_TRUE(sample_play_worlds(v2, g, 8, 1.0f, rng).empty());
}

// Every fact a playgen world keeps for the observer.
void expect_world(const PlaygenContext& ctx, const GameState& g, const World& w) {
    const Seat obs = ctx.observer();
    const CardMask table = engine::table_cards(g);
    const auto belote = engine::belote_inference(g);
    EXPECT_EQ(w.hands[obs], g.hands[obs]);
    CardMask all = 0;
    for (Seat s = 0; s < 4; ++s) {
        // The seat is cast to int so that a failure prints a number and not a character.
        EXPECT_EQ(engine::popcount(w.hands[s]), engine::popcount(g.hands[s])) << int(s);
        EXPECT_EQ(all & w.hands[s], 0u) << "a card in two hands";
        all |= w.hands[s];
        EXPECT_EQ(w.hands[s] & (g.played | table), 0u) << "a played card";
        // The checks below concern what is inferred about hidden hands. The observer's own hand is
        // already compared card for card.
        if (s == obs) continue;
        EXPECT_EQ(w.hands[s] & ctx.hand(), 0u);
        EXPECT_EQ(w.hands[s] & belote.cannot_hold[s], 0u);
        const std::uint8_t voids = ctx.voids()[s] | g.voids[s];
        for (Suit x = 0; x < 4; ++x) {
            if (voids >> x & 1) {
                EXPECT_EQ(w.hands[s] & engine::suit_mask(x), 0u) << "a shown void";
            }
        }
        EXPECT_EQ(w.hands[s] & (CardMask{ctx.trump_excl()[s]} << (8 * g.contract.trump)), 0u);
    }
}

// Samples at many depths of play and from each of the four observer seats, and holds every
// returned world to the known facts.
TEST(PlaygenWorlds, WorldsKeepWhatIsKnown) {
    std::size_t kept = 0, asked = 0;
    for (const int version : {1, 2}) {
        auto model = pgtest::seeded_model(version, 8, 1, 2, 40 + version, 0.5f);
        for (int d = 0; d < 8 * testutil::scale(); ++d) {
            PlaygenContext ctx(model);
            const Seat obs = static_cast<Seat>(d & 3);
            // Spreads the starting points over 1 to 31 cards. As 7 and 31 share no factor, no
            // count repeats within 31 deals: d = 4 gives 29 and d = 5 gives 1 + 35 % 31 = 5. At
            // least one card is always down, which version 1 needs to be active.
            const int cards = 1 + (d * 7) % 31;
            const GameState g = observed_deal(ctx, obs, 300 + d, cards);
            auto rng = platform::Rng::from_seed(d);
            const auto worlds = sample_play_worlds(ctx, g, 6, d % 4 == 0 ? 0.3f : 1.0f, rng);
            // Sampling has to leave no observation waiting in the context.
            EXPECT_TRUE(ctx.pending().empty());
            asked += 6;
            kept += worlds.size();
            for (const World& w : worlds) expect_world(ctx, g, w);
            // With one card left the world is the deal itself.
            if (cards == 31) {
                for (const World& w : worlds) EXPECT_EQ(w.hands, g.hands);
            }
        }
    }
    // An untrained model lets many rows die (seats it made void run out of
    // cards); some always come through.
    EXPECT_GT(kept, asked / 10);
}

// With one card left every row generates exactly that card for its holder,
// with one draw.
TEST(PlaygenWorlds, OneCardLeftGivesTheDeal) {
    PlaygenContext ctx(pgtest::seeded_model(2, 8, 1, 2, 8));
    const GameState g = observed_deal(ctx, 3, 12, 31);
    Scripted rng({1, 2, 3, 4, 5});
    const auto worlds = sample_play_worlds(ctx, g, 5, 1.0f, rng);
    ASSERT_EQ(worlds.size(), 5u);
    EXPECT_EQ(rng.draws(), 5u);
    for (const World& w : worlds) EXPECT_EQ(w.hands, g.hands);
}

TEST(PlaygenWorlds, SameSeedSameWorlds) {
    auto model = pgtest::seeded_model(2, 12, 2, 3, 5, 0.5f);
    std::size_t worlds = 0;
    for (const int cards : {0, 5, 14, 18, 23}) { // mid-trick starts included
        PlaygenContext ctx(model);
        const GameState g = observed_deal(ctx, 1, 60 + cards, cards);
        // Two generators with one seed run over the same context. Besides repeatability this shows
        // that the first call leaves nothing behind that changes the second.
        auto a = platform::Rng::from_seed(9), b = platform::Rng::from_seed(9);
        const auto first = sample_play_worlds(ctx, g, 7, 1.0f, a);
        const auto second = sample_play_worlds(ctx, g, 7, 1.0f, b);
        EXPECT_EQ(first, second);
        // Equal next values show that both runs stopped at the same point of the stream, which
        // equal worlds alone would not prove.
        EXPECT_EQ(a.next_u32(), b.next_u32());
        for (const World& w : first) expect_world(ctx, g, w);
        worlds += first.size();
    }
    EXPECT_GT(worlds, 0u);
}

// Temperature 0 with a bias-only model picks the best allowed slot card:
// the seat to act takes the ace of the suit in slot 3 (through the trump
// exchange of a version-1 stream), and every row plays the same deal.
TEST(PlaygenWorlds, ZeroTemperatureFollowsTheBiasThroughTheSlots) {
    std::array<float, 32> bias{};
    // Neighbouring slot cards differ by 0.05. At the temperature floor of 0.001 that is a factor
    // of e^50, so the best allowed card wins for practically any draw.
    for (int i = 0; i < 32; ++i) bias[i] = 0.05f * i; // the highest slot card is preferred
    for (const int version : {1, 2}) {
        SCOPED_TRACE(version);
        auto model = pgtest::bias_only_model(version, 8, 1, 2, bias);
        PlaygenContext ctx(model);
        const GameState g = observed_deal(ctx, 0, 101, 1);
        const Seat next = g.current_player;
        // The seat must not be the observer, so that its card comes from the candidate rule and
        // not from a known hand.
        ASSERT_NE(next, 0);
        const SuitSlots slots = ctx.slots();
        EXPECT_EQ(slots, version == 1 ? trump_first_slots(g.contract.trump) : IDENTITY_SLOTS);
        const Suit top_suit =
            static_cast<Suit>(std::find(slots.begin(), slots.end(), 3) - slots.begin());
        const Card ace = engine::make_card(top_suit, RA);
        // The ace can be expected only if the observer does not hold it, it has not been played
        // and nothing rules it out for this seat. A changed seed or dealing order can break this
        // precondition.
        ASSERT_FALSE((ctx.hand() | g.played | engine::belote_inference(g).cannot_hold[next]) &
                     engine::bit(ace))
            << "pick another deal";
        const auto start = ctx.generation_start(g);
        ASSERT_TRUE(start.has_value());
        PlayRow row{start->seed, {}, start->observer_hand};
        // The model has only biases, so the hidden values should not affect the choice. The width
        // 8 is the model's d_model.
        std::vector<float> hidden(8, 0.5f), scratch(8);
        auto rng = platform::Rng::from_seed(3);
        const auto t = generate_card(*model, *start, row, hidden, scratch, 0.0f, rng);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(row.world.hands[next], engine::bit(ace));
        EXPECT_EQ(*t, card_token(ace, slots, relative_seat(next, 0), TokenPhase::Play));

        bool seen = false;
        // Starts with eight cards left. Every row makes the same choices, so the rows either all
        // finish with one world or all die. The search goes on until a deal yields worlds, because
        // the equality check says nothing about an empty list.
        for (int seed = 0; seed < 40 && !seen; ++seed) {
            PlaygenContext late(model);
            const GameState h = observed_deal(late, 0, 200 + seed, 24);
            const auto worlds = sample_play_worlds(late, h, 6, 0.0f, rng);
            for (const World& w : worlds) EXPECT_EQ(w, worlds.front());
            seen = !worlds.empty();
        }
        EXPECT_TRUE(seen);
    }
}

// A row can reach a seat for which no card is left. That row is dropped alone, and the rest of the
// batch must still give complete worlds.
TEST(PlaygenWorlds, DeadRowsAreDroppedAndTheOthersGoOn) {
    auto model = pgtest::seeded_model(2, 8, 1, 2, 13, 0.5f);
    // A seat shown void in every suit but one dies when the others have
    // taken that suit's unseen cards; some rows survive.
    bool partial = false;
    for (int seed = 0; seed < 60 && !partial; ++seed) {
        PlaygenContext ctx(model);
        GameState g = observed_deal(ctx, 0, 500 + seed, 20);
        // The victim is neither the observer nor the seat to act, so other seats can take cards
        // before it. If the current seat is 3, the next would be the observer, and seat 2 is used
        // instead.
        const Seat victim =
            engine::next_seat(g.current_player) == 0 ? 2 : engine::next_seat(g.current_player);
        const Suit keep = static_cast<Suit>(seed & 3);
        // With keep = 2 the mask is binary 1011, void in all suits but suit 2. It is set on the
        // game state after the context was filled, so it takes effect only because generation also
        // reads the state's voids.
        g.voids[victim] = static_cast<std::uint8_t>(0xF & ~(1u << keep));
        auto rng = platform::Rng::from_seed(seed);
        const auto worlds = sample_play_worlds(ctx, g, 8, 1.0f, rng);
        for (const World& w : worlds) {
            expect_world(ctx, g, w);
            EXPECT_EQ(w.hands[victim] & ~engine::suit_mask(keep), 0u);
        }
        // Only a batch with some worlds but fewer than eight proves the point. The loop stops at
        // the first such seed.
        partial = !worlds.empty() && worlds.size() < 8;
    }
    EXPECT_TRUE(partial);

    // The row of a seat without a candidate dies without a draw.
    PlaygenContext ctx(model);
    const GameState g = observed_deal(ctx, 0, 44, 8);
    auto start = ctx.generation_start(g);
    ASSERT_TRUE(start.has_value());
    // The row is built by hand so that a single step can be run on it, and it is then reused for
    // the failing and the succeeding calls.
    PlayRow row{start->seed, {}, start->observer_hand};
    const Seat other = g.current_player == 0 ? 1 : g.current_player;
    row.state.to_act = other;
    row.state.voids[other] = 0xF;
    std::vector<float> hidden(8), scratch(8);
    // The script is empty, so neither failing call may ask for a number. The first has a seat void
    // in all suits, the second a seat with no cards left to receive.
    Scripted none({});
    EXPECT_FALSE(
        generate_card(*ctx.shared_model(), *start, row, hidden, scratch, 1.0f, none).has_value());
    row.state.voids[other] = 0;
    row.state.left[other] = 0;
    EXPECT_FALSE(
        generate_card(*ctx.shared_model(), *start, row, hidden, scratch, 1.0f, none).has_value());
    EXPECT_EQ(none.draws(), 0u);
    // The observer plays from its own remaining hand only.
    row.state.left[0] = 8;
    row.state.to_act = 0;
    Scripted one({0x9E3779B9u});
    // After eight cards the trick is empty, so the observer leads and may play anything it still
    // holds. The chosen card must move from its remaining hand into the world, or a later step
    // could play it twice.
    const auto t = generate_card(*ctx.shared_model(), *start, row, hidden, scratch, 1.0f, one);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(row.world.hands[0] & ~start->observer_hand, 0u);
    EXPECT_EQ(engine::popcount(row.world.hands[0]), 1);
    EXPECT_EQ(row.observer_hand, start->observer_hand & ~row.world.hands[0]);
    EXPECT_EQ(token_seat_slot(*t), 0);
    EXPECT_EQ(token_phase(*t), 2);
}

} // namespace
