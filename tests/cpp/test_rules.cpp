/*
 * Checks the engine from the auction to the final score, first on small positions made by hand and
 * then on seeded random deals. A helper skips the auction and lays cards on the table, so the
 * hand-made play tests start with a chosen seat about to move. Seats 0 to 3 are North, East, South
 * and West, and the lowest bit of a seat is its team. The scoring tests write contract, points and
 * tricks straight into a state, so their positions need not be reachable by play. The last test
 * steps whole deals and checks the card and trick bookkeeping after each action.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "engine/bidding.hpp"
#include "engine/deal_context.hpp"
#include "engine/play.hpp"
#include "engine/scoring.hpp"
#include "platform/fatal.hpp"
#include "test_util.hpp"

using namespace duvrel::engine;
using duvrel::platform::Rng;
using testutil::mask;
using namespace testutil::card_names;

namespace {

// A play-phase state with the given hands, trump and trick so far.
GameState playing(std::array<CardMask, 4> hands, Suit trump, Seat leader,
                  std::initializer_list<Card> on_table) {
    // The dealer is the seat before the leader, because the seat after the dealer is the first to
    // act. For leader 3 the dealer is 2.
    GameState g = GameState::from_hands(prev_seat(leader), hands);
    g.phase = Phase::Playing;
    // The fields are trump, value in tens, team and coinche level: 80 by North-South, not
    // coinched.
    g.contract = {trump, 8, 0, 0};
    g.trick_leader = leader;
    g.current_player = leader;
    for (Card c : on_table) {
        // The card is put into the mover's hand first, so a caller may leave table cards out of
        // `hands`. If the caller did list it, setting the bit again changes nothing. play_card
        // moves current_player on, so the next card goes to the next seat.
        g.hands[g.current_player] |= bit(c);
        play_card(g, c);
    }
    return g;
}

int bits(std::uint64_t m) { return std::popcount(m); }

} // namespace

TEST(Auction, OpeningMaskAndFourPasses) {
    GameState g = GameState::from_hands(0, {});
    // Bits 0 to 40 are the pass, 36 bids (nine levels of four suits) and four capots. Coinche and
    // surcoinche are not among them, as there is no bid to double yet.
    EXPECT_EQ(legal_bid_mask(g), (std::uint64_t{1} << 41) - 1);
    EXPECT_EQ(g.current_player, 1);
    for (int i = 0; i < 4; ++i) g.step(PASS);
    EXPECT_EQ(g.phase, Phase::Done);
    EXPECT_EQ(g.contract.value, 0);
    EXPECT_EQ(g.current_player, 0); // the dealer passed last
    EXPECT_THROW(g.step(PASS), duvrel::Fatal);
    try {
        g.step(1);
    } catch (const duvrel::Fatal& e) {
        EXPECT_STREQ(e.what(), "Cannot step a terminal state");
    }
}

TEST(Auction, BidThenThreePassesStartsThePlay) {
    GameState g = GameState::from_hands(0, {});
    // Actions run through the four suits within a level, so 2 is suit 1 at the lowest level, 8
    // tens. South, West and North then pass, which closes the auction.
    g.step(2); // East: 80 hearts
    for (int i = 0; i < 3; ++i) g.step(PASS);
    EXPECT_EQ(g.phase, Phase::Playing);
    EXPECT_EQ(g.contract.trump, 1);
    EXPECT_EQ(g.contract.value, 8);
    EXPECT_EQ(g.contract.team, 1);
    EXPECT_EQ(g.contract.coinche, 0);
    EXPECT_EQ(g.trick_leader, 1);
    EXPECT_EQ(g.current_player, 1);
}

TEST(Auction, CoincheAndSurcoinche) {
    GameState g = GameState::from_hands(0, {});
    g.step(2); // East bids; South to act
    EXPECT_TRUE(legal_bid_mask(g) >> COINCHE & 1);
    EXPECT_FALSE(legal_bid_mask(g) >> SURCOINCHE & 1);
    g.step(PASS); // South passes; West (bidder's team) may not coinche
    EXPECT_FALSE(legal_bid_mask(g) >> COINCHE & 1);
    g.step(PASS);
    g.step(COINCHE); // North coinches: passes reset
    // With the count back at zero both seats of the bidding side get to answer, so East's pass
    // does not take the surcoinche away from West.
    EXPECT_EQ(g.passes, 0);
    EXPECT_EQ(legal_bid_mask(g), 1u | (std::uint64_t{1} << SURCOINCHE)); // East
    g.step(PASS);
    EXPECT_EQ(legal_bid_mask(g), 1u); // South: only pass
    g.step(PASS);
    g.step(SURCOINCHE); // West
    // A surcoinche ends the auction at once, with no passes after it, and the contract stays with
    // the team that made the bid.
    EXPECT_EQ(g.phase, Phase::Playing);
    EXPECT_EQ(g.contract.coinche, 2);
    EXPECT_EQ(g.contract.team, 1);
}

TEST(Auction, LegalBidsAboveTheCurrentOne) {
    struct Case { BidAction bid; int bids_above; };
    // A bid must go up a level; a later suit at the same level is not enough. Action 1 is on the
    // first of nine levels and leaves 8 * 4 = 32 bids, 5 is on the second and leaves 28, 33 is on
    // the ninth and leaves only the capots. Nothing goes above a capot, 37.
    for (auto c : {Case{1, 32}, Case{5, 28}, Case{33, 0}, Case{37, 0}}) {
        GameState g = GameState::from_hands(0, {});
        g.step(c.bid);
        const std::uint64_t m = legal_bid_mask(g);
        const int capots = c.bid >= 37 ? 0 : 4;
        // The mask (1 << 37) - 2 keeps bits 1 to 36 and drops the pass in bit 0; the capots are
        // counted separately from bit 37.
        EXPECT_EQ(bits(m & ((std::uint64_t{1} << 37) - 2)), c.bids_above) << int(c.bid);
        EXPECT_EQ(bits(m >> 37 & 0xF), capots);
        EXPECT_TRUE(m & 1);
    }
}

TEST(Play, PartnerExemptionOnlyWhenVoidInAPlainSuit) {
    // West leads hearts, North's ace of hearts wins; South is void in hearts.
    const CardMask south = mask({C(S, R7), C(D, RA), C(CL, RJ)});
    // South plays last and its partner North holds the trick. Without the exemption the club jack,
    // South's one trump, would be the only legal card.
    GameState g = playing({0, 0, south, 0}, CL, 3, {C(H, R7), C(H, RA), C(H, R8)});
    EXPECT_EQ(g.current_player, 2);
    EXPECT_EQ(legal_moves(g), south); // partner wins: anything goes
    // Trump led, West's (partner's) ace wins: East must still overtrump.
    const CardMask east = mask({C(CL, RJ), C(CL, RQ), C(H, RA)});
    // In trumps the jack beats the ace but the queen does not, so the queen is not legal while the
    // jack is in hand.
    GameState t = playing({0, east, 0, 0}, CL, 2, {C(CL, R8), C(CL, RA), C(CL, R7)});
    EXPECT_EQ(t.current_player, 1);
    EXPECT_EQ(legal_moves(t), mask({C(CL, RJ)}));
}

TEST(Play, TrumpingOvertrumpingAndDiscarding) {
    // Spades led by West, North trumped with the jack: East void with lower trumps.
    const CardMask east = mask({C(H, R7), C(H, R9), C(D, RA)});
    GameState g = playing({0, east, 0, 0}, H, 3, {C(S, RA), C(H, RJ)});
    EXPECT_EQ(legal_moves(g), east); // cannot overtrump: need not under-trump
    // With one card on the table a void seat holding trumps must trump.
    GameState one = playing({0, east, 0, 0}, H, 0, {C(S, R7)});
    EXPECT_EQ(legal_moves(one), mask({C(H, R7), C(H, R9)}));
    // Trump led, holding only lower trumps: all trumps, nothing else.
    GameState low = playing({0, east | mask({C(S, R8)}), 0, 0}, H, 0, {C(H, RJ)});
    EXPECT_EQ(legal_moves(low), mask({C(H, R7), C(H, R9)}));
    // Following a plain suit: any card of it, no duty to beat.
    GameState follow = playing({0, mask({C(S, R7), C(S, RA), C(H, RJ)}), 0, 0}, H, 0, {C(S, R10)});
    EXPECT_EQ(legal_moves(follow), mask({C(S, R7), C(S, RA)}));
    EXPECT_EQ(follow.voids[1], 0);
    GameState fresh = playing({east, 0, 0, 0}, H, 0, {});
    EXPECT_EQ(legal_moves(fresh), east);
}

TEST(Play, VoidEvidenceAndTrickResolution) {
    const CardMask n = mask({C(S, RA)}), e = mask({C(H, R7)}), s = mask({C(S, R7)}),
                   w = mask({C(D, R10)});
    GameState g = playing({n, e, s, w}, D, 0, {});
    g.step(C(S, RA));
    g.step(C(H, R7));
    // Only the suit led is marked. East did not trump either, yet the bit for diamonds stays
    // clear.
    EXPECT_EQ(g.voids[1], 1u << S);
    g.step(C(S, R7));
    g.step(C(D, R10)); // West trumps with the ten of diamonds
    EXPECT_EQ(g.tricks_won[1], 1);
    EXPECT_EQ(g.points[1], 11 + 0 + 0 + 10);
    EXPECT_EQ(g.trick_leader, 3);
    EXPECT_EQ(g.current_player, 3);
    // This is the first trick of eight, so the table is cleared for the next one. After the eighth
    // the count stays at 4, as the random deals below check.
    EXPECT_EQ(g.trick_count, 0);
    EXPECT_EQ(g.history[0], (std::array<Card, 4>{C(S, RA), C(H, R7), C(S, R7), C(D, R10)}));
    EXPECT_EQ(g.current_trick[0], NO_CARD);
}

TEST(Play, TrickWinner) {
    const std::array<Card, 4> hearts = {C(H, R9), C(H, RA), C(S, RA), C(H, R10)};
    // The ace of spades is neither trump nor of the suit led, so it cannot win, and the ace of
    // hearts in slot 1 does.
    EXPECT_EQ(trick_winner(hearts, 0, D), 1);
    auto trumped = hearts;
    trumped[2] = C(D, R7);
    EXPECT_EQ(trick_winner(trumped, 0, D), 2);
    const std::array<Card, 4> trumps = {C(D, RA), C(D, R9), C(D, RJ), C(D, R10)};
    // The result is the slot of the winning card, not shifted by the second argument: with 3
    // there, the jack in slot 2 still gives 2.
    EXPECT_EQ(trick_winner(trumps, 3, D), 2);
    EXPECT_EQ(trick_winner(hearts, 3, S), 2); // the ace of spades is trump
}

TEST(Play, BeloteNeedsOneSeatWithBothCards) {
    const CardMask north = mask({C(CL, RK), C(CL, RQ), C(S, R7)});
    GameState g = playing({north, mask({C(H, R7)}), mask({C(H, R8)}), mask({C(H, R9)})}, CL, 0, {});
    g.step(C(CL, RK));
    // A seat that plays one of the pair while holding the other sets the count to 1. From then on
    // the place of the queen is public: North must hold it, so East cannot.
    EXPECT_EQ(g.belote[0], 1);
    EXPECT_EQ(g.belote_seat[0], 0);
    const BeloteInference inf = belote_inference(g);
    EXPECT_EQ(inf.must_hold[0], bit(C(CL, RQ)));
    EXPECT_EQ(inf.cannot_hold[1], bit(C(CL, RQ)));
    EXPECT_EQ(inf.cannot_hold[0], 0u);
    for (Card c : {C(H, R7), C(H, R8), C(H, R9)}) g.step(c);
    EXPECT_EQ(g.current_player, 0);
    g.step(C(CL, RQ));
    EXPECT_EQ(g.belote[0], 2);

    // Partner plays the other card: stays at 1.
    GameState p = playing({mask({C(CL, RK), C(CL, RQ)}), mask({C(H, R7)}), mask({C(CL, R7)}),
                           mask({C(H, R9)})},
                          CL, 0, {C(CL, RK)});
    EXPECT_EQ(p.belote[0], 1);
    // The queen is moved from North to South by hand, to show that the count reaches 2 only when
    // the seat that played the first card plays the second as well.
    GameState q = p;
    q.hands[0] &= ~bit(C(CL, RQ));
    q.hands[2] |= bit(C(CL, RQ));
    q.step(C(H, R7));
    q.step(C(CL, RQ));
    EXPECT_EQ(q.belote[0], 1);
}

TEST(Play, BeloteInferenceFromASeatWithoutBelote) {
    // East plays the king of trumps without holding the queen: no belote for EW.
    GameState g = playing({mask({C(S, R7)}), mask({C(S, RK), C(H, R7)}), 0, 0}, S, 0, {C(S, R7)});
    g.step(C(S, RK));
    EXPECT_EQ(g.belote[1], 0);
    // Holding the queen would have set the count to 1 when the king fell, so a count of 0 proves
    // that East lacks it. Nothing tells which other seat has it, so must_hold stays empty.
    const BeloteInference inf = belote_inference(g);
    EXPECT_EQ(inf.cannot_hold[1], bit(C(S, RQ)));
    EXPECT_EQ(inf.must_hold, (std::array<CardMask, 4>{}));
    GameState bidding = GameState::from_hands(0, {});
    EXPECT_EQ(belote_inference(bidding).cannot_hold, (std::array<CardMask, 4>{}));
}

TEST(Scoring, Table) {
    struct Case {
        Contract ct;
        std::int16_t ns, ew, bns, bew;
        bool capot;
        Score expect;
    };
    // The value counts tens, and 25 is a capot. A plain contract that is made gives each side its
    // points and belote, and the declarers the value: 90 + 20 + 100 = 210. If it fails, the
    // defenders get 162 + 100 = 262. Once coinched, the winner takes everything, with the value
    // doubled, or tripled after a surcoinche: 162 + 160 = 322 and 162 + 240 = 402. The losers'
    // belote goes along too: 162 + 750 + 20 = 932. With all tricks won, 252 replaces 162.
    const Case cases[] = {
        {{1, 10, 0, 0}, 120, 42, 0, 0, false, {220, 42}},
        {{1, 10, 0, 0}, 90, 72, 20, 0, false, {210, 72}},
        {{1, 10, 0, 0}, 80, 82, 0, 0, false, {0, 262}},
        {{1, 8, 0, 1}, 100, 62, 0, 0, false, {322, 0}},
        {{1, 8, 0, 1}, 252, 0, 0, 0, true, {412, 0}},
        {{1, 8, 0, 1}, 60, 102, 0, 0, false, {0, 322}},
        {{1, 8, 0, 2}, 60, 102, 0, 0, false, {0, 402}},
        {{1, 25, 1, 0}, 0, 252, 0, 0, true, {0, 502}},
        {{1, 25, 1, 2}, 10, 152, 0, 20, false, {932, 0}},
        {{1, 25, 1, 1}, 0, 252, 20, 0, true, {0, 772}},
        {{1, 8, 1, 0}, 100, 62, 20, 20, false, {120, 162}}, // 62 + 20 >= 80: made
        // Exactly the contract's points, the declarers' own belote counted: made.
        {{1, 10, 0, 0}, 100, 62, 0, 0, false, {200, 62}},
        {{1, 10, 0, 0}, 80, 82, 20, 0, false, {200, 82}},
        {{1, 8, 1, 0}, 102, 60, 0, 20, false, {102, 160}},
        {{1, 8, 0, 1}, 60, 102, 20, 0, false, {342, 0}},
        {{1, 10, 0, 0}, 80, 82, 0, 20, false, {0, 282}}, // the other side's belote does not help
    };
    for (const Case& c : cases) {
        const Score got = deal_score(c.ct, {c.ns, c.ew}, {c.bns, c.bew}, c.capot);
        EXPECT_EQ(got, c.expect) << c.ns << " " << int(c.ct.value);
    }
}

TEST(Scoring, FinalDealScore) {
    GameState g = GameState::from_hands(0, {});
    for (int i = 0; i < 4; ++i) g.step(PASS);
    EXPECT_EQ(final_deal_score(g), (Score{0, 0}));
    g.phase = Phase::Done;
    g.contract = {0, 8, 0, 0};
    g.points = {100, 62};
    g.tricks_won = {5, 3};
    g.belote = {1, 0}; // rebelote not played: no belote
    EXPECT_EQ(final_deal_score(g), (Score{180, 62}));
    g.belote = {2, 0};
    EXPECT_EQ(final_deal_score(g), (Score{200, 62}));
    // Before the deal is done the score is zero for both sides, whatever points the state already
    // holds.
    g.phase = Phase::Playing;
    EXPECT_EQ(final_deal_score(g), (Score{0, 0}));
}

TEST(Scoring, StandingBeloteAndFinalPoints) {
    GameState g = GameState::from_hands(0, {});
    g.contract = {D, 8, 0, 0};
    std::array<CardMask, 4> played{};
    g.hands[1] = bit(C(D, RQ));
    played[1] = bit(C(D, RK)); // East: one in hand, one played
    EXPECT_EQ(standing_belote(g, played), (Points{0, 20}));
    played[1] = 0;
    g.hands[3] = bit(C(D, RK)); // split between partners
    EXPECT_EQ(standing_belote(g, played), (Points{0, 0}));
    g.hands[3] = 0;
    // The queen of hearts is not a trump, and East's single queen of diamonds is still in place;
    // neither adds anything to South's pair.
    g.hands[2] = bit(C(D, RK)) | bit(C(D, RQ)) | bit(C(H, RQ));
    EXPECT_EQ(standing_belote(g, played), (Points{20, 0}));

    // The rest of 162, or of 252 on a capot line either way.
    EXPECT_EQ(final_points(g, 100), (Points{100, 62}));
    EXPECT_EQ(final_points(g, 252), (Points{252, 0}));
    EXPECT_EQ(final_points(g, 0), (Points{0, 252}));
    // Only 252 and 0 can stand for a capot. Any other total is taken from 162 without clamping, so
    // 200 leaves -38.
    EXPECT_EQ(final_points(g, 200), (Points{200, -38}));
    g.tricks_won = {1, 2}; // North-South won a trick worth nothing
    EXPECT_EQ(final_points(g, 0), (Points{0, 162}));
}

TEST(Scoring, DealScoreStep) {
    const std::array<CardMask, 4> none{};
    GameState g = GameState::from_hands(0, {});
    EXPECT_EQ(deal_score_step(g, none), 0);
    g.contract = {1, 10, 0, 0};
    // The step is the swing between just making the contract and failing it. Made with 100 points
    // it is 200 to 62, a lead of 138; failed it is 0 to 262; together 400. Coinched at 80 it is
    // 322 either way, so 644. For a capot it is 502 made and 412 failed, so 914.
    EXPECT_EQ(deal_score_step(g, none), 400);
    g.contract = {1, 8, 0, 1};
    EXPECT_EQ(deal_score_step(g, none), 644);
    g.contract = {1, 25, 0, 0};
    EXPECT_EQ(deal_score_step(g, none), 914);
    g.tricks_won = {3, 1};
    EXPECT_EQ(deal_score_step(g, none), 914);
    g.contract = {1, 25, 1, 0};
    // North-South already has tricks, so East-West can no longer make its capot and no jump is
    // left. With {0, 2} the capot is open again.
    EXPECT_EQ(deal_score_step(g, none), 0);
    g.tricks_won = {0, 2};
    EXPECT_EQ(deal_score_step(g, none), 914);
    // Belote held by one seat counts before it is played: 2 * (162 + 160 + 20).
    g.contract = {1, 8, 0, 1};
    g.hands[3] = bit(C(H, RQ));
    std::array<CardMask, 4> played{};
    played[3] = bit(C(H, RK));
    EXPECT_EQ(deal_score_step(g, played), 684);
}

TEST(DealContext, RecordsEveryActionOfADeal) {
    // Seeded deals played out, every action recorded from the position
    // before it: the record is the auction and the play the state shows.
    Rng rng = Rng::from_seed(99);
    // One context serves all the deals, so start_deal must clear the record of the previous deal
    // and leave the match scores alone.
    DealContext ctx;
    ctx.match_scores = {120, -40};
    for (int deal = 0; deal < 20; ++deal) {
        GameState g = GameState::random_deal(static_cast<Seat>(deal & 3), rng);
        const auto dealt = g.hands;
        ctx.start_deal(g);
        EXPECT_EQ(ctx.dealer, deal & 3);
        std::vector<Seat> bidders;
        while (g.phase != Phase::Done) {
            // A bid by the first speaker and three passes, or four passes.
            std::uint8_t a = PASS;
            if (g.phase == Phase::Bidding) {
                // Every fifth deal is passed out. In the others the opening bid is 1 + deal, at
                // most 20, which is always a legal opening.
                if (deal % 5 != 0 && bidders.empty()) a = static_cast<std::uint8_t>(1 + deal);
                bidders.push_back(g.current_player);
            } else {
                a = testutil::random_action(legal_moves(g), rng);
            }
            // The seat is read from the position, so recording must come before the step;
            // afterwards the action would be credited to the wrong seat.
            ctx.record(g, a);
            g.step(a);
        }
        ctx.record(g, 0); // a finished deal records nothing
        ASSERT_EQ(ctx.bid_history.size(), bidders.size());
        for (std::size_t i = 0; i < bidders.size(); ++i) EXPECT_EQ(ctx.bid_history[i].first, bidders[i]);
        if (g.contract.value == 0) {
            EXPECT_TRUE(ctx.play_order.empty());
            EXPECT_EQ(ctx.played_by, (std::array<CardMask, 4>{}));
            continue;
        }
        EXPECT_EQ(ctx.played_by, dealt);
        ASSERT_EQ(ctx.play_order.size(), 32u);
        for (int t = 0; t < 8; ++t) {
            // The four cards are compared as a set, so the order inside a history row does not
            // matter here.
            CardMask trick = 0, recorded = 0;
            for (int k = 0; k < 4; ++k) {
                trick |= bit(g.history[t][k]);
                recorded |= bit(ctx.play_order[4 * t + k]);
            }
            EXPECT_EQ(recorded, trick) << t;
        }
    }
    EXPECT_EQ(ctx.match_scores, (std::array<std::int32_t, 2>{120, -40}));
    GameState bad = GameState::from_hands(0, {});
    bad.phase = Phase::Playing;
    // Seats end at 3 and cards at 31; one past either end must be refused.
    bad.current_player = 4;
    EXPECT_THROW(ctx.record(bad, 3), duvrel::Fatal);
    bad.current_player = 0;
    EXPECT_THROW(ctx.record(bad, 32), duvrel::Fatal);
}

// Random legal play of many seeded deals keeps the state's invariants.
TEST(Play, RandomDealsKeepInvariants) {
    Rng rng = Rng::from_seed(2024);
    int contracts = 0;
    for (int deal = 0; deal < 3000; ++deal) {
        GameState g = GameState::random_deal(static_cast<Seat>(deal & 3), rng);
        while (g.phase != Phase::Done) {
            const std::uint64_t legal = legal_actions(g);
            ASSERT_NE(legal, 0u);
            // Bias the auction towards passing so that most deals are played.
            std::uint64_t pick = legal;
            // In three turns out of four only the pass bit is kept, so roughly a third of the
            // deals are passed out and the rest get a contract.
            if (g.phase == Phase::Bidding && duvrel::platform::below(rng, 4) != 0) pick = 1;
            int k = static_cast<int>(duvrel::platform::below(rng, std::popcount(pick)));
            // Clearing the lowest set bit k times leaves the chosen action as the lowest one. For
            // pick 0b10110 and k = 1, m becomes 0b10100 and the action is 2.
            std::uint64_t m = pick;
            while (k--) m &= m - 1;
            const auto a = static_cast<std::uint8_t>(std::countr_zero(m));
            const Seat mover = g.current_player;
            if (g.phase == Phase::Playing) {
                ASSERT_TRUE(g.hands[mover] >> a & 1);
            }
            g.step(a);
            // The played cards and the four hands must split the pack: no card in two places and
            // none lost.
            CardMask all = g.played;
            for (CardMask h : g.hands) {
                ASSERT_EQ(all & h, 0u);
                all |= h;
            }
            ASSERT_EQ(all, ALL_CARDS);
            ASSERT_EQ(unplayable_field(g), nullptr);
            const int done = g.completed_tricks();
            for (int t = 0; t < 8; ++t)
                ASSERT_EQ(g.history[t][0] == NO_CARD, t >= done);
            if (g.phase == Phase::Playing) {
                ASSERT_EQ(g.current_player, (g.trick_leader + g.trick_count) & 3);
                // The cards are worth 152 in all. The last trick adds 10, or 100 when one side
                // took all eight, hence 162 or 252 at the end.
                ASSERT_LE(g.points[0] + g.points[1], 152);
            }
        }
        if (g.contract.value != 0) {
            ++contracts;
            ASSERT_EQ(g.completed_tricks(), 8);
            const int total = g.points[0] + g.points[1];
            ASSERT_TRUE(total == 162 || total == 252) << total;
            ASSERT_EQ(total == 252, g.tricks_won[0] == 8 || g.tricks_won[1] == 8);
            ASSERT_EQ(g.trick_count, 4);
        }
    }
    // Guards against a run in which nearly all deals are passed out and the checks on finished
    // play prove nothing.
    EXPECT_GT(contracts, 1000);
}
