// The DMC player (the network's values and choice in both layouts, NaN
// networks, the full-size files) and the double-dummy oracle player (its
// candidates, every tie-break rule, the xorshift tie state); both refuse a
// finished deal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "agent/dmc.hpp"
#include "agent/models.hpp"
#include "agent/oracle_dd.hpp"
#include "dd/solver.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "nn_reference.hpp"
#include "test_util.hpp"

using namespace duvrel::agent;
using namespace duvrel::engine;
using duvrel::search::AgentError;
using duvrel::search::Decision;
using testutil::card_names::C;

namespace {

// A seeded deal after its one-bid auction and `cards` random cards.
testutil::Deal play_deal(std::uint64_t seed, int cards) {
    // One generator serves the deal, the bid and the cards in turn, so seed and card count fix the
    // position completely. Adding or moving a draw would change the positions all the tests here
    // run on.
    duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(seed);
    testutil::Deal d(GameState::random_deal(static_cast<Seat>(seed & 3), rng));
    // below gives 0 to 35, so the bid code is 1 to 36 and never a pass. The three passes that
    // follow then close the auction on a contract.
    d.act(static_cast<std::uint8_t>(1 + duvrel::platform::below(rng, 36)));
    for (int i = 0; i < 3; ++i) d.act(PASS);
    for (int i = 0; i < cards; ++i) d.act(testutil::random_action(legal_moves(d.g), rng));
    return d;
}

// The float count is computed from the same three values that form the architecture, so the buffer
// and its description agree.
SharedDmcWeights weights(std::uint32_t d, std::uint32_t h, bool dueling, std::uint64_t seed) {
    return {nnref::random_floats(nnref::dmc_count(d, h, dueling), seed, 0.25f), {d, h, dueling}};
}

// The ASSERT leaves only this helper when a decision comes back, which keeps error() from being
// read on a success; the calling test goes on.
void expect_no_card(const AgentResult<Decision>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentError::Kind::Unsupported);
    EXPECT_EQ(r.error().message, "no legal action: the deal is over");
}

// Every legal card of the deal's position with the reference network's value,
// in the visiting order of the observation's layout, and the first strictly
// greatest.
Decision reference_decision(const SharedDmcWeights& w, bool residual, const testutil::Deal& deal) {
    // The input width alone selects the layout: 411 means canonical, any other width means the
    // plain encoding.
    const bool canonical = w.arch.obs_dim == 411;
    // The buffer holds at least 415 floats even when the network reads fewer, as with 372 inputs.
    // For a wider network it grows to the input width, and whatever the encoder leaves unwritten
    // stays zero.
    std::vector<float> obs(std::max<std::size_t>(415, w.arch.obs_dim), 0.0f);
    duvrel::suit_perm::SuitPerm perm;
    // The permutation must be kept: the network's outputs are then indexed by canonical card, and
    // only this permutation leads back to the real ones.
    if (canonical) perm = duvrel::dmc::encode_dmc_obs_canonical(obs, deal.g, deal.ctx);
    else duvrel::dmc::encode_dmc_obs(obs, deal.g, deal.ctx);
    const auto q = nnref::dmc_forward(w.floats, w.arch.obs_dim, w.arch.hidden, w.arch.dueling,
                                      residual, obs.data());
    const CardMask legal = legal_moves(deal.g);
    // The legal mask is translated rather than the outputs, so the loop runs in canonical order.
    // That order decides both the candidate list and which of two equal values comes first.
    const CardMask visit = canonical ? duvrel::suit_perm::canonical_cards(perm, legal) : legal;
    Decision d;
    float best = -std::numeric_limits<float>::infinity();
    // This choice stands if no value beats minus infinity, as when all are NaN. It is the lowest
    // real card, which need not be the first one visited.
    d.action = lowest_card(legal);
    for (const Card c : cards(visit)) {
        const Card real = canonical ? duvrel::suit_perm::real_card(perm, c) : c;
        d.candidates.emplace_back(real, q[c]);
        // The strict comparison keeps the earlier card on equal values, and is false for NaN, so a
        // NaN can be listed as a candidate but never chosen.
        if (q[c] > best) {
            best = q[c];
            d.action = real;
        }
    }
    return d;
}

} // namespace

TEST(DmcPlayer, DecidesAsTheNetworkInBothLayouts) {
    struct Case {
        std::uint32_t obs_dim, hidden;
        bool dueling, residual;
    };
    // Widths 372 and 444 lie below and above the 415 floats of the plain layout, so the player
    // must cope with networks both narrower and wider than it.
    for (const Case c : {Case{415, 16, false, false}, Case{415, 8, true, true},
                         Case{411, 16, false, true}, Case{411, 8, true, false},
                         Case{372, 8, false, false}, Case{444, 8, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.obs_dim << "/" << c.hidden << "/" << c.dueling);
        const SharedDmcWeights w = weights(c.obs_dim, c.hidden, c.dueling, c.obs_dim + c.hidden);
        DmcPlayer player(w, c.residual);
        EXPECT_EQ(player.canonical(), c.obs_dim == 411);
        for (std::uint64_t seed = 0; seed < 12; ++seed) {
            // The twelve seeds give 0, 5, 10, 15, 20, 25, 30, 4, 9, 14, 19 and 24 cards. The count
            // stays below 32, so there is always a card left to choose.
            const testutil::Deal deal = play_deal(seed, static_cast<int>(seed * 5 % 31));
            const auto got = player.act(deal.g, deal.ctx);
            ASSERT_TRUE(got);
            const Decision want = reference_decision(w, c.residual, deal);
            EXPECT_STREQ(got->source, "dmc");
            EXPECT_EQ(got->action, want.action);
            ASSERT_EQ(got->candidates.size(), want.candidates.size());
            for (std::size_t i = 0; i < want.candidates.size(); ++i) {
                EXPECT_EQ(got->candidates[i].first, want.candidates[i].first);
                // Comparing bit patterns demands the exact same float, with no tolerance, so the
                // player has to do its arithmetic in the same way as the reference.
                EXPECT_EQ(nnref::bits(got->candidates[i].second), nnref::bits(want.candidates[i].second));
            }
            // The network player runs no search, so the world counts, determinizations and time
            // must keep their empty values.
            EXPECT_EQ(got->worlds, duvrel::search::WorldCounts{});
            EXPECT_EQ(got->determinizations, 0u);
            EXPECT_EQ(got->elapsed_ms, 0.0);
        }
    }
}

TEST(DmcPlayer, WithoutLegalValuesPlaysTheLowestLegalCard) {
    for (const std::uint32_t d : {415u, 411u}) {
        SharedDmcWeights w = weights(d, 4, false, 9);
        // Overwriting the last 32 floats makes every card's value NaN, as the loop over the
        // candidates confirms. No comparison then succeeds and only the fallback choice is left.
        std::fill(w.floats.end() - 32, w.floats.end(), std::numeric_limits<float>::quiet_NaN());
        DmcPlayer player(w, false);
        bool canonical_order_differs = false;
        for (std::uint64_t seed = 0; seed < 40; ++seed) {
            const testutil::Deal deal = play_deal(seed, static_cast<int>(seed % 29));
            const auto got = player.act(deal.g, deal.ctx);
            ASSERT_TRUE(got);
            const CardMask legal = legal_moves(deal.g);
            EXPECT_EQ(got->action, lowest_card(legal));
            ASSERT_FALSE(got->candidates.empty());
            // The flag gathers over all seeds, since in a single deal the first card visited may
            // happen to be the lowest legal one.
            canonical_order_differs |= got->candidates.front().first != lowest_card(legal);
            for (const auto& [card, q] : got->candidates) EXPECT_TRUE(std::isnan(q));
        }
        // The canonical network visits other cards first in some of these deals.
        if (d == 411) {
            EXPECT_TRUE(canonical_order_differs);
        }
    }
}

TEST(DmcPlayer, FullSizeFilesThroughTheCache) {
    for (const bool dueling : {false, true}) {
        // The dueling network has 1025 more floats: one weight for each of the 1024 hidden units
        // and one bias.
        const std::size_t n = dueling ? 2565153 : 2564128;
        ASSERT_EQ(nnref::dmc_count(415, 1024, dueling), n);
        const auto floats = nnref::random_floats(n, 21 + dueling, 0.03f);
        const std::string path = nnref::write_floats(dueling ? "dmc1024d.bin" : "dmc1024.bin", floats);
        const auto shared = load_dmc_weights_cached(path);
        // The file goes before the assertion, so a failed load leaves nothing behind. From here on
        // the weights live only in memory.
        std::remove(path.c_str());
        ASSERT_TRUE(shared) << shared.error().message;
        // The loader was given nothing but the path, so it has to find the width, hidden size and
        // dueling flag by itself.
        EXPECT_EQ((*shared)->arch, (duvrel::dmc::DmcArchitecture{415, 1024, dueling}));
        DmcPlayer player(**shared, false);
        const testutil::Deal deal = play_deal(5, 9);
        const auto got = player.act(deal.g, deal.ctx);
        ASSERT_TRUE(got);
        const Decision want = reference_decision(**shared, false, deal);
        EXPECT_EQ(got->action, want.action);
        ASSERT_EQ(got->candidates.size(), want.candidates.size());
        for (std::size_t i = 0; i < want.candidates.size(); ++i)
            EXPECT_EQ(nnref::bits(got->candidates[i].second), nnref::bits(want.candidates[i].second));
    }
}

TEST(Players, RefusePositionsWithoutACardToChoose) {
    // All 32 cards are played, which takes the deal to its Done phase.
    testutil::Deal deal = play_deal(3, 32);
    ASSERT_EQ(deal.g.phase, Phase::Done);
    DmcPlayer dmc(weights(415, 4, false, 1), false);
    OracleDdPlayer oracle(OracleTiebreak::Order);
    // Both players are called through their common interface and must give the same messages for
    // the same bad state.
    for (duvrel::search::PlayMethod* p : std::initializer_list<duvrel::search::PlayMethod*>{&dmc, &oracle}) {
        expect_no_card(p->act(deal.g, deal.ctx));
        // The auction, and states the engine cannot play.
        duvrel::platform::Rng rng = duvrel::platform::Rng::from_seed(1);
        const GameState dealt = GameState::random_deal(0, rng);
        const auto auction = p->act(dealt, deal.ctx);
        ASSERT_FALSE(auction);
        EXPECT_EQ(auction.error().message, "no card to play during the auction");
        testutil::Deal playing = play_deal(4, 3);
        GameState bad = playing.g;
        bad.current_player = 7;
        const auto broken = p->act(bad, playing.ctx);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().kind, AgentError::Kind::Unsupported);
        EXPECT_EQ(broken.error().message, "no card to play in a state with a bad current_player");
        // Each broken state starts from a fresh copy, so it has one defect only. Without this
        // copy, current_player would still be 7 and the next line would index outside the four
        // hands.
        bad = playing.g;
        // x & -x isolates the lowest set bit, for example 1100 gives 0100. That card of the mover
        // is added to the next seat, with & 3 wrapping seat 3 to 0. After three cards the mover
        // still holds eight, so there is a bit to copy.
        bad.hands[(bad.current_player + 1) & 3] |= bad.hands[bad.current_player] & -bad.hands[bad.current_player];
        EXPECT_EQ(p->act(bad, playing.ctx).error().message,
                  "no card to play in a state where a card is in two hands");
        bad = playing.g;
        bad.hands[bad.current_player] = 0;
        EXPECT_EQ(p->act(bad, playing.ctx).error().message,
                  "no legal action: the seat to play holds no card");
    }
    // The table appears with the first solve, so its absence shows that every refusal above came
    // before any solving.
    EXPECT_FALSE(oracle.has_table());
}

TEST(OracleTiebreak, Words) {
    EXPECT_EQ(oracle_tiebreak(""), OracleTiebreak::Order);
    EXPECT_EQ(oracle_tiebreak("order"), OracleTiebreak::Order);
    EXPECT_EQ(oracle_tiebreak("lowest"), OracleTiebreak::Lowest);
    EXPECT_EQ(oracle_tiebreak("highest"), OracleTiebreak::Highest);
    EXPECT_EQ(oracle_tiebreak("cheapest"), OracleTiebreak::Cheapest);
    EXPECT_EQ(oracle_tiebreak("dearest"), OracleTiebreak::Dearest);
    EXPECT_EQ(oracle_tiebreak("random"), OracleTiebreak::Random);
    EXPECT_EQ(oracle_tiebreak("random_cheap"), OracleTiebreak::RandomCheap);
    // Matching is exact: a capital letter or a hyphen in place of the underscore gives no rule at
    // all.
    EXPECT_EQ(oracle_tiebreak("Lowest"), std::nullopt);
    EXPECT_EQ(oracle_tiebreak("random-cheap"), std::nullopt);
}

TEST(OracleDdPlayer, TrumpJackAndSevenTie) {
    using namespace testutil::card_names;
    // North holds every trump (spades) and leads six of them; with the jack
    // and the seven left, either card takes both last tricks.
    const CardMask spades = 0xFF;
    // Cards 0 to 7 are the spades. The loop below hands out cards 8 to 31 in order, so each other
    // seat gets one whole side suit and can never ruff.
    std::array<CardMask, 4> hands{spades, 0, 0, 0};
    Card next = 8;
    for (Seat s = 1; s < 4; ++s)
        for (int k = 0; k < 8; ++k) hands[s] |= bit(next++);
    // With seat 3 dealing, North speaks first and also leads first.
    testutil::Deal deal(GameState::from_hands(3, hands));
    deal.act(1); // 80 spades by North
    for (int i = 0; i < 3; ++i) deal.act(PASS);
    // Nobody else holds a trump, so each of these leads wins its trick and North stays on lead for
    // the next one.
    for (const Card lead : {C(S, R9), C(S, RA), C(S, R10), C(S, RK), C(S, RQ), C(S, R8)}) {
        deal.act(lead);
        for (int i = 0; i < 3; ++i) deal.act(lowest_card(legal_moves(deal.g)));
    }
    ASSERT_EQ(deal.g.current_player, 0);
    ASSERT_EQ(deal.g.hands[0], testutil::mask({C(S, RJ), C(S, R7)}));

    struct Case {
        OracleTiebreak rule;
        Card want;
    };
    // The seven has both the lower index and the fewer points, so the rules split cleanly between
    // the two cards. RandomCheap has only the seven to draw from, which makes its result certain.
    for (const Case c : {Case{OracleTiebreak::Cheapest, C(S, R7)}, Case{OracleTiebreak::Dearest, C(S, RJ)},
                         Case{OracleTiebreak::Lowest, C(S, R7)}, Case{OracleTiebreak::Highest, C(S, RJ)},
                         Case{OracleTiebreak::RandomCheap, C(S, R7)}}) {
        OracleDdPlayer p(c.rule);
        const auto d = p.act(deal.g, deal.ctx);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->candidates.size(), 2u);
        // The equal scores are what make this a test of the rules; otherwise the better card would
        // win whatever the rule.
        EXPECT_EQ(d->candidates[0].second, d->candidates[1].second);
        EXPECT_EQ(d->action, c.want);
        EXPECT_STREQ(d->source, "oracle");
        EXPECT_TRUE(p.has_table());
    }
}

TEST(OracleDdPlayer, TieBreaksAmongTheBestCardsOfTheMoversSide) {
    using duvrel::search::solve_root_moves;
    // Each player lives through all forty positions, because the random rules carry their tie
    // state from one decision to the next.
    OracleDdPlayer order(OracleTiebreak::Order), lowest(OracleTiebreak::Lowest),
        highest(OracleTiebreak::Highest), cheapest(OracleTiebreak::Cheapest),
        dearest(OracleTiebreak::Dearest), random(OracleTiebreak::Random),
        random_cheap(OracleTiebreak::RandomCheap);
    // The two random players advance separately, so each has its own mirrored state.
    std::uint64_t tie = OracleDdPlayer::TIE_STATE_START, tie_cheap = tie;
    // The state is stepped in place and the new value returned, so a draw uses the state after the
    // step, not before it.
    const auto xorshift = [](std::uint64_t& x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    int ties = 0;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        // Between 12 and 24 cards are played, so the mover always has a card and the solver has at
        // most 20 cards left.
        const testutil::Deal deal = play_deal(100 + seed, 12 + static_cast<int>(seed % 13));
        const auto rm = solve_root_moves(deal.g);
        // Scores are seen from the North-South side: seats 0 and 2 want the highest, seats 1 and 3
        // the lowest.
        const bool ns = (deal.g.current_player & 1) == 0;
        std::int16_t best = rm.moves[0].score;
        for (unsigned i = 0; i < rm.count; ++i)
            best = ns ? std::max(best, rm.moves[i].score) : std::min(best, rm.moves[i].score);
        std::vector<Card> tied;
        for (unsigned i = 0; i < rm.count; ++i)
            if (rm.moves[i].score == best) tied.push_back(rm.moves[i].card);
        ties += tied.size() > 1;
        const auto pts = [&](Card c) { return card_points(c, deal.g.contract.trump); };
        const auto pick = [&](OracleDdPlayer& p) {
            const auto d = p.act(deal.g, deal.ctx);
            // An ASSERT cannot be used in a lambda that returns a value, so the loop and the
            // return test d themselves. The 255 returned on failure is no card and makes the
            // caller's comparison fail.
            EXPECT_TRUE(d);
            EXPECT_EQ(d->candidates.size(), rm.count);
            for (unsigned i = 0; d && i < rm.count && i < d->candidates.size(); ++i) {
                EXPECT_EQ(d->candidates[i].first, rm.moves[i].card);
                EXPECT_EQ(d->candidates[i].second, static_cast<float>(rm.moves[i].score));
            }
            return d ? d->action : Card{255};
        };
        // Order adds no rule of its own and keeps the card the solver names as best.
        EXPECT_EQ(pick(order), rm.best);
        EXPECT_EQ(pick(lowest), *std::min_element(tied.begin(), tied.end()));
        EXPECT_EQ(pick(highest), *std::max_element(tied.begin(), tied.end()));
        // Cards with equal points go to the lower index in both directions, so dearest does not
        // simply mirror cheapest.
        const auto by_points = [&](bool fewest) {
            Card best_card = tied[0];
            for (const Card c : tied)
                if ((fewest ? pts(c) < pts(best_card) : pts(c) > pts(best_card)) ||
                    (pts(c) == pts(best_card) && c < best_card))
                    best_card = c;
            return best_card;
        };
        EXPECT_EQ(pick(cheapest), by_points(true));
        EXPECT_EQ(pick(dearest), by_points(false));
        // The state steps once per decision even when a single card is best: the remainder by 1 is
        // then 0, but the next draw has moved on.
        EXPECT_EQ(pick(random), tied[xorshift(tie) % tied.size()]);
        std::vector<Card> cheap;
        for (const Card c : tied)
            if (pts(c) == pts(by_points(true))) cheap.push_back(c);
        EXPECT_EQ(pick(random_cheap), cheap[xorshift(tie_cheap) % cheap.size()]);
        // Comparing the state as well catches a missing or extra step that the remainder could
        // hide.
        EXPECT_EQ(random.tie_state(), tie);
    }
    EXPECT_GT(ties, 5); // the positions hold ties to break
    EXPECT_EQ(order.tie_state(), OracleDdPlayer::TIE_STATE_START); // only the random rules advance it
}

TEST(OracleDdPlayer, TieStateStartsFromTheFixedValue) {
    OracleDdPlayer p(OracleTiebreak::Random);
    // The literal pins the start value itself, where the test above would follow any change of the
    // constant.
    EXPECT_EQ(p.tie_state(), 0x2545f4914f6cdd1dull);
    const testutil::Deal deal = play_deal(1, 4);
    ASSERT_TRUE(p.act(deal.g, deal.ctx));
    // One decision moves the state by exactly one xorshift step.
    EXPECT_EQ(p.tie_state(), 0x7f6c280beaa8e3e7ull);
}
