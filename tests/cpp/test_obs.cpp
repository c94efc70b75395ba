// Layouts of the bid and play observations, the canonical suit orders and the
// mappings between real and canonical suits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "bid/bid_eval/eval_helpers.hpp"
#include "bid/bid_obs.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/bidding.hpp"
#include "platform/fatal.hpp"
#include "test_util.hpp"

using namespace duvrel::engine;
using duvrel::Fatal;
using duvrel::bid::BidHistory;
using duvrel::platform::Rng;
using duvrel::engine::DealContext;
using duvrel::suit_perm::SuitPerm;
namespace bid = duvrel::bid;
namespace dmc = duvrel::dmc;
namespace sp = duvrel::suit_perm;
using testutil::Deal;
using testutil::mask;
using testutil::random_action;
using namespace testutil::card_names;

namespace {

using History = std::vector<std::pair<Seat, BidAction>>;

// The 415 layout of a deal's position, over a buffer of -1s.
std::vector<float> obs415(const Deal& deal) {
    // The tests expect no -1 from the encoder, so an entry it fails to write does not pass for a
    // zero.
    std::vector<float> v(dmc::DMC_OBS_DIM, -1.0f);
    dmc::encode_dmc_obs(v, deal.g, deal.ctx);
    return v;
}

// Every position of `deals` seeded deals played with random legal actions.
template <class F> void for_each_position(int deals, F&& visit) {
    // The fixed seed gives every caller the same sequence of deals, with the dealer moving round
    // the four seats.
    Rng rng = Rng::from_seed(11);
    for (int d = 0; d < deals; ++d) {
        Deal deal(GameState::random_deal(static_cast<Seat>(d & 3), rng));
        // Open with a bid so most deals reach the play.
        deal.act(static_cast<BidAction>(1 + duvrel::platform::below(rng, 40)));
        // The visitor sees the state before each action and, through the call after the loop, the
        // finished deal too. A visitor that needs a card to play must check the phase itself.
        while (deal.g.phase != Phase::Done) {
            visit(deal);
            const std::uint64_t legal = legal_actions(deal.g);
            // The coin is drawn only during the auction, because && stops early in the play.
            // Reordering the test would shift the random stream and change the later deals.
            // Passing at least half the time also keeps auctions short.
            const bool pass = deal.g.phase == Phase::Bidding && (rng.next_u32() & 1);
            deal.act(pass ? PASS : random_action(legal, rng));
        }
        visit(deal);
    }
}

// Covers from up to but not including to.
bool all_zero(const std::vector<float>& v, std::size_t from, std::size_t to) {
    return std::all_of(v.begin() + from, v.begin() + to, [](float x) { return x == 0.0f; });
}

} // namespace

// ---- auction block and bid observation --------------------------------------

TEST(AuctionBlock, EntryOfEachAction) {
    struct Case { BidAction a; float kind, value; int suit; };
    // A bid a from 1 to 40 has level (a - 1) / 4 and suit (a - 1) % 4, and the value is the points
    // over 250. For 34 that is level 8, 160 points, 160 / 250 = 0.64, and suit 1. From 37 on it is
    // a capot with value 1. Actions 41 and 42 have only a kind, and numbers that are no action, 43
    // and 255, leave the slot blank.
    const Case cases[] = {
        {0, 0.2f, 0.0f, -1},  {1, 0.4f, 0.32f, 0},  {8, 0.4f, 0.36f, 3},  {34, 0.4f, 0.64f, 1},
        {37, 0.6f, 1.0f, 0},  {39, 0.6f, 1.0f, 2},  {41, 0.8f, 0.0f, -1}, {42, 1.0f, 0.0f, -1},
        {43, 0.0f, 0.0f, -1}, {255, 0.0f, 0.0f, -1},
    };
    for (const Case& c : cases) {
        const History h = {{1, c.a}};
        // Twelve slots of six entries: kind, value, then one flag per suit.
        std::array<float, 72> out{};
        bid::encode_auction_block(out.data(), h, 1, 0); // me speaks first: offset 0
        EXPECT_EQ(out[0], c.kind) << int(c.a);
        EXPECT_EQ(out[1], c.value) << int(c.a);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(out[2 + s], s == c.suit ? 1.0f : 0.0f) << int(c.a);
        EXPECT_TRUE(std::all_of(out.begin() + 6, out.end(), [](float x) { return x == 0.0f; }));
    }
}

TEST(AuctionBlock, OffsetWindowAndDroppedEntries) {
    // Offset 3 (dealer 2, me 0): twelve entries, only the first nine fit.
    History h(12, {0, PASS});
    // A different kind, 0.6 rather than 0.2, so that an overflowing entry kept by mistake would be
    // seen.
    for (int i = 9; i < 12; ++i) h[i].second = 37;
    // The offset is the distance from the observer to the first speaker: dealer 2 means seat 3
    // opens, and (3 - 0) mod 4 = 3. Slots 0 to 2 stay blank, and slot 0 always belongs to the
    // observer's own turn.
    std::array<float, 72> out{};
    bid::encode_auction_block(out.data(), h, 0, 2);
    for (int slot = 0; slot < 12; ++slot) EXPECT_EQ(out[6 * slot], slot < 3 ? 0.0f : 0.2f) << slot;

    // Fourteen entries, offset 0: the window is the last twelve.
    History long_h(14, {0, PASS});
    long_h[0].second = long_h[1].second = COINCHE;
    // The last entry lands in slot 11, which starts at 6 * 11 = 66. Action 40 is the capot of suit
    // 3, so its flag is the last entry of the block, 71.
    long_h[13].second = 40;
    out = {};
    bid::encode_auction_block(out.data(), long_h, 0, 3);
    for (int slot = 0; slot < 11; ++slot) EXPECT_EQ(out[6 * slot], 0.2f) << slot;
    EXPECT_EQ(out[66], 0.6f);
    EXPECT_EQ(out[66 + 2 + 3], 1.0f);
}

TEST(BidObs, EmptyAuctionAndTheFirstEntries) {
    Rng rng = Rng::from_seed(3);
    GameState g = GameState::random_deal(0, rng);
    std::vector<float> v(108, -1.0f);
    bid::encode_bid_obs(v, g, {});
    // The dealer is seat 0, so seat 1 speaks first and its hand is the one encoded.
    for (Card c = 0; c < 32; ++c) EXPECT_EQ(v[c], (g.hands[1] >> c & 1) ? 1.0f : 0.0f);
    EXPECT_TRUE(all_zero(v, 32, 104));
    EXPECT_EQ(v[104], 0.0f);
    EXPECT_EQ(v[105], 1.0f);
    EXPECT_EQ(v[106] + v[107], 0.0f);

    // Dealer 0, West to speak after a pass by East and 80 hearts by South.
    g.step(PASS);
    g.step(2);
    const History h = {{1, PASS}, {2, 2}};
    bid::encode_bid_obs(v, g, h);
    // Seat 1 opened and seat 3 is looking, so the offset is (1 - 3) mod 4 = 2. The pass goes to
    // slot 2 at 32 + 12, and the bid to slot 3 at 32 + 18 = 50.
    EXPECT_EQ(v[32 + 12], 0.2f);
    const float bid_slot[6] = {0.4f, 0.32f, 0.0f, 1.0f, 0.0f, 0.0f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(v[50 + i], bid_slot[i]) << i;
    EXPECT_EQ(v[107], 1.0f);
    // Four entries are set: the pass's kind, and the bid's kind, value and suit flag. The count
    // also proves that the other slots are blank.
    EXPECT_EQ(std::count(v.begin() + 32, v.begin() + 104, 0.0f), 72 - 4);
}

TEST(BidObs, ScoreFeatures) {
    struct Case { std::int32_t my, opp; float my_score, opp_score, leader, diff; };
    // Scores are divided by 2000 and clamped to 0..1. The leader entry is what the higher score
    // still lacks: for 1000 to 500 it is 1 - 0.5 = 0.5. The difference is clamped to -1..1, so
    // -300 against 4700 gives -1.
    const Case cases[] = {
        {0, 0, 0.0f, 0.0f, 1.0f, 0.0f},
        {2500, 0, 1.0f, 0.0f, 0.0f, 1.0f},
        {1000, 500, 0.5f, 0.25f, 0.5f, 0.25f},
        {-300, 4700, 0.0f, 1.0f, 0.0f, -1.0f},
    };
    Rng rng = Rng::from_seed(4);
    const GameState g = GameState::random_deal(0, rng);
    for (const Case& c : cases) {
        std::vector<float> v(113, -1.0f);
        bid::encode_bid_obs_scores(v, g, {}, c.my, c.opp);
        EXPECT_EQ(v[108], c.my_score) << c.my;
        EXPECT_EQ(v[109], c.opp_score) << c.my;
        EXPECT_EQ(v[111], c.leader) << c.my;
        EXPECT_EQ(v[112], c.diff) << c.my;
        // The points both sides still need, at least 1: for -300 and 4700 the sum is -2700 + 2300
        // = -400, and a negative base with the exponent 0.8 would give NaN.
        const double r = std::max((2000.0 - c.opp) + (2000.0 - c.my), 1.0);
        const double p = 1.0 / (std::exp(-1.7 * (c.my - c.opp) / (std::pow(r, 0.8) + 340.0)) + 1.0);
        EXPECT_NEAR(v[110], p, 1e-6) << c.my;
    }
    std::vector<float> v(113);
    bid::encode_bid_obs_scores(v, g, {}, 0, 0);
    // Equal scores make the exponent 0, so the result is 1 / (1 + 1), exact enough to compare
    // without a tolerance.
    EXPECT_EQ(v[110], 0.5f);
}

TEST(BidObs, WidthsWriteTheirOwnEntries) {
    // Hearts have both king and queen, spades only an ace; the flags from 113 on single out the
    // first.
    GameState g = GameState::from_hands(0, {0, mask({C(H, RQ), C(H, RK), C(S, RA)}), 0, 0});
    // The last index written by each width; other widths write the base only.
    struct Case { std::size_t dim, last; };
    for (const Case c : {Case{108, 107}, Case{110, 109}, Case{113, 112}, Case{114, 107},
                         Case{117, 116}, Case{123, 122}, Case{140, 107}}) {
        // No encoder value is -7, so the marker separates written entries from untouched ones.
        // Widths 114 and 140 match no layout and get the 108 base entries alone.
        std::vector<float> v(c.dim, -7.0f);
        bid::encode_bid_obs_for_dim(v, g, {}, 100, 200, c.dim);
        for (std::size_t i = 0; i < c.dim; ++i)
            EXPECT_EQ(v[i] == -7.0f, i > c.last) << c.dim << " " << i;
        if (c.dim >= 117 && c.dim <= 123) {
            EXPECT_EQ(v[113 + H], 1.0f);
            EXPECT_EQ(v[113 + S] + v[113 + D] + v[113 + CL], 0.0f);
        }
    }
    std::vector<float> short_buf(122);
    EXPECT_THROW(bid::encode_bid_obs_for_dim(short_buf, g, {}, 0, 0, 123), Fatal);
    EXPECT_THROW(bid::encode_bid_obs(std::span<float>(short_buf).first(107), g, {}), Fatal);
    // A seat of 4 would index past the four hands. The buffer is long enough for the base layout,
    // so the seat is the only reason for this throw.
    g.current_player = 4;
    EXPECT_THROW(bid::encode_bid_obs(short_buf, g, {}), Fatal);
}

TEST(BidObs, SuitStrengthsAndTheOpponentsSuit) {
    // Void in spades; hearts J 9 A; diamonds A 7; clubs 7 8 10.
    const CardMask hand = mask({C(H, RJ), C(H, R9), C(H, RA), C(D, RA), C(D, R7), C(CL, R7),
                                C(CL, R8), C(CL, R10)});
    // In suit order: spades, hearts, diamonds, clubs. A short suit adds to the strength of the
    // others, which is why changing spades and diamonds below moves hearts and clubs by -3 + 1 + 1
    // = -1.
    const int expect[4] = {6, 26, 10, 14};
    for (Suit s = 0; s < 4; ++s) EXPECT_EQ(bid::suit_strength(hand, s), expect[s]) << int(s);
    // The 7 of diamonds swapped for the 7 of spades: the spade void (+3)
    // becomes a singleton (+1) and diamonds become a singleton (+1).
    const CardMask with_spade = (hand & ~bit(C(D, R7))) | bit(C(S, R7));
    EXPECT_EQ(bid::suit_strength(with_spade, H), 25);
    EXPECT_EQ(bid::suit_strength(with_spade, CL), 13);

    struct Case { BidAction east, south; int best, second; };
    // West (seat 3) to act, dealer 0. South is an opponent, East the partner.
    for (const Case c : {Case{PASS, PASS, 26, 14}, Case{PASS, 2, 14, 10}, Case{2, PASS, 26, 14}}) {
        // Only the acting seat has cards. The encoder gets an empty history further down, so it
        // must learn about the opponent's bid from the game state.
        GameState g = GameState::from_hands(0, {0, 0, 0, hand});
        g.step(c.east);
        g.step(c.south);
        ASSERT_EQ(g.current_player, 3);
        std::vector<float> v(123);
        bid::encode_bid_obs_for_dim(v, g, {}, 0, 0, 123);
        // The four strengths stay as they are even for a suit the opponents bid; only the two
        // summary entries leave that suit out.
        for (Suit s = 0; s < 4; ++s) EXPECT_EQ(v[117 + s], std::min(expect[s] / 35.0f, 1.0f));
        // After South's 80 hearts the 26 is out and the best two become 14 and 10. The same bid by
        // East, the partner, removes nothing.
        EXPECT_EQ(v[121], c.best / 35.0f);
        EXPECT_EQ(v[122], c.second / 35.0f);
    }
}

TEST(BidObs, CanonicalSuitOrder) {
    // Spades 10 K Q J (0x78) and hearts A 7 8 9 (0x87): hearts first.
    const CardMask hand = mask({C(S, R10), C(S, RK), C(S, RQ), C(S, RJ), C(H, RA), C(H, R7),
                                C(H, R8), C(H, R9)});
    // The order looks at the last twelve entries only. If the capot at index 0 counted, diamonds
    // would come before clubs.
    History fourteen(14, {0, PASS});
    fourteen[0].second = 39;  // capot diamonds, outside the window
    fourteen[13].second = 4;  // 80 clubs
    struct Case { History h; std::array<Suit, 4> order; };
    // The hand has no diamonds or clubs, so only the bids can order those two; without any bid
    // they follow the suit number.
    const Case cases[] = {
        {{}, {H, S, D, CL}},
        {{{1, 4}, {2, 7}}, {H, S, D, CL}},  // 80 clubs, then 90 diamonds: higher bid first
        {{{1, 4}, {2, 3}}, {H, S, CL, D}},  // both 80: earlier mention first
        {{{1, 3}, {2, 4}}, {H, S, D, CL}},
        {fourteen, {H, S, CL, D}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bid::bid_suit_order(hand, c.h), SuitPerm::from_order(c.order));
    }
}

TEST(BidObs, CanonicalObservationIsThePermutedOne) {
    Rng rng = Rng::from_seed(8);
    int permuted = 0;
    for (int d = 0; d < 300; ++d) {
        GameState g = GameState::random_deal(static_cast<Seat>(d & 3), rng);
        History h;
        // Up to 15 entries, so the twelve-entry window overflows in some deals. The history is
        // made up and never stepped into the game, and need not be a legal auction.
        const int n = static_cast<int>(duvrel::platform::below(rng, 16));
        for (int i = 0; i < n; ++i) {
            const BidAction a = i % 3 == 2 ? PASS : static_cast<BidAction>(duvrel::platform::below(rng, 43));
            h.emplace_back(static_cast<Seat>(i & 3), a);
        }
        for (std::size_t dim : {108, 110, 113, 114, 117, 123}) {
            // Both buffers start at zero, so the entries width 114 leaves unwritten compare as
            // equal.
            std::vector<float> real(dim), canon(dim);
            bid::encode_bid_obs_for_dim(real, g, h, 700, 1200, dim);
            const SuitPerm p = bid::encode_bid_obs_canonical(canon, g, h, 700, 1200, dim);
            EXPECT_EQ(p, bid::bid_suit_order(g.hands[g.current_player], h));
            // Counted once per width, so at most 300 * 6 = 1800; the check after the loops makes
            // sure that the identity did not make the comparison trivial.
            permuted += !p.is_identity();
            // Where each canonical entry comes from.
            auto source = [&](std::size_t i) -> std::size_t {
                // A card keeps its rank and takes the real suit of its slot. In the auction block
                // the kind and value stay, and the suit flags move inside their own slot: index 35
                // is flag 1 of slot 0 and comes from 34 + p.suit(1). The two blocks of four from
                // 113 and 117 also move by suit; everything else is the same for any suit naming.
                if (i < 32) return 8 * p.suit(i / 8) + i % 8;
                if (i < 104 && (i - 32) % 6 >= 2) return i - (i - 32) % 6 + 2 + p.suit((i - 32) % 6 - 2);
                if (dim >= 117 && i >= 113 && i < 117) return 113 + p.suit(i - 113);
                if (dim >= 123 && i >= 117 && i < 121) return 117 + p.suit(i - 117);
                return i;
            };
            for (std::size_t i = 0; i < dim; ++i) ASSERT_EQ(canon[i], real[source(i)]) << dim << " " << i;
        }
    }
    EXPECT_GT(permuted, 100);
}

TEST(SuitPerm, BidActionMapping) {
    // Slot i stands for real suit order[i], so slot 0 is suit 2. Action 5 is level 1, slot 0, and
    // becomes 1 + 4 * 1 + 2 = 7.
    const SuitPerm p = SuitPerm::from_order({2, 0, 3, 1});
    EXPECT_EQ(sp::permute_bid_action(5, p), 7);   // canonical 90 slot 0: 90 diamonds
    EXPECT_EQ(sp::permute_bid_action(40, p), 38); // canonical capot slot 3: capot hearts
    // Actions without a suit map to themselves in both directions, and so do numbers outside the
    // action range.
    for (BidAction a : {0, 41, 42, 43, 255}) {
        EXPECT_EQ(sp::permute_bid_action(static_cast<BidAction>(a), p), a);
        EXPECT_EQ(sp::canonical_bid_action(p, static_cast<BidAction>(a)), a);
    }
    // Every permutation: the two mappings are inverse and keep the level.
    std::array<Suit, 4> order = {0, 1, 2, 3};
    // The order starts sorted, which next_permutation needs in order to reach all 4! = 24
    // arrangements.
    int perms = 0;
    do {
        const SuitPerm q = SuitPerm::from_order(order);
        ++perms;
        for (int a = 1; a <= 40; ++a) {
            const BidAction c = sp::canonical_bid_action(q, static_cast<BidAction>(a));
            EXPECT_EQ(sp::permute_bid_action(c, q), a);
            EXPECT_EQ(decode_bid(c).value, decode_bid(static_cast<BidAction>(a)).value);
            // The canonical action's suit is a slot number, so it has to go through order before
            // it can be compared with the real suit.
            EXPECT_EQ(order[decode_bid(c).suit], decode_bid(static_cast<BidAction>(a)).suit);
        }
        // Bits 0 to 40 less bits 1 to 5 leave 36. A mapping that sent two actions to the same bit
        // would lower that count.
        const std::uint64_t legal = (std::uint64_t{1} << 41) - 1 - 0x3E; // drops 1..5
        EXPECT_EQ(std::popcount(sp::canonical_bid_mask(q, legal)), std::popcount(legal));
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(perms, 24);
}

TEST(SuitPerm, PackedBytesAndCards) {
    EXPECT_TRUE(SuitPerm::from_packed(SuitPerm::IDENTITY).has_value());
    // Byte i, counted from the lowest, is the suit of slot i.
    EXPECT_EQ(SuitPerm::from_packed(0x00010203)->suit(0), 3);
    // In turn: suit 2 twice, a suit of 4, and a byte of 0xFF. Each of these would break the
    // one-to-one mapping.
    for (std::uint32_t bad : {0x03020200u, 0x04020100u, 0xFF020100u})
        EXPECT_FALSE(SuitPerm::from_packed(bad).has_value()) << std::hex << bad;
    const SuitPerm p = SuitPerm::from_order({1, 0, 3, 2});
    EXPECT_EQ(p.packed(), 0x02030001u);
    // Cards are numbered 8 * suit + rank, so slot 0, being suit 1, moves card 0 to 8.
    EXPECT_EQ(sp::real_card(p, 0), 8); // the 7 of slot 0 is the 7 of hearts
    EXPECT_EQ(sp::canonical_card(p, 8), 0);
    const CardMask m = mask({C(S, RA), C(H, R7), C(CL, R9)});
    // Spades are suit 0 and sit in slot 1, hearts in slot 0, clubs in slot 2; the ranks do not
    // change.
    EXPECT_EQ(sp::canonical_cards(p, m), mask({C(1, RA), C(0, R7), C(2, R9)}));
    EXPECT_EQ(sp::real_cards(p, sp::canonical_cards(p, m)), m);
}

// ---- play observation -------------------------------------------------------

TEST(PlayObs, FirstLeadAfterThePartnersBid) {
    Rng rng = Rng::from_seed(21);
    Deal deal(GameState::random_deal(3, rng)); // North speaks and leads
    // Three passes after the bid close the auction, so the game is in the play phase when the
    // observation is taken.
    for (BidAction a : {PASS, PASS, BidAction{1}, PASS, PASS, PASS}) deal.act(a); // South: 80 spades
    ASSERT_EQ(deal.g.phase, Phase::Playing);
    ASSERT_EQ(deal.g.current_player, 0);
    const auto v = obs415(deal);
    for (Card c = 0; c < 32; ++c) EXPECT_EQ(v[c], (deal.g.hands[0] >> c & 1) ? 1.0f : 0.0f);
    // Four table blocks and three played blocks of 32 cards, all blank before the first card.
    EXPECT_TRUE(all_zero(v, 32, 256));
    // Four trump flags from 256, then the contract value at 260, 80 / 250 = 0.32, and at 261
    // whether the contract is the observer's side's.
    EXPECT_EQ(v[256], 1.0f);
    EXPECT_TRUE(all_zero(v, 257, 260));
    EXPECT_EQ(v[260], 0.32f);
    EXPECT_EQ(v[261], 1.0f);
    EXPECT_TRUE(all_zero(v, 262, 279));
    // North opened and is looking, so the offset is 0 and the auction fills the slots from the
    // first one.
    const float kinds[12] = {0.2f, 0.2f, 0.4f, 0.2f, 0.2f, 0.2f, 0, 0, 0, 0, 0, 0};
    for (int slot = 0; slot < 12; ++slot) EXPECT_EQ(v[279 + 6 * slot], kinds[slot]) << slot;
    EXPECT_EQ(v[279 + 12 + 1], 0.32f);
    EXPECT_EQ(v[279 + 12 + 2], 1.0f);
    // When each card fell: its trick at 351 and its place in the trick at 383, both blank so far.
    EXPECT_TRUE(all_zero(v, 351, 415));
}

TEST(PlayObs, TableBlocksAndPlayOrder) {
    Rng rng = Rng::from_seed(22);
    Deal deal(GameState::random_deal(3, rng));
    for (BidAction a : {BidAction{6}, PASS, PASS, PASS}) deal.act(a); // North: 90 hearts
    // Five cards make one complete trick and the lead to the second, so both a finished and an
    // open trick are encoded.
    for (int i = 0; i < 5; ++i) deal.act(lowest_card(legal_moves(deal.g)));
    const auto& order = deal.ctx.play_order;
    const Seat me = deal.g.current_player;
    const Seat leader = deal.g.trick_leader;
    ASSERT_EQ(me, next_seat(leader));
    const auto v = obs415(deal);
    for (int i = 0; i < 4; ++i) {
        // The trick number over 8, here 1 / 8; the place in the trick over 4. The fifth card opens
        // trick 2, so it has 2 / 8 and 1 / 4.
        EXPECT_EQ(v[351 + order[i]], 0.125f);
        EXPECT_EQ(v[383 + order[i]], 0.25f * (i + 1));
    }
    const Card fifth = order[4];
    EXPECT_EQ(v[351 + fifth], 0.25f);
    EXPECT_EQ(v[383 + fifth], 0.25f);
    // The fifth card is on the table, seen from the right (its leader).
    EXPECT_EQ(v[32 + 96 + fifth], 1.0f);
    // A card on the table must not show up as played as well.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(v[160 + 32 * j + fifth], 0.0f);
    EXPECT_EQ(std::count(v.begin() + 32, v.begin() + 160, 1.0f), 1);
    // The first trick: three cards of the others in the played blocks, mine in none.
    EXPECT_EQ(std::count(v.begin() + 160, v.begin() + 256, 1.0f), 3);
    EXPECT_EQ(v[275], deal.g.points[me & 1] / 252.0f);
    // One trick of the eight is done, so the two sides' shares add up to 1 / 8, whoever won it.
    EXPECT_EQ(v[277] + v[278], 0.125f);
    EXPECT_EQ(v[256 + 1], 1.0f);
    EXPECT_EQ(v[260], 0.36f);
    // Seat 0 took the contract, so the flag is set for the even seats only.
    EXPECT_EQ(v[261], (me & 1) == 0 ? 1.0f : 0.0f);
}

TEST(PlayObs, DuringTheAuction) {
    Rng rng = Rng::from_seed(23);
    for (Seat dealer = 0; dealer < 4; ++dealer) {
        Deal deal(GameState::random_deal(dealer, rng));
        const auto v = obs415(deal);
        // The contract fields are encoded even before anyone has bid: the first trump flag is set
        // and the taking side reads as the even seats, while the value is 0. A zero at 260 is what
        // tells the auction from the play.
        EXPECT_EQ(v[256], 1.0f);
        EXPECT_EQ(v[261], (deal.g.current_player & 1) == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(v[260] + v[262], 0.0f);
    }
}

TEST(PlayObs, OutOfRangeBytesAreNotIndexed) {
    Rng rng = Rng::from_seed(24);
    Deal deal(GameState::random_deal(0, rng));
    // Only 31 is a card here. The other three table entries must leave no mark, hence the single 1
    // counted in the table blocks.
    deal.g.current_trick = {200, 32, NO_CARD, 31};
    deal.g.contract.trump = 9;
    // Just the low four bits of each byte are suits: 3 other seats times 4 suits gives the 12
    // flags expected.
    deal.g.voids = {0xFF, 0xFF, 0xFF, 0xFF};
    // Wider than the layout, to show that nothing is written from 415 on.
    std::vector<float> v(430, -3.0f);
    dmc::encode_dmc_obs(v, deal.g, deal.ctx);
    EXPECT_TRUE(std::all_of(v.begin() + 415, v.end(), [](float x) { return x == -3.0f; }));
    EXPECT_TRUE(all_zero(v, 256, 260));
    EXPECT_EQ(std::count(v.begin() + 32, v.begin() + 160, 1.0f), 1);
    EXPECT_EQ(std::count(v.begin() + 263, v.begin() + 275, 1.0f), 12);

    // The canonical layout puts trump in slot 0, so it cannot do without a valid trump, while the
    // plain one just leaves the flags at zero.
    EXPECT_THROW(dmc::encode_dmc_obs_canonical(v, deal.g, deal.ctx), Fatal); // trump 9
    std::vector<float> short_buf(414);
    EXPECT_THROW(dmc::encode_dmc_obs(short_buf, deal.g, deal.ctx), Fatal);
    // From here each step repairs the earlier fault before it adds the next, so each throw has one
    // cause.
    deal.g.contract.trump = 0;
    EXPECT_THROW(dmc::encode_dmc_obs_canonical(std::span<float>(short_buf).first(410), deal.g, deal.ctx), Fatal);
    // Unlike a bad byte on the table, a bad card in the play order is refused and not skipped.
    deal.ctx.play_order = {3, 32};
    EXPECT_THROW(dmc::encode_dmc_obs(v, deal.g, deal.ctx), Fatal);
    deal.ctx.play_order.clear();
    deal.g.current_player = 4;
    EXPECT_THROW(dmc::encode_dmc_obs(v, deal.g, deal.ctx), Fatal);
    EXPECT_THROW(dmc::encode_dmc_obs_canonical(v, deal.g, deal.ctx), Fatal);
}

TEST(PlayObs, VectorFormMatchesTheBuffer) {
    for_each_position(20, [](const Deal& deal) {
        // This form takes the parts of the context one by one and returns its own vector; it must
        // equal the buffer form at every position, the finished deal included.
        const auto v = dmc::encode_observation(deal.g, deal.ctx.played_by, deal.ctx.play_order,
                                               deal.ctx.bid_history, deal.ctx.dealer);
        ASSERT_EQ(v, obs415(deal));
    });
}

TEST(PlayObs, CanonicalSuitOrder) {
    // Trump hearts; spades A 10 K Q, diamonds 7 8, clubs J 9.
    const CardMask holding = mask({C(S, RA), C(S, R10), C(S, RK), C(S, RQ), C(D, R7), C(D, R8),
                                   C(CL, RJ), C(CL, R9)});
    // Trump comes first whatever is held in it. Diamonds and clubs have two cards each, and J 9 is
    // the higher rank mask than 8 7, so clubs go ahead.
    EXPECT_EQ(dmc::canonical_suit_order(H, holding), SuitPerm::from_order({H, S, CL, D}));
    // With nothing held, the suits after trump follow their number.
    EXPECT_EQ(dmc::canonical_suit_order(CL, 0), SuitPerm::from_order({CL, S, H, D}));
    // Equal ranks in hearts and diamonds also fall back to the suit number; raising one to an 8 is
    // enough to swap them.
    EXPECT_EQ(dmc::canonical_suit_order(S, mask({C(H, R7), C(D, R7)})),
              SuitPerm::from_order({S, H, D, CL}));
    EXPECT_EQ(dmc::canonical_suit_order(S, mask({C(H, R7), C(D, R8)})),
              SuitPerm::from_order({S, D, H, CL}));
    EXPECT_THROW(dmc::canonical_suit_order(4, holding), Fatal);
}

// Every entry of the 411 layout is an entry of the 415 one, moved to its
// canonical card or slot.
TEST(PlayObs, CanonicalObservationShowsTheSameFacts) {
    // The canonical layout has no trump flags, since slot 0 is trump. That removes the four
    // entries at 256, and everything behind them sits 4 lower: 260 becomes 256, 351 becomes 347.
    int positions = 0, permuted = 0;
    for_each_position(150, [&](const Deal& deal) {
        const Seat me = deal.g.current_player;
        const auto real = obs415(deal);
        std::vector<float> canon(411, -1.0f);
        const SuitPerm p = dmc::encode_dmc_obs_canonical(canon, deal.g, deal.ctx);
        // The order uses the cards in hand plus those already played, that is the hand as dealt.
        // With the hand alone, the suits could change slots in mid-deal as cards leave it.
        ASSERT_EQ(p, dmc::canonical_suit_order(deal.g.contract.trump,
                                               deal.g.hands[me] | deal.ctx.played_by[me]));
        ++positions;
        permuted += !p.is_identity();
        for (Card c = 0; c < 32; ++c) {
            const Card k = sp::canonical_card(p, c);
            for (int block = 0; block < 8; ++block) // hand, four table, three played
                ASSERT_EQ(canon[32 * block + k], real[32 * block + c]) << block;
            ASSERT_EQ(canon[347 + k], real[351 + c]);
            ASSERT_EQ(canon[379 + k], real[383 + c]);
        }
        for (int i = 0; i < 3; ++i) ASSERT_EQ(canon[256 + i], real[260 + i]);
        // Void flags of the three other seats: the seats keep their order, only the suits within
        // each group move.
        for (int j = 0; j < 3; ++j)
            for (unsigned k = 0; k < 4; ++k)
                ASSERT_EQ(canon[259 + 4 * j + k], real[263 + 4 * j + p.suit(k)]);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(canon[271 + i], real[275 + i]);
        for (int slot = 0; slot < 12; ++slot) {
            ASSERT_EQ(canon[275 + 6 * slot], real[279 + 6 * slot]);
            ASSERT_EQ(canon[276 + 6 * slot], real[280 + 6 * slot]);
            for (unsigned k = 0; k < 4; ++k)
                ASSERT_EQ(canon[277 + 6 * slot + k], real[281 + 6 * slot + p.suit(k)]);
        }
    });
    EXPECT_GT(positions, 3000);
    // Keeps the comparison from passing merely because most orders were the identity.
    EXPECT_GT(permuted, positions / 2);
}

namespace {
// Holds the two members dmc_act has to turn back into real cards.
struct FakeChoice {
    std::uint8_t best_action = 0;
    std::vector<std::pair<std::uint8_t, float>> q_values;
};
} // namespace

TEST(PlayObs, DmcActMapsCanonicalChoicesBack) {
    for_each_position(30, [](const Deal& deal) {
        // Auction positions and finished deals have no card to choose.
        if (deal.g.phase != Phase::Playing) return;
        const CardMask legal = legal_moves(deal.g);
        // Written by the callback through a reference, so it holds the mask of the latest call.
        CardMask offered = 0;
        // Lists the offered cards, valued by index, and picks the highest.
        auto decide = [&](std::span<const float> obs, CardMask m) {
            EXPECT_GE(obs.size(), 411u);
            offered = m;
            FakeChoice ch;
            for (Card c : cards(m)) ch.q_values.emplace_back(c, static_cast<float>(c));
            // The index of the highest set bit: for a mask of 0b1010 there are 28 leading zeros,
            // which gives 3. The mask must not be empty; in the play at least one card is legal.
            ch.best_action = static_cast<std::uint8_t>(31 - std::countl_zero(m));
            return ch;
        };
        std::vector<float> buf(411);
        const FakeChoice ch = dmc::dmc_act(decide, buf, true, deal.g, deal.ctx);
        const SuitPerm p = dmc::canonical_suit_order(
            deal.g.contract.trump, deal.g.hands[deal.g.current_player] |
                                       deal.ctx.played_by[deal.g.current_player]);
        // The callback is shown canonical cards only, and what comes back is real.
        EXPECT_EQ(offered, sp::canonical_cards(p, legal));
        EXPECT_TRUE(legal >> ch.best_action & 1);
        EXPECT_EQ(sp::canonical_card(p, ch.best_action), 31 - std::countl_zero(offered));
        CardMask listed = 0;
        int prev = -1;
        for (auto [card, q] : ch.q_values) {
            listed |= bit(card);
            // The callback used each card's canonical index as its value, so the value tells which
            // canonical card the returned real card has to match.
            EXPECT_EQ(sp::canonical_card(p, card), q); // canonical visiting order kept
            // Strictly rising values also rule out a card listed twice; with the mask check after
            // the loop, each legal card appears exactly once.
            EXPECT_GT(q, prev);
            prev = static_cast<int>(q);
        }
        EXPECT_EQ(listed, legal);

        std::vector<float> real(415);
        const FakeChoice plain = dmc::dmc_act(decide, real, false, deal.g, deal.ctx);
        // Without the canonical form the callback gets the real mask, and nothing is mapped back.
        EXPECT_EQ(offered, legal);
        EXPECT_EQ(real, obs415(deal));
        EXPECT_EQ(plain.best_action, 31 - std::countl_zero(legal));
    });
}
