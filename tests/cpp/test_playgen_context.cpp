// Playgen tokens and the observer context: the token encoding, the stream
// of each model version, the overflow, the bid query without side effects,
// the evidence of played cards and the checks at the context's door.
#include <gtest/gtest.h>

#include <vector>

#include "engine/bidding.hpp"
#include "platform/fatal.hpp"
#include "playgen/context.hpp"
#include "playgen_test_util.hpp"
#include "test_util.hpp"

using namespace duvrel;
using namespace duvrel::playgen;
using namespace testutil::card_names;
using engine::GameState;
using engine::NO_CARD;
using engine::Phase;
using testutil::mask;

namespace {

// Packs the four fields by hand, lowest byte first, so the expected values don't depend on the
// library's own packing: tok(13, 1, 3, 2) is 0x0203010D. Each byte is widened to Token before its
// shift. In the suit and seat fields, 4 stands for no suit or no seat.
constexpr Token tok(std::uint8_t id, std::uint8_t suit, std::uint8_t seat, std::uint8_t phase) {
    return Token{id} | Token{suit} << 8 | Token{seat} << 16 | Token{phase} << 24;
}

TEST(PlaygenTokens, Encoding) {
    // The trump swaps places with suit 0 and the other two suits stay put. The array is indexed by
    // suit and gives the slot: with clubs as trump, clubs go to slot 0 and spades to slot 3.
    const SuitSlots hearts_first = trump_first_slots(H);
    EXPECT_EQ(hearts_first, (SuitSlots{1, 0, 2, 3}));
    EXPECT_EQ(trump_first_slots(S), IDENTITY_SLOTS);
    EXPECT_EQ(trump_first_slots(CL), (SuitSlots{3, 1, 2, 0}));
    struct Case {
        Token got, want;
    };
    // The dealer id is 2 + (observer - dealer) mod 4, the opposite direction to relative_seat;
    // observer 0 with dealer 1 gives 5, where the other direction would give 3. A bid code a from
    // 1 to 40 splits into id 15 + (a - 1) / 4 and suit (a - 1) % 4, which then goes through the
    // slots: 36 gives id 23 and suit 3. A card has id 6 + rank, and a to-act marker has id 27 +
    // relative seat.
    const Case cases[] = {
        {start_token(), tok(1, 4, 4, 0)},
        {dealer_token(1, 3), tok(4, 4, 4, 0)},
        {dealer_token(0, 1), tok(5, 4, 4, 0)},
        {dealer_token(2, 2), tok(2, 4, 4, 0)},
        // A pass of seat 2 seen by observer 3.
        {bid_token(engine::PASS, IDENTITY_SLOTS, relative_seat(2, 3)), tok(14, 4, 3, 1)},
        {bid_token(1, IDENTITY_SLOTS, 1), tok(15, 0, 1, 1)},   // 80 spades
        {bid_token(2, hearts_first, 1), tok(15, 0, 1, 1)},     // 80 hearts, hearts trump
        {bid_token(1, hearts_first, 1), tok(15, 1, 1, 1)},     // 80 spades, hearts trump
        {bid_token(36, IDENTITY_SLOTS, 0), tok(23, 3, 0, 1)},  // 160 clubs
        {bid_token(37, IDENTITY_SLOTS, 2), tok(24, 0, 2, 1)},  // capot spades
        {bid_token(40, hearts_first, 2), tok(24, 3, 2, 1)},    // capot clubs
        {bid_token(41, IDENTITY_SLOTS, 3), tok(25, 4, 3, 1)},  // coinche
        {bid_token(42, IDENTITY_SLOTS, 3), tok(26, 4, 3, 1)},  // surcoinche
        {bid_token(200, IDENTITY_SLOTS, 3), tok(26, 4, 3, 1)}, // any larger code
        {card_token(C(H, R7), IDENTITY_SLOTS, 0, TokenPhase::Prefix), tok(6, 1, 0, 0)},
        {card_token(C(S, RA), hearts_first, 3, TokenPhase::Play), tok(13, 1, 3, 2)},
        {to_act_token(2, TokenPhase::Play), tok(29, 4, 2, 2)},
        {to_act_token(0, TokenPhase::Auction), tok(27, 4, 0, 1)},
    };
    // Printed in hex, each field of a mismatched token occupies its own two digits.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << std::hex << c.got << " " << c.want;
    // The four fields hold four different values, so an accessor reading the wrong byte can't pass
    // by chance.
    EXPECT_EQ(token_id(tok(13, 1, 3, 2)), 13);
    EXPECT_EQ(token_suit_slot(tok(13, 1, 3, 2)), 1);
    EXPECT_EQ(token_seat_slot(tok(13, 1, 3, 2)), 3);
    EXPECT_EQ(token_phase(tok(13, 1, 3, 2)), 2);
}

// The four hands are disjoint and cover the 32 cards, eight each. Each holds every suit, so
// changing the trump visibly reorders the hand tokens.
const std::array<CardMask, 4> HANDS = {
    mask({C(S, R7), C(S, RA), C(H, R9), C(H, RJ), C(D, RQ), C(CL, R8), C(CL, RK), C(CL, R10)}),
    mask({C(S, R8), C(S, R9), C(H, R7), C(H, RA), C(D, R7), C(D, RA), C(CL, R7), C(CL, RA)}),
    mask({C(S, RJ), C(S, RQ), C(H, RQ), C(H, RK), C(D, R8), C(D, R9), C(CL, R9), C(CL, RJ)}),
    mask({C(S, RK), C(S, R10), C(H, R8), C(H, R10), C(D, RJ), C(D, RK), C(D, R10), C(CL, RQ)}),
};

// Width 8, one layer, two heads: small enough to run whole streams quickly. The version decides
// the stream's format, while the seed only changes the weights.
std::shared_ptr<const PlaygenModel> model(int version, std::uint64_t seed = 1) {
    return pgtest::seeded_model(version, 8, 1, 2, seed);
}

// Observes the action and steps the position.
void act(PlaygenContext& ctx, GameState& g, std::uint8_t a) {
    // The observation must come first: it needs the trick and the player as they stood before the
    // action, and step changes both.
    ctx.observe(g, g.current_player, a);
    g.step(a);
}

TEST(PlaygenContext, VersionTwoStreamFromBeginAndBids) {
    PlaygenContext ctx(model(2));
    EXPECT_FALSE(ctx.active());
    GameState g = GameState::from_hands(3, HANDS);
    ctx.begin(g, 1);
    EXPECT_TRUE(ctx.active());
    EXPECT_EQ(ctx.hand(), HANDS[1]);
    // Dealer 3 seen by observer 1 gives id 2 + (1 - 3) mod 4 = 4.
    std::vector<Token> want = {tok(1, 4, 4, 0), tok(4, 4, 4, 0)};
    // The trump is still unknown here, so suits keep their own numbers as slots, and the hand
    // follows the engine's card order.
    for (Card c : engine::cards(HANDS[1]))
        want.push_back(tok(6 + engine::rank_of(c), engine::suit_of(c), 0, 0));
    EXPECT_EQ(ctx.pending(), want);
    // The seat after the dealer (0, relative seat 3) bids 90 hearts, the next passes.
    act(ctx, g, 6);
    act(ctx, g, engine::PASS);
    // Each auction action adds two tokens, the to-act marker and then the bid. Seat 0 is relative
    // seat 3 to observer 1, hence marker 27 + 3 = 30. Code 6 is 90 hearts: id 15 + 5 / 4 = 16,
    // suit 5 % 4 = 1.
    want.insert(want.end(),
                {tok(30, 4, 3, 1), tok(16, 1, 3, 1), tok(27, 4, 0, 1), tok(14, 4, 0, 1)});
    EXPECT_EQ(ctx.pending(), want);
    EXPECT_EQ(ctx.auction_count(), 2u);
    // Observing only queues tokens; nothing has been run through the model yet.
    EXPECT_TRUE(ctx.committed().empty());
    // The flush runs the queue and moves it to the committed stream in the same order. The cache
    // then holds one position per token, 10 + 4 = 14.
    ctx.flush_pending();
    EXPECT_TRUE(ctx.pending().empty());
    EXPECT_EQ(ctx.committed(), want);
    EXPECT_EQ(ctx.cache().length(), want.size());

    // begin again starts over.
    ctx.begin(g, 2);
    // The position already contains two bids, but begin queues just the start, the dealer and the
    // eight cards. Earlier actions are not replayed from the state.
    EXPECT_EQ(ctx.pending().size(), 10u);
    EXPECT_TRUE(ctx.committed().empty());
    EXPECT_EQ(ctx.cache().length(), 0u);
    EXPECT_EQ(ctx.auction_count(), 0u);
}

TEST(PlaygenContext, TwentyFifthAuctionActionOverflows) {
    PlaygenContext ctx(model(2));
    GameState g = GameState::from_hands(0, HANDS);
    ctx.begin(g, 0);
    // The position is not stepped, so the auction can be made longer than these passes would allow
    // in a real deal; the actor and action come from the arguments.
    for (int i = 0; i < 24; ++i) ctx.observe(g, static_cast<Seat>(i & 3), engine::PASS);
    EXPECT_FALSE(ctx.overflow());
    EXPECT_EQ(ctx.pending().size(), 10u + 48u);
    // Twenty-four actions are still within the limit, so the query answers. It also flushes the
    // queue, which is why the size checks below add committed and pending tokens.
    ASSERT_TRUE(ctx.query_bid_logits(1, Phase::Bidding).has_value());
    // The 25th action sets the overflow flag and adds no token: the total stays at 10 + 2 * 24 =
    // 58.
    ctx.observe(g, 0, engine::PASS);
    EXPECT_TRUE(ctx.overflow());
    EXPECT_EQ(ctx.committed().size() + ctx.pending().size(), 58u);
    EXPECT_FALSE(ctx.query_bid_logits(1, Phase::Bidding).has_value());
    // Cards are still appended; generation refuses.
    GameState p = testutil::play_position(5, 0, false);
    // A card still adds its marker and its own token after the overflow, taking 58 to 60.
    ctx.observe(p, p.current_player, engine::lowest_card(engine::legal_moves(p)));
    EXPECT_EQ(ctx.committed().size() + ctx.pending().size(), 60u);
    EXPECT_FALSE(ctx.generation_start(p).has_value());
    // The overflow lasts for one deal only; begin clears it.
    ctx.begin(g, 0);
    EXPECT_FALSE(ctx.overflow());
}

TEST(PlaygenContext, VersionOneStartsAtTheFirstCardWithTrumpInSlotZero) {
    PlaygenContext ctx(model(1));
    GameState g = GameState::from_hands(2, HANDS);
    const Seat observer = 3;
    ctx.begin(g, observer);
    // A version-1 stream puts the trump in slot 0, so it cannot be written until the auction has
    // settled the trump. Until the first card, the actions are only recorded.
    EXPECT_FALSE(ctx.active());
    // 29 auction actions in all (no limit here): the stream keeps the last 24.
    for (int i = 0; i < 25; ++i)
        ctx.observe(g, static_cast<Seat>(i & 3), static_cast<std::uint8_t>(i < 12 ? 0 : 2));
    act(ctx, g, 2); // seat 3 bids 80 hearts, which the passes end
    for (int i = 0; i < 3; ++i) act(ctx, g, engine::PASS);
    EXPECT_TRUE(ctx.pending().empty());
    // The raw record keeps the full auction; the cut to 24 happens when the stream is built.
    EXPECT_EQ(ctx.raw_auction().size(), 29u);
    ASSERT_EQ(g.phase, Phase::Playing);
    ASSERT_EQ(g.contract.trump, H);

    // The dealer is seat 2, so the observer leads and the relative seats of the first card are 0.
    ASSERT_EQ(g.current_player, observer);
    const Seat leader = g.current_player;
    const Card first = engine::lowest_card(engine::legal_moves(g));
    act(ctx, g, first);
    EXPECT_TRUE(ctx.active());
    EXPECT_EQ(ctx.slots(), (SuitSlots{1, 0, 2, 3}));
    const std::vector<Token>& p = ctx.pending();
    // Ten prefix tokens, 24 bids without to-act markers, then a marker and a token for the card.
    // In this version, markers appear only before cards.
    ASSERT_EQ(p.size(), 10u + 24u + 2u);
    EXPECT_EQ(p[0], start_token());
    EXPECT_EQ(p[1], dealer_token(observer, 2));
    // Hand tokens by (slot, rank): hearts first now, then spades.
    std::vector<Token> hand;
    // This is the slot order for hearts as trump: hearts take slot 0, spades move to slot 1, and
    // diamonds and clubs keep 2 and 3.
    for (Suit s : {H, S, D, CL})
        for (Card c : engine::cards(HANDS[observer] & engine::suit_mask(s)))
            hand.push_back(card_token(c, ctx.slots(), 0, TokenPhase::Prefix));
    EXPECT_EQ(std::vector<Token>(p.begin() + 2, p.begin() + 10), hand);
    // The engine's own order starts with a spade, so the heart found first below proves that the
    // tokens were reordered.
    EXPECT_EQ(engine::suit_of(*engine::cards(HANDS[observer]).begin()), S);
    EXPECT_EQ(token_suit_slot(p[2]), 0); // the first hand token is a heart
    // The last 24 raw actions, one token each; the observer's 80 hearts is in slot 0.
    for (std::size_t i = 0; i < 24; ++i) {
        // The first 29 - 24 = 5 actions are dropped. The window still mixes passes (raw 5 to 11)
        // and bids (from raw 12), so both kinds of token are compared.
        const auto [seat, a] = ctx.raw_auction()[5 + i];
        EXPECT_EQ(p[10 + i], bid_token(a, ctx.slots(), relative_seat(seat, observer))) << i;
    }
    // The bid was raw action 25, so it sits at 25 - 5 = 20 in the window. Code 2 gives id 15, and
    // both its suit slot and its relative seat are 0.
    EXPECT_EQ(p[10 + 20], tok(15, 0, 0, 1)); // the observer's 80 hearts
    EXPECT_EQ(p[34], to_act_token(relative_seat(leader, observer), TokenPhase::Play));
    EXPECT_EQ(p[35],
              card_token(first, ctx.slots(), relative_seat(leader, observer), TokenPhase::Play));
}

TEST(PlaygenContext, BidQueryLeavesNoTrace) {
    auto m = model(2, 9);
    PlaygenContext ctx(m);
    // A fresh context runs the marker at position 0.
    const auto fresh = ctx.query_bid_logits(2, Phase::Bidding);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(ctx.cache().length(), 0u);
    // The same answer computed by hand: run the to-act marker on an empty cache, then apply the
    // bid head. Equality is exact because the query must do just this, with no tokens before the
    // marker.
    KvCache manual(*m);
    std::vector<float> scratch(m->d_model);
    const auto h = forward_token(*m, manual, to_act_token(2, TokenPhase::Auction), 0);
    EXPECT_EQ(*fresh, bid_logits(*m, h, scratch));

    GameState g = GameState::from_hands(1, HANDS);
    ctx.begin(g, 1);
    act(ctx, g, 3);
    // This first query flushes the twelve pending tokens, which is a lasting effect. The marker it
    // runs after them must be removed again, so the stream is recorded here and compared after a
    // second query.
    const auto a = ctx.query_bid_logits(g.current_player, g.phase);
    const std::vector<Token> committed = ctx.committed();
    const std::size_t length = ctx.cache().length();
    const auto b = ctx.query_bid_logits(g.current_player, g.phase);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(ctx.pending().empty());
    EXPECT_EQ(ctx.committed(), committed);
    EXPECT_EQ(ctx.cache().length(), length);
    // Ten prefix tokens and two for the bid; a marker left behind would make it 13.
    EXPECT_EQ(length, 12u);
    // Another seat means another marker, so the logits must differ. Without this, a query that
    // ignored its seat would pass the equality above.
    EXPECT_NE(*a, *ctx.query_bid_logits(engine::next_seat(g.current_player), g.phase));

    // Nothing outside the auction, without a bid head, or with a full cache.
    EXPECT_FALSE(ctx.query_bid_logits(0, Phase::Playing).has_value());
    EXPECT_FALSE(ctx.query_bid_logits(0, Phase::Done).has_value());
    PlaygenContext v1(model(1));
    EXPECT_FALSE(v1.query_bid_logits(0, Phase::Bidding).has_value());
    const GameState p = testutil::play_position(3, 2, false);
    // The same card is observed again and again on an unchanged position, because only the token
    // count matters: two per call, 120 in all.
    for (int i = 0; i < 60; ++i)
        ctx.observe(p, p.current_player, engine::lowest_card(p.hands[p.current_player]));
    EXPECT_FALSE(ctx.query_bid_logits(0, Phase::Bidding).has_value());
    // The stream went past the model's positions: the rest stays committed, unrun.
    EXPECT_EQ(ctx.cache().length(), m->max_positions);
    // Once the cache is full, the committed stream can be longer than the cache, so the two
    // lengths must not be assumed equal.
    EXPECT_EQ(ctx.committed().size(), 12u + 120u);
}

TEST(PlaygenContext, VersionThreeIsRefused) {
    // The exception is caught by hand because its exact text is checked as well as its type.
    try {
        PlaygenContext ctx(model(3));
        FAIL() << "built a context over a version-3 model";
    } catch (const Fatal& e) {
        EXPECT_STREQ(
            e.what(),
            "playgen v3 (DUVRPG03) ne peut pas encore servir de source de mondes : le score "
            "de partie n'est pas transporté jusqu'à l'inférence. Un v3 s'entraîne et "
            "s'évalue (train_playgen --v3, bench_playgen_ppl), il ne s'échantillonne pas.");
    }
    EXPECT_THROW(PlaygenContext(nullptr), Fatal);
}

TEST(PlaygenContext, OutOfRangeInputIsFatal) {
    PlaygenContext ctx(model(2));
    GameState g = GameState::from_hands(0, HANDS);
    EXPECT_THROW(ctx.begin(g, 4), Fatal);
    // Each bad state is a copy with a single field spoiled, so the refusal can only come from that
    // field.
    GameState bad_dealer = g;
    bad_dealer.dealer = 7;
    EXPECT_THROW(ctx.begin(bad_dealer, 0), Fatal);
    ctx.begin(g, 0);
    EXPECT_THROW(ctx.observe(g, 4, engine::PASS), Fatal);
    EXPECT_THROW(ctx.query_bid_logits(9, Phase::Bidding), Fatal);
    GameState p = testutil::play_position(8, 1, false);
    // Cards run from 0 to 31, so 32 is the first value out of range.
    EXPECT_THROW(ctx.observe(p, p.current_player, 32), Fatal);
    GameState bad_trump = p;
    bad_trump.contract.trump = 4;
    EXPECT_THROW(ctx.observe(bad_trump, p.current_player, 0), Fatal);
    EXPECT_THROW(ctx.generation_start(bad_trump), Fatal);
    GameState bad_trick = p;
    bad_trick.trick_leader = 9;
    EXPECT_THROW(ctx.observe(bad_trick, p.current_player, 0), Fatal);
    // A finished deal takes nothing.
    GameState done = p;
    done.phase = Phase::Done;
    const std::size_t before = ctx.pending().size();
    // Code 200 is no card and would be refused during play. Here it must be ignored without a
    // throw, so the phase has to be checked before the action.
    ctx.observe(done, 0, 200);
    EXPECT_EQ(ctx.pending().size(), before);
}

// trick_evidence over hand-built tricks; hearts are trump unless said.
TEST(PlaygenEvidence, Table) {
    using engine::TRUMP_BEATS;
    const std::uint8_t bS = 1, bH = 2;
    // The trick is indexed by seat, not by order of play, and count is the number of cards on the
    // table before this one. The expected pair is a bit per void suit, then the trump ranks the
    // player cannot hold.
    struct Case {
        const char* what;
        std::array<Card, 4> trick;
        Seat leader;
        std::uint8_t count;
        Suit trump;
        Seat seat;
        Card card;
        Evidence want;
    };
    const Card N = NO_CARD;
    // Discarding a diamond on a spade lead shows no spade and, unless the partner is winning, no
    // trump either. If an opponent has already trumped with the queen, only trumps that beat the
    // queen are excluded: the player may still hold a lower one, so hearts are not marked void.
    const std::uint8_t bSH = bS | bH;
    // clang-format off
    const Case cases[] = {
        {"a lead reveals nothing", {N, N, N, N}, 0, 0, H, 0, C(S, R7), {}},
        {"following a plain suit", {C(S, R8), N, N, N}, 0, 1, H, 1, C(S, R7), {}},
        {"discard, no trump on the table, partner not winning", {C(S, R8), N, N, N}, 0, 1, H, 1,
         C(D, R7), {bSH, 0}},
        {"the same discard while the partner wins", {C(S, RA), C(S, R8), N, N}, 0, 2, H, 2,
         C(D, R7), {bS, 0}},
        {"discard over an opponent's trump", {C(S, RA), C(H, RQ), N, N}, 0, 2, H, 2,
         C(D, R7), {bS, TRUMP_BEATS[RQ]}},
        {"under-trumping the highest trump", {C(S, RA), C(H, R9), N, N}, 0, 2, H, 2,
         C(H, RA), {bS, TRUMP_BEATS[R9]}},
        {"over-trumping", {C(S, RA), C(H, R9), N, N}, 0, 2, H, 2, C(H, RJ), {bS, 0}},
        {"trumping with no trump on the table", {C(S, R7), N, N, N}, 0, 1, H, 1, C(H, R7), {bS, 0}},
        {"partner's trump wins: any card", {C(S, RA), C(H, R9), C(S, R7), N}, 0, 3, H, 3,
         C(D, R8), {bS, 0}},
        {"following trumps below the top", {C(H, RJ), N, N, N}, 0, 1, H, 1, C(H, R7),
         {0, TRUMP_BEATS[RJ]}},
        {"following trumps above the top", {C(H, R7), N, N, N}, 0, 1, H, 1, C(H, R8), {}},
        {"not following a trump lead", {C(H, R7), N, N, N}, 0, 1, H, 1, C(S, R8),
         {bH, TRUMP_BEATS[R7]}},
        {"led from seat 3, wrapping round", {C(D, R7), N, N, C(S, RK)}, 3, 2, D, 1, C(H, R8),
         {bS, TRUMP_BEATS[R7]}},
        {"an empty leader slot", {N, C(S, R7), N, N}, 0, 1, H, 2, C(D, R8), {}},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(trick_evidence(c.trick, c.leader, c.count, c.trump, c.seat, c.card), c.want)
            << c.what;
}

// Under the engine's rules everything the evidence claims is true of the
// player's remaining hand.
TEST(PlaygenEvidence, TrueOfRandomDeals) {
    for (int d = 0; d < 40 * testutil::scale(); ++d) {
        GameState g = testutil::play_position(700 + d, 0, d % 2 == 0);
        auto rng = platform::Rng::from_seed(d);
        while (g.phase == Phase::Playing) {
            const Seat p = g.current_player;
            const Card c = testutil::random_action(engine::legal_moves(g), rng);
            // Computed before the step, while the trick doesn't yet contain the card.
            const Evidence e = trick_evidence(g.current_trick, g.trick_leader, g.trick_count,
                                              g.contract.trump, p, c);
            // The claims concern what is left after the card is played, so the card itself is
            // removed first.
            const CardMask rest = g.hands[p] & ~engine::bit(c);
            for (Suit s = 0; s < 4; ++s) {
                if (e.voids >> s & 1) {
                    EXPECT_EQ(rest & engine::suit_mask(s), 0u) << d;
                }
            }
            // Each suit takes eight bits of the mask, so the rank mask is shifted to the trump's
            // byte, by 8 for hearts. It is widened first, since a shift of 24 would not fit in
            // eight bits.
            EXPECT_EQ(rest & (CardMask{e.trump_excl} << (8 * g.contract.trump)), 0u) << d;
            g.step(c);
        }
    }
}

TEST(PlaygenContext, ObservedCardsFeedTheEvidence) {
    PlaygenContext ctx(model(2));
    GameState g = testutil::play_position(21, 0, false);
    ctx.begin(g, 0);
    auto rng = platform::Rng::from_seed(4);
    // What is known of a seat accumulates by OR and stays true, because a hand only loses cards
    // during play.
    std::array<std::uint8_t, 4> voids{}, excl{};
    while (g.phase == Phase::Playing) {
        const Card c = testutil::random_action(engine::legal_moves(g), rng);
        const Evidence e = trick_evidence(g.current_trick, g.trick_leader, g.trick_count,
                                          g.contract.trump, g.current_player, c);
        voids[g.current_player] |= e.voids;
        excl[g.current_player] |= e.trump_excl;
        act(ctx, g, c);
        EXPECT_EQ(ctx.voids(), voids);
        EXPECT_EQ(ctx.trump_excl(), excl);
    }
    // No auction was observed here: ten prefix tokens, then a marker and a card for each of the 32
    // cards. All are still pending, so observing cards doesn't run the model.
    EXPECT_EQ(ctx.pending().size(), 10u + 64u);
}

} // namespace
