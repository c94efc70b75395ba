// The IS-DD searcher: its logs and deal start, the cannot-hold block, the
// belief matrix with and without a network (layouts told apart by tiny
// detector networks), and the credibility weights against a replay written
// here from the engine's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "belief/belief_obs.hpp"
#include "dd/determinize.hpp"
#include "isdd_test_util.hpp"
#include "search/isdd_searcher.hpp"

using namespace isdd_test;
using duvrel::belief::BeliefNet;
using duvrel::bid::BidNet;
using duvrel::dmc::DmcNet;

namespace {

constexpr Card C(Suit s, Rank r) { return make_card(s, r); }
constexpr Suit SP = 0, HE = 1, DI = 2, CL = 3;

// North all hearts, East all spades, South all diamonds, West all clubs.
// West deals, North bids 80 spades and the others pass; in the first trick
// North leads the 7 of hearts, East ruffs with the 7 of spades, South and
// West play their 7s. East is to lead.
PlayedDeal suits_deal(int cards = 4) {
    PlayedDeal d;
    d.start = GameState::from_hands(3, {suit_mask(HE), suit_mask(SP), suit_mask(DI), suit_mask(CL)});
    d.now = d.start;
    const std::uint8_t script[] = {1, PASS, PASS, PASS, C(HE, 0), C(SP, 0), C(DI, 0), C(CL, 0)};
    for (int i = 0; i < 4 + cards; ++i) {
        d.actions.push_back(script[i]);
        d.now.step(script[i]);
    }
    return d;
}

bool same_state(const GameState& a, const GameState& b) { return to_bytes(a) == to_bytes(b); }

BeliefNet belief_detector(std::uint32_t width, std::size_t index, std::uint32_t classes,
                          Card card, Seat cls) {
    std::vector<float> bias(32 * classes, 0.0f), lift(32 * classes, 0.0f);
    lift[card * classes + cls] = 10.0f;
    auto f = detector_floats(width, 2, index, bias, lift);
    return *BeliefNet::from_floats(f, width, 2, classes);
}

// A bid judge whose values are `bias`, plus `lift` while input `index` is set.
BidNet bid_judge(std::uint32_t width, std::size_t index, std::span<const float> bias,
                 std::span<const float> lift) {
    return *BidNet::from_floats(detector_floats(width, 2, index, bias, lift), width, 2, 2, false);
}

} // namespace

TEST(IsddSearcher, LogsTheDealAsObserved) {
    IsddSearcher s;
    EXPECT_FALSE(s.deal_started());
    EXPECT_EQ(static_cast<int>(s.deal_start().phase), 255);
    EXPECT_FALSE(s.tracker());
    EXPECT_EQ(s.table.size(), TranspositionTable::DEFAULT_ENTRIES);
    EXPECT_EQ(s.latency_avg_us, 0.0);
    EXPECT_EQ(s.yield_avg, 1.0);

    const PlayedDeal d = seeded_deal(7, 6);
    s.world_cache.push_back({World{d.now.hands}});
    feed(s, d, 1, 0);
    EXPECT_TRUE(s.deal_started());
    EXPECT_TRUE(same_state(s.deal_start(), d.start));
    EXPECT_TRUE(s.world_cache.empty());
    ASSERT_TRUE(s.tracker());
    EXPECT_FALSE(s.tracker()->soft);
    EXPECT_EQ(s.tracker()->observer, 1);
    EXPECT_FALSE(s.belief_record()); // no network

    GameState g = d.start;
    IsddSearcher::BidLog bids;
    IsddSearcher::PlayLog plays;
    std::array<CardMask, 4> played{};
    for (const std::uint8_t a : d.actions) {
        if (g.phase == Phase::Bidding) bids.emplace_back(g.current_player, a);
        else {
            plays.emplace_back(g.current_player, a);
            played[g.current_player] |= bit(a);
        }
        g.step(a);
    }
    EXPECT_EQ(s.bid_log(), bids);
    EXPECT_EQ(s.play_log(), plays);
    EXPECT_EQ(s.played_by(), played);

    // Nothing out of range is recorded, and a finished deal records nothing.
    s.observe(d.now, d.now.current_player, 40);
    s.observe(d.now, 7, lowest_card(d.now.hands[d.now.current_player]));
    GameState done = d.now;
    done.phase = Phase::Done;
    s.observe(done, 0, PASS);
    EXPECT_EQ(s.play_log(), plays);
    EXPECT_EQ(s.bid_log(), bids);

    // A new deal forgets the old one; the soft flag follows the owner.
    const PlayedDeal e = seeded_deal(8, 0);
    s.init_deal(e.start, 2, 1);
    EXPECT_TRUE(s.bid_log().empty());
    EXPECT_TRUE(s.play_log().empty());
    EXPECT_EQ(s.played_by(), (std::array<CardMask, 4>{}));
    EXPECT_TRUE(s.tracker()->soft);
    EXPECT_THROW(s.init_deal(e.start, 4, 0), duvrel::Fatal);
}

TEST(IsddSearcher, KeepsABeliefRecordWithANetwork) {
    IsddSearcher s;
    const PlayedDeal d = seeded_deal(11, 9);
    feed(s, d, 0);
    s.set_belief_net(belief_detector(330, 0, 3, 0, 0));
    EXPECT_FALSE(s.belief_record()); // from the next deal start on
    feed(s, d, 0);
    ASSERT_TRUE(s.belief_record());
    const DealContext& r = *s.belief_record();
    EXPECT_EQ(r.dealer, d.start.dealer);
    EXPECT_EQ(r.bid_history.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.bid_history[i], s.bid_log()[i]);
    ASSERT_EQ(r.play_order.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(r.play_order[i], d.actions[4 + i]);
    EXPECT_EQ(r.played_by, s.played_by());
}

TEST(IsddSearcher, CannotHoldBlock) {
    const PlayedDeal d = suits_deal();
    EXPECT_EQ(cannot_hold_block(d.now, 0, nullptr), (std::array<float, 96>{}));
    IsddSearcher s;
    feed(s, d, 0);
    const auto block = cannot_hold_block(d.now, 0, &*s.tracker());
    for (Card c = 0; c < 32; ++c) {
        const bool known = (d.now.played | d.now.hands[0]) >> c & 1;
        // East and West may hold any unseen spade, diamond or club; South
        // discarded under East's ruff, so holds no spade.
        EXPECT_EQ(block[c], known ? 1.0f : 0.0f) << int(c);
        EXPECT_EQ(block[32 + c], known || suit_of(c) == SP ? 1.0f : 0.0f) << int(c);
        EXPECT_EQ(block[64 + c], known ? 1.0f : 0.0f) << int(c);
    }
}

TEST(BeliefMatrix, WithoutANetwork) {
    IsddSearcher s;
    const PlayedDeal d = suits_deal();
    EXPECT_FALSE(belief_matrix(s, d.now, true, 0)); // no tracker, no network

    feed(s, d, 0);
    const auto m = belief_matrix(s, d.now, true, 0);
    ASSERT_TRUE(m);
    for (Card c = 0; c < 32; ++c) {
        const float sum = (*m)[0][c] + (*m)[1][c] + (*m)[2][c] + (*m)[3][c];
        if (d.now.played >> c & 1) EXPECT_EQ(sum, 0.0f) << int(c);
        else EXPECT_NEAR(sum, 1.0f, 1e-6f) << int(c);
    }
    EXPECT_EQ((*m)[0][C(HE, 7)], 1.0f); // the observer's own card
    EXPECT_EQ((*m)[1][C(SP, 1)], 0.5f); // East or West, not South
    EXPECT_EQ((*m)[2][C(SP, 1)], 0.0f);
    EXPECT_FLOAT_EQ((*m)[3][C(DI, 7)], 1.0f / 3.0f);
    EXPECT_THROW(belief_matrix(s, d.now, false, 4), duvrel::Fatal);

    // The position's belote facts go into the tracker and stay there: North
    // played the trump queen while holding the king.
    const GameState start = GameState::from_hands(
        3, {(suit_mask(SP) & 0x3F) | bit(C(HE, 0)) | bit(C(HE, 1)),
            (suit_mask(SP) & 0xC0) | (suit_mask(HE) & 0xFC00), suit_mask(DI), suit_mask(CL)});
    GameState g = start;
    IsddSearcher b;
    b.init_deal(start, 1, 0);
    for (const std::uint8_t a : {std::uint8_t{1}, PASS, PASS, PASS, C(SP, 4)}) {
        b.observe(g, g.current_player, a);
        g.step(a);
    }
    ASSERT_EQ(g.belote[0], 1);
    b.tracker()->weights[0][C(SP, 5)] = 0.0f;
    const auto bm = belief_matrix(b, g, false, 1);
    EXPECT_EQ(b.tracker()->weights[0][C(SP, 5)], 1.0f);
    EXPECT_EQ((*bm)[0][C(SP, 5)], 1.0f);
    EXPECT_EQ((*bm)[2][C(SP, 5)], 0.0f);
}

TEST(BeliefMatrix, FeedsTheLayoutOfTheNetworksWidth) {
    const PlayedDeal d = suits_deal();
    const Card probe = C(DI, 1);
    // (width, classes, input entry, whether it is set for North here)
    struct Case {
        std::uint32_t width, classes;
        std::size_t index;
        bool set;
    };
    const Case cases[] = {
        {304, 3, 208 + 32 + C(SP, 1), true},  // South cannot hold the 8 of spades
        {304, 4, 208 + 32 + C(SP, 1), true},
        {304, 3, 208 + C(SP, 1), false},       // East can
        {380, 3, 208 + 32 + C(SP, 1), true},   // the 304 layout first...
        {380, 3, 368 + HE, true},              // ...then East's failure to follow hearts
        {380, 3, 368 + 4 + SP, false},
        {330, 3, 304 + HE, true},              // East void in hearts
        {330, 4, 304 + SP, false},
        {500, 3, 304 + HE, true},              // another width reads the 330 layout...
        {500, 3, 400, false},                  // ...and zeros past it
        {108, 3, 0, false},                    // the 330 layout's first entry: no spade 7
        {108, 3, 32 + C(HE, 0), true},         // played by North
    };
    for (const Case& k : cases) {
        IsddSearcher s;
        s.set_belief_net(belief_detector(k.width, k.index, k.classes, probe, k.classes == 4));
        feed(s, d, 0);
        const auto m = belief_matrix(s, d.now, true, 0);
        ASSERT_TRUE(m);
        const float east = (*m)[1][probe];
        if (k.set) EXPECT_GT(east, 0.999f) << k.width << " " << k.index;
        else EXPECT_FLOAT_EQ(east, 1.0f / 3.0f) << k.width << " " << k.index;
        // Known cards carry nothing; the tracker's zeros mask the network.
        for (Card c : cards(d.now.played | d.now.hands[0]))
            for (Seat seat = 0; seat < 4; ++seat) EXPECT_EQ((*m)[seat][c], 0.0f);
        EXPECT_EQ((*m)[2][C(SP, 1)], 0.0f);
        EXPECT_FLOAT_EQ((*m)[1][C(SP, 1)], 0.5f);
        EXPECT_FLOAT_EQ((*m)[3][C(SP, 1)], 0.5f);
        // Without the flag the tracker alone.
        EXPECT_FLOAT_EQ((*belief_matrix(s, d.now, false, 0))[1][probe], 1.0f / 3.0f);
    }
    // A network without a tracker: its prediction as it stands.
    IsddSearcher bare;
    bare.set_belief_net(belief_detector(330, 304 + HE, 3, probe, 0));
    bare.init_deal(d.start, 0, 0);
    bare.tracker().reset();
    // The record keeps no play here: only the state's own fields are set.
    const auto m = belief_matrix(bare, d.now, true, 0);
    ASSERT_TRUE(m);
    EXPECT_GT((*m)[1][probe], 0.999f);
    EXPECT_FLOAT_EQ((*m)[2][C(SP, 1)], 1.0f / 3.0f);
}

TEST(Credibility, FactorsAndTheWorkedExample) {
    EXPECT_EQ(credibility_factor(0), 1.0f);
    EXPECT_EQ(credibility_factor(1), 0.7f);
    EXPECT_EQ(credibility_factor(2), 0.7f);
    EXPECT_EQ(credibility_factor(3), 0.35f);
    EXPECT_EQ(credibility_factor(31), 0.35f);

    // North bids 80 spades, the others pass. The judge prefers coinche and
    // the spade capot to a pass, and three bids more still when the bidder
    // holds the club ace (West): East's pass ranks third, South's second,
    // West's sixth.
    const PlayedDeal d = suits_deal(0);
    std::vector<float> bias(43, 0.0f), lift(43, 0.0f);
    bias[PASS] = 0.5f;
    bias[41] = bias[37] = 1.0f;
    lift[5] = lift[6] = lift[7] = 2.0f;
    IsddSearcher s;
    EXPECT_EQ(credibility_weight(s, d.now, 0, 0.5f), 1.0f); // no deal, no judge
    s.set_bid_judge(bid_judge(108, C(CL, 7), bias, lift));
    EXPECT_EQ(credibility_weight(s, d.now, 0, 0.5f), 1.0f); // no deal
    feed(s, d, 0);
    const float p = 0.7f * 0.7f * 0.35f;
    EXPECT_FLOAT_EQ(credibility_weight(s, d.now, 0, 1.0f), p);
    EXPECT_NEAR(credibility_weight(s, d.now, 0, 0.5f), 0.41413f, 1e-4f);
    EXPECT_EQ(credibility_weight(s, d.now, 0, 0.0f), 1.0f);
    // West's own pass is not judged, North's bid is (a pass and the capot
    // rank above it).
    EXPECT_FLOAT_EQ(credibility_weight(s, d.now, 3, 1.0f), 0.7f * 0.7f * 0.7f);

    // A world whose hands do not complete the initial ones weighs 1.0.
    GameState bad = d.now;
    bad.hands[1] &= ~bit(C(SP, 7));
    bad.hands[2] |= bit(C(SP, 7));
    EXPECT_EQ(credibility_weight(s, bad, 0, 1.0f), 1.0f);

    // A judge that ranks every real choice first costs nothing.
    std::vector<float> pass_first(43, 0.0f), none(43, 0.0f);
    pass_first[PASS] = 1.0f;
    IsddSearcher t;
    t.set_bid_judge(bid_judge(108, 0, pass_first, none));
    feed(t, d, 0);
    EXPECT_EQ(credibility_weight(t, d.now, 0, 3.0f), 1.0f);
}

TEST(Credibility, BidLayoutByJudgeWidth) {
    // The judge prefers a pass, and coinche above it while its input entry
    // is set; East and West may coinche North's bid.
    const PlayedDeal d = suits_deal(0);
    std::vector<float> bias(43, 0.0f), lift(43, 0.0f);
    bias[PASS] = 1.0f;
    lift[41] = 2.0f;
    struct Case {
        std::uint32_t width;
        std::size_t index;
        float expected;
    };
    const Case cases[] = {
        {108, C(SP, 0), 0.7f},      // East holds the 7 of spades
        {108, C(DI, 0), 1.0f},      // South cannot coinche its partner
        {110, 108, 1.0f},           // score 0
        {113, 110, 0.49f},          // win probability 0.5 for both
        {117, 113 + SP, 0.7f},      // East holds the spade queen and king
        {117, 113 + CL, 0.7f},      // West the club ones
        {117, 113 + HE, 1.0f},      // North's hearts are not judged
        {123, 121, 1.0f},           // another width: the 108 layout and zeros
        {90, C(SP, 0), 0.7f},       // a narrower judge reads a prefix
    };
    for (const Case& k : cases) {
        IsddSearcher s;
        s.set_bid_judge(bid_judge(k.width, k.index, bias, lift));
        feed(s, d, 0);
        EXPECT_FLOAT_EQ(credibility_weight(s, d.now, 0, 1.0f), k.expected)
            << k.width << " " << k.index;
    }
}

namespace {

// Judge values written here: bids by a table plus a lift while the bidder
// holds one card; cards by rank only, so the canonical suit order cannot
// change a ranking.
struct Judges {
    std::vector<float> bid_bias = std::vector<float>(43), bid_lift = std::vector<float>(43);
    Card lift_card = C(CL, 3);
    std::array<float, 8> rank_value = {0.1f, 0.5f, 0.3f, 0.9f, 0.2f, 0.7f, 0.4f, 0.6f};
    Judges() {
        for (int a = 0; a < 43; ++a) {
            bid_bias[a] = static_cast<float>((a * 37) % 43) / 43.0f;
            bid_lift[a] = a % 3 == 0 ? 2.0f : 0.0f;
        }
    }
    DmcNet play_net() const {
        std::vector<float> bias(32), lift(32, 0.0f);
        for (int c = 0; c < 32; ++c) bias[c] = rank_value[c & 7];
        return *DmcNet::from_floats(detector_floats(411, 3, 0, bias, lift), 2, 411, false);
    }
};

// The weight by a plain replay of the deal on the world's initial hands.
float replayed_weight(const Judges& j, const PlayedDeal& d, const IsddSearcher& s,
                      const GameState& world, Seat observer, float alpha, bool bids, bool plays) {
    GameState r = d.start;
    for (Seat seat = 0; seat < 4; ++seat) r.hands[seat] = world.hands[seat] | s.played_by()[seat];
    float p = 1.0f;
    for (const std::uint8_t a : d.actions) {
        const Seat seat = r.current_player;
        if (seat != observer && r.phase == Phase::Bidding && bids) {
            const bool held = r.hands[seat] >> j.lift_card & 1;
            auto q = [&](int x) { return j.bid_bias[x] + (held ? j.bid_lift[x] : 0.0f); };
            const std::uint64_t legal = legal_bid_mask(r);
            unsigned k = 0;
            for (int x = 0; x < 43; ++x)
                if ((legal >> x & 1) && x != a && q(x) > q(a)) ++k;
            p *= k == 0 ? 1.0f : k <= 2 ? 0.7f : 0.35f;
        } else if (seat != observer && r.phase == Phase::Playing && plays) {
            unsigned k = 0;
            for (Card c : cards(legal_moves(r)))
                if (c != a && j.rank_value[rank_of(c)] > j.rank_value[rank_of(a)]) ++k;
            p *= k == 0 ? 1.0f : k <= 2 ? 0.7f : 0.35f;
        }
        r.step(a);
    }
    return std::pow(p, alpha);
}

} // namespace

TEST(Credibility, MatchesAPlainReplay) {
    const Judges j;
    const int deals = scale();
    int checked = 0, below_one = 0;
    for (int seed = 0; seed < deals; ++seed) {
        const int cards = (seed * 7) % 29;
        const PlayedDeal d = seeded_deal(100 + seed, cards);
        const Seat observer = d.now.current_player;
        for (const int judges : {1, 2, 3}) {
            IsddSearcher s;
            if (judges & 1) s.set_bid_judge(bid_judge(108, j.lift_card, j.bid_bias, j.bid_lift));
            if (judges & 2) s.set_play_judge(j.play_net());
            feed(s, d, observer);
            Rng rng = Rng::from_seed(seed);
            for (int w = 0; w < 3; ++w) {
                // The constructive sampler may fail under void evidence.
                GameState world = d.now;
                for (int tries = 0; w > 0 && tries < 20; ++tries) {
                    const GameState g = determinize_uniform(d.now, observer, rng);
                    if (sample_failed(g)) continue;
                    world = g;
                    break;
                }
                for (const float alpha : {0.5f, 1.0f, 2.0f}) {
                    const float got = credibility_weight(s, world, observer, alpha);
                    const float want = replayed_weight(j, d, s, world, observer, alpha,
                                                       judges & 1, judges & 2);
                    EXPECT_FLOAT_EQ(got, want) << seed << " " << judges << " " << w;
                    ++checked;
                    below_one += got < 1.0f;
                }
            }
        }
    }
    EXPECT_GT(below_one, checked / 3);
}

TEST(Credibility, LogsThatCannotBeReplayedWeighOne) {
    const Judges j;
    const PlayedDeal d = seeded_deal(5, 0);
    // The weight of `world` after the deal start and the observations of `log`.
    auto weight = [&](auto&& log, const GameState& world) {
        IsddSearcher s;
        s.set_bid_judge(bid_judge(108, j.lift_card, j.bid_bias, j.bid_lift));
        s.set_play_judge(j.play_net());
        s.init_deal(d.start, 0, 0);
        log(s);
        return credibility_weight(s, world, 0, 1.0f);
    };
    const Seat first = d.start.current_player;
    // The same world with the real auction weighs less: the judges are used.
    EXPECT_LT(weight([&](IsddSearcher& s) { feed(s, d, 0); }, d.now), 1.0f);
    // A bid code past the last action.
    EXPECT_EQ(weight([&](IsddSearcher& s) { s.observe(d.start, first, 50); }, d.start), 1.0f);
    // A seat that is not to act.
    EXPECT_EQ(weight([&](IsddSearcher& s) { s.observe(d.start, next_seat(first), 9); }, d.start),
              1.0f);
    // A bid after the auction ended (four passes end the deal).
    EXPECT_EQ(weight(
                  [&](IsddSearcher& s) {
                      GameState g = d.start;
                      for (int i = 0; i < 4; ++i) {
                          s.observe(g, g.current_player, PASS);
                          g.step(PASS);
                      }
                      ASSERT_EQ(g.phase, Phase::Done);
                      s.observe(d.start, first, PASS);
                  },
                  d.start),
              1.0f);
    // A card while the replay is still in the auction (a world in which the
    // card was played from the seat's hand).
    GameState play = d.start;
    play.phase = Phase::Playing;
    const Card card = lowest_card(d.start.hands[first]);
    GameState after = d.start;
    after.hands[first] &= ~bit(card);
    EXPECT_EQ(weight([&](IsddSearcher& s) { s.observe(play, first, card); }, after), 1.0f);
    // A card of another seat.
    EXPECT_EQ(weight(
                  [&](IsddSearcher& s) {
                      GameState g = d.start;
                      for (const std::uint8_t a : {std::uint8_t{1}, PASS, PASS, PASS}) {
                          s.observe(g, g.current_player, a);
                          g.step(a);
                      }
                      s.observe(g, g.current_player, lowest_card(g.hands[next_seat(g.current_player)]));
                  },
                  d.start),
              1.0f);
}
