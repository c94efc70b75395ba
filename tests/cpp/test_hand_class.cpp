#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/game.hpp"
#include "hand_class/hand_class.hpp"
#include "platform/fatal.hpp"

using namespace duvrel::hand_class;
using duvrel::engine::bit;
using duvrel::engine::Card;
using duvrel::engine::GameState;
using duvrel::engine::suit_byte;
using duvrel::platform::Rng;

namespace {

CardMask mask_of(std::initializer_list<Card> cards) {
    CardMask m = 0;
    for (Card c : cards) m |= bit(c);
    return m;
}

// The hand with its suits moved: suit s goes to perm[s].
CardMask permute(CardMask hand, const std::array<Suit, 4>& perm) {
    CardMask out = 0;
    for (Suit s = 0; s < 4; ++s) out |= CardMask{suit_byte(hand, s)} << (8 * perm[s]);
    return out;
}

std::array<std::uint8_t, 4> sorted_bytes(CardMask hand) {
    std::array<std::uint8_t, 4> b{};
    for (Suit s = 0; s < 4; ++s) b[s] = suit_byte(hand, s);
    std::sort(b.begin(), b.end(), std::greater<>());
    return b;
}

// A few thousand seeded random hands (every seat of many deals).
std::vector<CardMask> sample_hands(int deals) {
    std::vector<CardMask> hands;
    Rng rng = Rng::from_seed(2024);
    for (int i = 0; i < deals; ++i) {
        const GameState g = GameState::random_deal(0, rng);
        hands.insert(hands.end(), g.hands.begin(), g.hands.end());
    }
    return hands;
}

} // namespace

TEST(HandClassCounts, TotalsAndOffsetsComeOutOfTheCounting) {
    EXPECT_EQ(HAND_COUNTS[4][8][256], 472579u);
    EXPECT_EQ(TRUMP_CLASS_OFFSETS[256], 1820803u);
    EXPECT_EQ(NUM_HAND_CLASSES, 472579u);
    EXPECT_EQ(NUM_HAND_CLASSES_TRUMP, 1820803u);
    EXPECT_EQ(TRUMP_CLASS_OFFSETS[0], 0u);
    EXPECT_EQ(TRUMP_CLASS_OFFSETS[1], 124490u);
    EXPECT_EQ(TRUMP_CLASS_OFFSETS[2], 183410u);
    EXPECT_EQ(TRUMP_CLASS_OFFSETS[3], 242330u);
    for (int k = 1; k <= 4; ++k)
        for (int c = 0; c <= 8; ++c) EXPECT_EQ(HAND_COUNTS[k][c][0], 0u);
    // Single bytes below 256 with c bits: C(8, c).
    const std::uint32_t choose8[9] = {1, 8, 28, 56, 70, 56, 28, 8, 1};
    for (int c = 0; c <= 8; ++c) EXPECT_EQ(HAND_COUNTS[1][c][256], choose8[c]);
}

TEST(HandClass, Extremes) {
    EXPECT_EQ(hand_class_id(0x000000FFu), NUM_HAND_CLASSES - 1); // the eight spades
    EXPECT_EQ(hand_from_class_id(NUM_HAND_CLASSES - 1), 0x000000FFu);
    EXPECT_EQ(hand_from_class_id(0), mask_of({0, 1, 8, 9, 16, 17, 24, 25}));
    EXPECT_EQ(hand_class_id(mask_of({0, 1, 8, 9, 16, 17, 24, 25})), 0u);
    EXPECT_EQ(hand_class_id_trump(0x000000FFu, 0), NUM_HAND_CLASSES_TRUMP - 1);
    EXPECT_EQ(hand_from_class_id_trump(NUM_HAND_CLASSES_TRUMP - 1), 0x000000FFu);
    // No trump, then the smallest side suits that still hold eight cards.
    EXPECT_EQ(hand_from_class_id_trump(0), mask_of({8, 9, 10, 16, 17, 18, 24, 25}));
    EXPECT_EQ(hand_from_class_id_trump(TRUMP_CLASS_OFFSETS[1]) & 0xFFu, 1u);
}

// Every class id unranks to a canonical eight-card hand that ranks back to it.
TEST(HandClass, EveryIdRoundTrips) {
    for (std::uint32_t id = 0; id < NUM_HAND_CLASSES; ++id) {
        const CardMask h = hand_from_class_id(id);
        ASSERT_EQ(std::popcount(h), 8) << id;
        ASSERT_GE(suit_byte(h, 0), suit_byte(h, 1)) << id;
        ASSERT_GE(suit_byte(h, 1), suit_byte(h, 2)) << id;
        ASSERT_GE(suit_byte(h, 2), suit_byte(h, 3)) << id;
        ASSERT_EQ(hand_class_id(h), id);
    }
}

TEST(HandClassTrump, EveryIdRoundTrips) {
    for (std::uint32_t id = 0; id < NUM_HAND_CLASSES_TRUMP; ++id) {
        const CardMask h = hand_from_class_id_trump(id);
        ASSERT_EQ(std::popcount(h), 8) << id;
        ASSERT_GE(suit_byte(h, 1), suit_byte(h, 2)) << id;
        ASSERT_GE(suit_byte(h, 2), suit_byte(h, 3)) << id;
        ASSERT_EQ(hand_class_id_trump(h, 0), id);
    }
}

TEST(HandClass, SampledHandsAcrossSuitPermutations) {
    std::array<Suit, 4> perm = {0, 1, 2, 3};
    for (CardMask h : sample_hands(500)) {
        const std::uint32_t id = hand_class_id(h);
        ASSERT_LT(id, NUM_HAND_CLASSES);
        const CardMask rep = hand_from_class_id(id);
        ASSERT_EQ(sorted_bytes(rep), sorted_bytes(h));
        std::sort(perm.begin(), perm.end());
        do {
            const CardMask p = permute(h, perm);
            ASSERT_EQ(hand_class_id(p), id);
            // With trump: the trump suit follows the permutation.
            for (Suit t = 0; t < 4; ++t)
                ASSERT_EQ(hand_class_id_trump(p, perm[t]), hand_class_id_trump(h, t));
        } while (std::next_permutation(perm.begin(), perm.end()));
        for (Suit t = 0; t < 4; ++t) {
            const std::uint32_t tid = hand_class_id_trump(h, t);
            ASSERT_LT(tid, NUM_HAND_CLASSES_TRUMP);
            const CardMask r = hand_from_class_id_trump(tid);
            ASSERT_EQ(suit_byte(r, 0), suit_byte(h, t));
            ASSERT_EQ(hand_class_id_trump(r, 0), tid);
        }
    }
}

TEST(HandClassTrump, SameIdExactlyForSameTrumpAndSideMultiset) {
    // Spades and hearts exchanged, trump moving with them.
    const CardMask h = mask_of({7, 3, 8, 9, 14, 20, 31, 27});
    EXPECT_EQ(hand_class_id_trump(h, 0), hand_class_id_trump(permute(h, {1, 0, 2, 3}), 1));
    // Same side multiset, different trump byte: different ids; same class without trump.
    const CardMask a = mask_of({7, 6, 8, 9, 10, 16, 17, 24});  // trump A10, side 3/2/1
    const CardMask b = mask_of({7, 5, 8, 9, 10, 16, 17, 24});  // trump AK
    EXPECT_NE(hand_class_id_trump(a, 0), hand_class_id_trump(b, 0));
    // Same trump byte, side suits not a permutation of each other.
    const CardMask c = mask_of({7, 6, 8, 9, 10, 16, 17, 25});
    EXPECT_NE(hand_class_id_trump(a, 0), hand_class_id_trump(c, 0));
    EXPECT_NE(hand_class_id(a), hand_class_id(c));
    // The trump index sees which suit is trump; the plain index does not.
    EXPECT_EQ(hand_class_id(a), hand_class_id(permute(a, {3, 2, 1, 0})));
    EXPECT_NE(hand_class_id_trump(a, 0), hand_class_id_trump(a, 1));
}

TEST(HandCode, WorkedHands) {
    struct Case {
        std::initializer_list<Card> cards;
        Suit trump;
        const char* full;
        const char* tops;
        const char* shape;
        const char* trump_level;
        const char* length;
    };
    const Case cases[] = {
        // Trump J 9 A 10 7 of spades; aces alone in hearts and diamonds; a club 7.
        {{3, 2, 7, 6, 0, 15, 23, 24}, 0, "T5.J9AT.A1/A1/x1", "T5.J9AT.A1/A1/x1", "T5.J9AT.x1/x1/x1",
         "T5.J9AT.-/-/-", "T5.-.-/-/-"},
        // Belote in hearts without honours; spades A 10 K, diamonds 9 8, no club.
        {{13, 12, 9, 7, 6, 5, 18, 17}, 1, "T3.-.AT3/x2/-.B", "T3.-.AT3/x2/-", "T3.-.x3/x2/-",
         "T3.-.-/-/-", "T3.-.-/-/-"},
        // Trump jack alone in clubs; equal lengths go ace first, then ten.
        {{27, 6, 0, 15, 9, 18, 17, 16}, 3, "T1.J.x3/A2/T2", "T1.J.x3/A2/T2", "T1.J.x3/x2/x2",
         "T1.J.-/-/-", "T1.-.-/-/-"},
        // No trump (diamonds); ten beats a bare suit of the same length.
        {{0, 1, 14, 8, 31, 30, 29, 28}, 2, "T0.-.AT4/T2/x2", "T0.-.AT4/T2/x2", "T0.-.x4/x2/x2",
         "T0.-.-/-/-", "T0.-.-/-/-"},
        // All eight trumps.
        {{0, 1, 2, 3, 4, 5, 6, 7}, 0, "T8.J9AT.-/-/-.B", "T8.J9AT.-/-/-", "T8.J9AT.-/-/-",
         "T8.J9AT.-/-/-", "T8.-.-/-/-"},
        // Only one of the belote pair: no mark. Trump K 8 of diamonds, honours 10.
        {{21, 17, 22, 0, 1, 2, 8, 9}, 2, "T3.T.x3/x2/-", "T3.T.x3/x2/-", "T3.T.x3/x2/-",
         "T3.T.-/-/-", "T3.-.-/-/-"},
    };
    for (const Case& c : cases) {
        const CardMask h = mask_of(c.cards);
        ASSERT_EQ(std::popcount(h), 8) << c.full;
        EXPECT_EQ(hand_code(h, c.trump, CodeLevel::Full), c.full);
        EXPECT_EQ(hand_code(h, c.trump, CodeLevel::Tops), c.tops);
        EXPECT_EQ(hand_code(h, c.trump, CodeLevel::Shape), c.shape);
        EXPECT_EQ(hand_code(h, c.trump, CodeLevel::Trump), c.trump_level);
        EXPECT_EQ(hand_code(h, c.trump, CodeLevel::Length), c.length);
    }
}

// A hand code only depends on the trump class, so the trump classes hold
// every code there is.
TEST(HandCode, DistinctCodesPerLevel) {
    const CodeLevel levels[] = {CodeLevel::Length, CodeLevel::Trump, CodeLevel::Full};
    std::unordered_set<std::string> seen[3];
    for (std::uint32_t id = 0; id < NUM_HAND_CLASSES_TRUMP; ++id) {
        const CardMask h = hand_from_class_id_trump(id);
        for (int l = 0; l < 3; ++l) seen[l].insert(hand_code(h, 0, levels[l]));
    }
    EXPECT_EQ(seen[0].size(), 9u);
    // Any subset of the four honours with 0..4 of the other four trumps.
    EXPECT_EQ(seen[1].size(), 16u * 5u);
    EXPECT_EQ(seen[2].size(), 6654u);
}

TEST(HandCode, Levels) {
    EXPECT_EQ(parse_code_level("length"), CodeLevel::Length);
    EXPECT_EQ(parse_code_level("trump"), CodeLevel::Trump);
    EXPECT_EQ(parse_code_level("shape"), CodeLevel::Shape);
    EXPECT_EQ(parse_code_level("tops"), CodeLevel::Tops);
    EXPECT_EQ(parse_code_level("full"), CodeLevel::Full);
    using namespace std::string_view_literals;
    for (std::string_view w : {"medium"sv, "Full"sv, ""sv, "full "sv, "tops\0"sv})
        EXPECT_FALSE(parse_code_level(w).has_value()) << w;
}

TEST(Matadors, Runs) {
    struct Case {
        std::uint8_t trump_byte; // bit r = trump rank r (7 8 9 J Q K 10 A)
        int expect;
    };
    const Case cases[] = {
        {0b1000'1100, 3},  // J 9 A, no 10
        {0b1100'1100, 4},  // J 9 A 10
        {0b1111'1110, 7},  // all but the 7
        {0xFF, 8},         // all eight
        {0b0000'1000, 1},  // J alone
        {0b0111'1011, 1},  // J, then the 9 missing
        {0b0000'0100, -1}, // 9 highest
        {0b1000'0001, -2}, // A highest
        {0b0000'0010, -6}, // 8 highest
        {0b0000'0001, -7}, // only the 7
        {0x00, -8},        // no trump
    };
    for (const Case& c : cases)
        for (Suit t = 0; t < 4; ++t) {
            // Fill the other suits from the top of the deck; only the trump byte matters.
            CardMask h = CardMask{c.trump_byte} << (8 * t);
            h |= ~duvrel::engine::suit_mask(t) & 0xF0F0F0F0u;
            EXPECT_EQ(matadors(h, t), c.expect) << int(c.trump_byte) << " trump " << int(t);
        }
}

TEST(ParseHand, ChecksInOrder) {
    struct Case {
        std::vector<std::uint8_t> cards;
        const char* error; // nullptr: a hand
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        {{31, 9, 0, 17, 25, 4, 12, 20}, nullptr},
        {{0, 0, 1, 2, 32}, "indice de carte hors bornes : 32"},   // range before duplicates
        {{0, 1, 255, 40}, "indice de carte hors bornes : 255"},  // first bad card in list order
        {{0, 0, 1, 2, 3, 4, 5, 6, 7}, "cartes en double"},
        {{0, 0}, "cartes en double"},                             // duplicates before the count
        {{0, 1, 2, 3, 4, 5, 6}, "main de 8 cartes attendue, 7 reçues"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, "main de 8 cartes attendue, 9 reçues"},
        {{}, "main de 8 cartes attendue, 0 reçues"},
    };
    for (const Case& c : cases) {
        const auto r = parse_hand(c.cards);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            CardMask expect = 0;
            for (auto x : c.cards) expect |= bit(x);
            EXPECT_EQ(*r, expect);
        }
    }
    // A long list of one card is a duplicate, not a count overflow.
    EXPECT_EQ(parse_hand(std::vector<std::uint8_t>(100000, 5)).error(), "cartes en double");
}

TEST(HandClass, OutOfContractCallsAreFatal) {
    EXPECT_THROW(hand_from_class_id(NUM_HAND_CLASSES), duvrel::Fatal);
    EXPECT_THROW(hand_from_class_id_trump(NUM_HAND_CLASSES_TRUMP), duvrel::Fatal);
    EXPECT_THROW(hand_class_id(0x1FF), duvrel::Fatal);
    EXPECT_THROW(hand_class_id_trump(0xFF, 4), duvrel::Fatal);
    EXPECT_THROW(matadors(0xFF, 4), duvrel::Fatal);
}
