// The belief observation layouts on a deal worked out by hand, the leaders of
// completed tricks and the 380 layout's extra entries over random deals, and
// the encoders' caller errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "belief/belief_obs.hpp"
#include "bid/bid_obs.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "platform/fatal.hpp"
#include "test_util.hpp"

using namespace duvrel::engine;
using duvrel::Fatal;
using duvrel::platform::Rng;
using duvrel::engine::DealContext;
namespace belief = duvrel::belief;
namespace bid = duvrel::bid;
using testutil::Deal;
using testutil::mask;

namespace {

constexpr Seat N = 0, E = 1, S = 2, W = 3;

// Dealer North. North: 7S 8S 9S JS 7H 8H 9H JH; East: 10S AS QH KH 10H AH 7D
// 8D; South: QS KS and the diamonds from the 9 up; West: every club.
GameState fixed_deal() {
    return GameState::from_hands(N, {mask({0, 1, 2, 3, 8, 9, 10, 11}),
                                     mask({6, 7, 12, 13, 14, 15, 16, 17}),
                                     mask({4, 5, 18, 19, 20, 21, 22, 23}), 0xFF000000u});
}

// East bids 80 hearts, three passes. East leads AS (South QS, West 7C, North
// 7S) and 10S (KS, 8C, 8S), winning both; then QH (9D, 9C), North overtrumps
// with JH and leads 9S; East, void in spades, trumps with KH. South is to play.
Deal fixed_play() {
    Deal d(fixed_deal());
    for (const std::uint8_t a : {2, 0, 0, 0, 7, 4, 24, 0, 6, 5, 25, 1, 12, 18, 26, 11, 2, 13})
        d.act(a);
    return d;
}

// Every entry of `got` is the table's value, or 0 where the table has none.
void expect_layout(const std::vector<float>& got, std::size_t dim,
                   const std::map<std::size_t, float>& want) {
    ASSERT_GE(got.size(), dim);
    for (std::size_t i = 0; i < dim; ++i) {
        const auto it = want.find(i);
        EXPECT_EQ(got[i], it == want.end() ? 0.0f : it->second) << "entry " << i;
    }
}

// Adds `value` at base + c for every card c of the list.
void put(std::map<std::size_t, float>& m, std::size_t base, std::initializer_list<Card> cs,
         float value) {
    for (Card c : cs) m[base + c] = value;
}

std::vector<float> cannot_hold_pattern() {
    std::vector<float> v(96);
    for (int i = 0; i < 96; ++i) v[i] = static_cast<float>(i + 1) / 128.0f;
    return v;
}

TEST(BeliefObs, FixedDealPosition) {
    // The position the tables below are worked out from.
    const Deal d = fixed_play();
    const GameState& g = d.g;
    EXPECT_EQ(g.phase, Phase::Playing);
    EXPECT_EQ((std::array<std::uint8_t, 4>{g.contract.trump, g.contract.value, g.contract.team,
                                           g.contract.coinche}),
              (std::array<std::uint8_t, 4>{1, 8, 1, 0}));
    EXPECT_EQ(g.current_player, S);
    EXPECT_EQ(g.trick_leader, N);
    EXPECT_EQ(g.trick_count, 2);
    EXPECT_EQ(g.current_trick, (std::array<Card, 4>{2, 13, NO_CARD, NO_CARD}));
    EXPECT_EQ(g.hands[S], mask({19, 20, 21, 22, 23}));
    EXPECT_EQ(g.voids, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(g.points, (std::array<std::uint8_t, 2>{23, 28}));
    EXPECT_EQ(g.tricks_won, (std::array<std::uint8_t, 2>{1, 2}));
    EXPECT_EQ(d.ctx.played_by,
              (std::array<CardMask, 4>{mask({0, 1, 11, 2}), mask({7, 6, 12, 13}),
                                       mask({4, 5, 18}), mask({24, 25, 26})}));
    EXPECT_EQ(d.ctx.play_order.size(), 14u);
}

// South observes: left West (0.5), partner North (0.75), right East (1.0).
TEST(BeliefObs, Layout304) {
    const Deal d = fixed_play();
    std::map<std::size_t, float> want;
    put(want, 0, {19, 20, 21, 22, 23}, 1.0f);
    // Who played each card, table cards included.
    put(want, 32, {4, 5, 18}, 0.25f);
    put(want, 32, {24, 25, 26}, 0.5f);
    put(want, 32, {0, 1, 11, 2}, 0.75f);
    put(want, 32, {7, 6, 12, 13}, 1.0f);
    // Trick number: tricks 1..3, then the table (14 / 4 + 1 = 4).
    put(want, 64, {7, 4, 24, 0}, 0.125f);
    put(want, 64, {6, 5, 25, 1}, 0.25f);
    put(want, 64, {12, 18, 26, 11}, 0.375f);
    put(want, 64, {2, 13}, 0.5f);
    // Place in the trick.
    put(want, 96, {7, 6, 12, 2}, 0.25f);
    put(want, 96, {4, 5, 18, 13}, 0.5f);
    put(want, 96, {24, 25, 26}, 0.75f);
    put(want, 96, {0, 1, 11}, 1.0f);
    // Auction, offset (0 + 1 - 2) & 3 = 3: East's 80 hearts in slot 3, the
    // passes in slots 4, 5, 6.
    want[128 + 18] = 0.4f;
    want[128 + 19] = 0.32f;
    want[128 + 21] = 1.0f;
    want[128 + 24] = want[128 + 30] = want[128 + 36] = 0.2f;
    // Hearts, 80, declared by the other team.
    want[201] = 1.0f;
    want[204] = 0.32f;
    want[206] = 1.0f;
    const auto cannot = cannot_hold_pattern();
    for (int i = 0; i < 96; ++i) want[208 + i] = cannot[i];

    std::vector<float> obs(304, -1.0f);
    belief::encode_belief_obs_304(obs, d.g, d.ctx, S, cannot);
    expect_layout(obs, 304, want);

    // The 380 layout: the same 304 entries, then the extras.
    put(want, 304, {0, 7, 4, 24, 1, 6, 5, 25, 2, 13}, 0.2f); // spades led (and on the table)
    put(want, 304, {11, 12, 18, 26}, 0.4f);                  // hearts led
    // Winners East, East, North: 336 + 4t + ((winner - 2) & 3).
    want[336 + 3] = want[340 + 3] = want[344 + 2] = 1.0f;
    // West failed to follow spades twice and hearts once; East's void shows
    // in the trick on the table, which is not complete.
    want[368] = 0.25f;
    want[369] = 0.125f;
    obs.assign(380, -1.0f);
    belief::encode_belief_obs_380(obs, d.g, d.ctx, S, cannot);
    expect_layout(obs, 380, want);

    // The extras alone rewrite entries 304..379 only.
    std::vector<float> extra(380, -1.0f);
    belief::encode_belief_obs_380_extra(extra, d.g, S);
    for (std::size_t i = 0; i < 304; ++i) ASSERT_EQ(extra[i], -1.0f) << i;
    for (std::size_t i = 304; i < 380; ++i) EXPECT_EQ(extra[i], obs[i]) << i;
}

TEST(BeliefObs, Layout330) {
    const Deal d = fixed_play();
    std::map<std::size_t, float> want;
    put(want, 0, {19, 20, 21, 22, 23}, 1.0f);
    put(want, 32, {4, 5, 18}, 1.0f);         // South (me)
    put(want, 64, {24, 25, 26}, 1.0f);       // West (left)
    put(want, 96, {0, 1, 11, 2}, 1.0f);      // North (partner)
    put(want, 128, {7, 6, 12, 13}, 1.0f);    // East (right)
    put(want, 160, {7, 4, 24, 0}, 0.125f);
    put(want, 160, {6, 5, 25, 1}, 0.25f);
    put(want, 160, {12, 18, 26, 11}, 0.375f);
    put(want, 160, {2, 13}, 0.5f);
    put(want, 192, {7, 6, 12, 2}, 0.25f);
    put(want, 192, {4, 5, 18, 13}, 0.5f);
    put(want, 192, {24, 25, 26}, 0.75f);
    put(want, 192, {0, 1, 11}, 1.0f);
    want[224 + 18] = 0.4f;
    want[224 + 19] = 0.32f;
    want[224 + 21] = 1.0f;
    want[224 + 24] = want[224 + 30] = want[224 + 36] = 0.2f;
    want[297] = 1.0f;
    want[300] = 0.32f;
    want[302] = 1.0f;
    want[304] = want[305] = 1.0f; // West void in spades and hearts
    want[312] = 1.0f;             // East void in spades; North in nothing
    want[316] = 23.0f / 252.0f;
    want[317] = 28.0f / 252.0f;
    want[318] = 0.125f;
    want[319] = 0.25f;
    want[320 + 2] = 1.0f; // South is two seats after the dealer
    want[324] = 1.0f;     // spades led
    want[328] = 0.375f;   // 14 / 4 = 3 tricks
    want[329] = 0.5f;     // two cards on the table

    std::vector<float> obs(330, -1.0f);
    belief::encode_belief_obs_330(obs, d.g, d.ctx, S);
    expect_layout(obs, 330, want);
}

TEST(BeliefObs, AuctionLayouts) {
    // After East's 80 hearts and South's pass; West is to bid.
    Deal d(fixed_deal());
    d.act(2);
    d.act(0);
    ASSERT_EQ(d.g.current_player, W);

    struct Case {
        Seat observer;
        std::map<std::size_t, float> want;
    };
    std::vector<Case> cases(2);
    // North: offset 1.
    cases[0].observer = N;
    put(cases[0].want, 0, {0, 1, 2, 3, 8, 9, 10, 11}, 1.0f);
    cases[0].want[38] = 0.4f;
    cases[0].want[39] = 0.32f;
    cases[0].want[41] = 1.0f;
    cases[0].want[44] = 0.2f;
    cases[0].want[104] = 1.0f;
    // West: offset 2.
    cases[1].observer = W;
    put(cases[1].want, 0, {24, 25, 26, 27, 28, 29, 30, 31}, 1.0f);
    cases[1].want[44] = 0.4f;
    cases[1].want[45] = 0.32f;
    cases[1].want[47] = 1.0f;
    cases[1].want[50] = 0.2f;
    cases[1].want[107] = 1.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.observer));
        std::vector<float> obs(108, -1.0f);
        belief::encode_belief_obs_108(obs, d.g, d.ctx.bid_history, c.observer);
        expect_layout(obs, 108, c.want);
    }
    // For the seat to act it is the bid observation.
    std::vector<float> obs(108), bid_obs(108);
    belief::encode_belief_obs_108(obs, d.g, d.ctx.bid_history, W);
    bid::encode_bid_obs(bid_obs, d.g, d.ctx.bid_history);
    EXPECT_EQ(obs, bid_obs);

    // No contract yet: the contract entries stay 0 (trump 0 and team 0 would
    // otherwise light 200 and 205 for North).
    std::vector<float> obs304(304), obs330(330);
    belief::encode_belief_obs_304(obs304, d.g, d.ctx, N, std::vector<float>(96, 0.0f));
    belief::encode_belief_obs_330(obs330, d.g, d.ctx, N);
    for (std::size_t i = 200; i < 208; ++i) EXPECT_EQ(obs304[i], 0.0f) << i;
    for (std::size_t i = 296; i < 304; ++i) EXPECT_EQ(obs330[i], 0.0f) << i;
    // The auction block is there, at its base, with North as me.
    std::vector<float> block(72, 0.0f);
    bid::encode_auction_block(block.data(), d.ctx.bid_history, N, d.g.dealer);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), obs304.begin() + 128));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), obs330.begin() + 224));
}

TEST(BeliefObs, BidHistoryBlock) {
    // Written at its base over what was there; the rest of the buffer is left.
    const std::vector<std::pair<Seat, BidAction>> history = {
        {1, 0}, {2, 13}, {3, 41}, {0, 42}, {1, 38}, {2, 200}};
    for (const Seat me : {N, E, S, W}) {
        std::vector<float> buf(100, 7.0f);
        belief::encode_bid_history(buf, 9, history, me, 3);
        std::vector<float> block(72, 0.0f);
        bid::encode_auction_block(block.data(), history, me, 3);
        for (std::size_t i = 0; i < 100; ++i)
            EXPECT_EQ(buf[i], i >= 9 && i < 81 ? block[i - 9] : 7.0f) << int(me) << " " << i;
    }
    std::vector<float> buf(100);
    EXPECT_NO_THROW(belief::encode_bid_history(buf, 28, history, N, 0));
    EXPECT_THROW(belief::encode_bid_history(buf, 29, history, N, 0), Fatal);
    EXPECT_THROW(belief::encode_bid_history(buf, std::numeric_limits<std::size_t>::max(), history,
                                            N, 0),
                 Fatal);
    EXPECT_THROW(belief::encode_bid_history(buf, 0, history, 4, 0), Fatal);
}

// The seat to lead each trick and its cards in order of play, recorded while
// the engine plays the deal.
struct Recorded {
    std::vector<Seat> leaders;
    std::vector<std::vector<std::pair<Seat, Card>>> tricks;
};

// The 380 extras worked out from what was recorded: the led suit of every
// card, the winner of every complete trick (the next trick's leader, or the
// engine's winner for the eighth), and the failures to follow by seat.
std::vector<float> extras_from_record(const Recorded& r, Suit trump, Seat me) {
    std::vector<float> out(76, 0.0f);
    std::array<std::array<int, 4>, 4> missed{};
    for (std::size_t t = 0; t < r.tricks.size(); ++t) {
        const auto& trick = r.tricks[t];
        if (trick.empty()) continue;
        const Suit led = suit_of(trick[0].second);
        for (const auto& [s, c] : trick) out[c] = static_cast<float>(led + 1) / 5.0f;
        if (trick.size() < 4) continue; // the trick on the table
        Seat winner;
        if (t + 1 < r.leaders.size()) {
            winner = r.leaders[t + 1];
        } else {
            std::array<Card, 4> by_seat{};
            for (const auto& [s, c] : trick) by_seat[s] = c;
            winner = trick_winner(by_seat, trick[0].first, trump);
        }
        out[32 + 4 * t + ((winner - me) & 3)] = 1.0f;
        for (int i = 1; i < 4; ++i)
            if (suit_of(trick[i].second) != led) ++missed[trick[i].first][led];
    }
    for (int j = 1; j < 4; ++j)
        for (int s = 0; s < 4; ++s)
            out[64 + 4 * (j - 1) + s] = static_cast<float>(missed[(me + j) & 3][s]) * 0.125f;
    return out;
}

TEST(BeliefObs, TrickLeadersAndExtrasOverRandomDeals) {
    Rng rng = Rng::from_seed(2024);
    int positions = 0;
    for (int deal = 0; deal < 300; ++deal) {
        GameState g = GameState::random_deal(static_cast<Seat>(deal & 3), rng);
        // A random contract bid by the first speaker, then passes.
        g.step(static_cast<BidAction>(1 + duvrel::platform::below(rng, 40)));
        while (g.phase == Phase::Bidding) g.step(PASS);
        Recorded rec;
        while (true) {
            // Check at every position: after a completed trick, mid-trick and at the end.
            const belief::TrickLeaders got = belief::completed_trick_leaders(g);
            ASSERT_EQ(got.count, g.completed_tricks());
            for (int t = 0; t < got.count; ++t)
                ASSERT_EQ(got.seats[t], rec.leaders[t]) << "deal " << deal << " trick " << t;
            const Seat me = static_cast<Seat>(rng.next_u32() & 3);
            std::vector<float> obs(380, -1.0f);
            belief::encode_belief_obs_380_extra(obs, g, me);
            const auto want = extras_from_record(rec, g.contract.trump, me);
            for (int i = 0; i < 76; ++i)
                ASSERT_EQ(obs[304 + i], want[i]) << "deal " << deal << " entry " << 304 + i;
            ++positions;
            if (g.phase == Phase::Done) break;
            if (g.trick_count == 0) {
                rec.leaders.push_back(g.current_player);
                rec.tricks.emplace_back();
            }
            const std::uint64_t legal = legal_moves(g);
            int k = static_cast<int>(duvrel::platform::below(rng, std::popcount(legal)));
            std::uint64_t m = legal;
            while (k--) m &= m - 1;
            const Card c = static_cast<Card>(std::countr_zero(m));
            rec.tricks.back().emplace_back(g.current_player, c);
            g.step(c);
        }
        ASSERT_EQ(rec.leaders.size(), 8u);
        EXPECT_EQ(rec.leaders[0], (g.dealer + 1) & 3);
    }
    EXPECT_EQ(positions, 300 * 33);
}

TEST(BeliefObs, TableCardsCountFromThePlayOrderLength) {
    // The table cards get their trick number from the length of the play
    // order and their place from the trick's leader, whatever the play order
    // holds: with an empty one they are the only cards numbered.
    Deal d = fixed_play();
    d.ctx.play_order.clear();
    std::vector<float> obs(330);
    belief::encode_belief_obs_330(obs, d.g, d.ctx, S);
    for (std::size_t i = 160; i < 224; ++i) {
        const float want = i == 160 + 2 ? 0.125f : i == 160 + 13 ? 0.125f
                         : i == 192 + 2 ? 0.25f  : i == 192 + 13 ? 0.5f
                                                                 : 0.0f;
        EXPECT_EQ(obs[i], want) << i;
    }
    EXPECT_EQ(obs[328], 0.0f);
}

TEST(BeliefObs, CardBytesAboveThirtyOneAreNoCards) {
    // A table slot of 255 or any other byte above 31 is empty: the encoders
    // give what they give with 255 there.
    Deal d = fixed_play();
    const auto cannot = cannot_hold_pattern();
    auto encode_all = [&](const GameState& g) {
        std::vector<float> a(380), b(330);
        belief::encode_belief_obs_380(a, g, d.ctx, S, cannot);
        belief::encode_belief_obs_330(b, g, d.ctx, S);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto base = encode_all(d.g);
    for (const Card junk : {Card{32}, Card{200}}) {
        GameState g = d.g;
        g.current_trick[S] = junk;
        g.current_trick[W] = junk;
        EXPECT_EQ(encode_all(g), base) << int(junk);
    }
    // A completed trick whose cards are not cards adds no card entry.
    GameState g = d.g;
    g.history[2] = {NO_CARD, NO_CARD, NO_CARD, NO_CARD};
    std::vector<float> obs(380);
    EXPECT_NO_THROW(belief::encode_belief_obs_380_extra(obs, g, S));
    for (const Card c : {11, 12, 18, 26}) EXPECT_EQ(obs[304 + c], 0.0f) << int(c);
}

TEST(BeliefObs, CallerErrorsAreFatal) {
    const Deal d = fixed_play();
    const std::vector<float> cannot(96, 0.0f);
    std::vector<float> buf(400);
    auto first = [&](std::size_t n) { return std::span(buf).first(n); };
    DealContext bad_order = d.ctx;
    bad_order.play_order.push_back(32);
    GameState bad_leader = d.g;
    bad_leader.trick_leader = 4;
    GameState too_many = d.g;
    too_many.tricks_won = {5, 4};

    EXPECT_THROW(belief::encode_belief_obs_108(first(107), d.g, d.ctx.bid_history, S), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_304(first(303), d.g, d.ctx, S, cannot), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_330(first(329), d.g, d.ctx, S), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_380(first(379), d.g, d.ctx, S, cannot), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_380_extra(first(379), d.g, S), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_304(buf, d.g, d.ctx, S, std::span(cannot).first(95)),
                 Fatal);
    for (const Seat bad : {Seat{4}, Seat{255}}) {
        EXPECT_THROW(belief::encode_belief_obs_108(buf, d.g, d.ctx.bid_history, bad), Fatal);
        EXPECT_THROW(belief::encode_belief_obs_304(buf, d.g, d.ctx, bad, cannot), Fatal);
        EXPECT_THROW(belief::encode_belief_obs_330(buf, d.g, d.ctx, bad), Fatal);
        EXPECT_THROW(belief::encode_belief_obs_380_extra(buf, d.g, bad), Fatal);
    }
    EXPECT_THROW(belief::encode_belief_obs_304(buf, d.g, bad_order, S, cannot), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_330(buf, d.g, bad_order, S), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_304(buf, bad_leader, d.ctx, S, cannot), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_330(buf, bad_leader, d.ctx, S), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_380_extra(buf, bad_leader, S), Fatal);
    EXPECT_THROW(belief::completed_trick_leaders(too_many), Fatal);
    EXPECT_THROW(belief::encode_belief_obs_380_extra(buf, too_many, S), Fatal);
    // The widths themselves are enough.
    EXPECT_NO_THROW(belief::encode_belief_obs_108(first(108), d.g, d.ctx.bid_history, S));
    EXPECT_NO_THROW(belief::encode_belief_obs_304(first(304), d.g, d.ctx, S, cannot));
    EXPECT_NO_THROW(belief::encode_belief_obs_330(first(330), d.g, d.ctx, S));
    EXPECT_NO_THROW(belief::encode_belief_obs_380(first(380), d.g, d.ctx, S, cannot));
}

} // namespace
