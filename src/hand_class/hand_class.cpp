#include "hand_class/hand_class.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::hand_class {
namespace {

using engine::ACE;
using engine::EIGHT;
using engine::JACK;
using engine::KING;
using engine::NINE;
using engine::QUEEN;
using engine::Rank;
using engine::SEVEN;
using engine::TEN;

static_assert(NUM_HAND_CLASSES == 472579);
static_assert(NUM_HAND_CLASSES_TRUMP == 1820803);

// Bit counts of bytes by table: the baseline instruction set has no popcount
// instruction, and the library call would cost more than the ranking itself.
constexpr std::array<std::uint8_t, 256> BYTE_BITS = [] {
    std::array<std::uint8_t, 256> b{};
    for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(std::popcount(unsigned(i)));
    return b;
}();

constexpr int bits(unsigned b) { return BYTE_BITS[b & 0xFF]; }

constexpr int hand_size(CardMask hand) {
    return bits(hand) + bits(hand >> 8) + bits(hand >> 16) + bits(hand >> 24);
}

// Sorting networks written as min/max so that they compile to conditional
// moves: the suit bytes of random hands make every comparison a coin toss.
struct Sorted4 {
    unsigned s0, s1, s2, s3;
};
constexpr Sorted4 sort_desc(unsigned a, unsigned b, unsigned c, unsigned d) {
    const unsigned hi1 = std::max(a, b), lo1 = std::min(a, b);
    const unsigned hi2 = std::max(c, d), lo2 = std::min(c, d);
    const unsigned m1 = std::min(hi1, hi2), m2 = std::max(lo1, lo2);
    return {std::max(hi1, hi2), std::max(m1, m2), std::min(m1, m2), std::min(lo1, lo2)};
}
struct Sorted3 {
    unsigned s0, s1, s2;
};
constexpr Sorted3 sort_desc(unsigned a, unsigned b, unsigned c) {
    const unsigned hi = std::max(a, b), lo = std::min(a, b);
    const unsigned m = std::min(hi, c);
    return {std::max(hi, c), std::max(lo, m), std::min(lo, m)};
}

// N_k(s, c): where the byte s stands among the first bytes of k-tuples of c bits.
constexpr std::uint32_t count(int k, int c, unsigned s) { return HAND_COUNTS[k][c][s]; }

// Rank of the non-increasing side bytes s1 >= s2 >= s3 holding c1 cards.
constexpr std::uint32_t rank_sides(unsigned s1, unsigned s2, unsigned s3, int c1) {
    const int c2 = c1 - bits(s1), c3 = c2 - bits(s2);
    return count(3, c1, s1) + count(2, c2, s2) + count(1, c3, s3);
}

// The largest s in 0..255 with table[s] <= value, for a non-decreasing table
// with table[0] <= value: eight halving steps without a branch to mispredict.
inline std::uint8_t last_at_most(const std::uint32_t* table, std::uint32_t value) {
    const std::uint32_t* base = table;
    for (std::size_t half = 128; half > 0; half >>= 1)
        base = base[half] <= value ? base + half : base;
    return static_cast<std::uint8_t>(base - table);
}

// The largest byte s with N_k(s, c) <= rest; subtracts N_k(s, c) from rest.
inline std::uint8_t unrank_byte(int k, int c, std::uint32_t& rest) {
    const std::uint32_t* col = HAND_COUNTS[k][c].data();
    const std::uint8_t s = last_at_most(col, rest);
    rest -= col[s];
    return s;
}

constexpr CardMask hand_of(std::uint8_t s0, std::uint8_t s1, std::uint8_t s2, std::uint8_t s3) {
    return CardMask{s0} | CardMask{s1} << 8 | CardMask{s2} << 16 | CardMask{s3} << 24;
}

// The counting tables are indexed by bit counts that only stay in range for
// eight-card hands; a caller breaking that is a bug, not a value to rank.
void check_hand(CardMask hand) {
    if (hand_size(hand) != 8) fatal("hand class of a hand without eight cards");
}
void check_trump(Suit trump) {
    if (trump > 3) fatal("trump suit out of range");
}

constexpr bool holds(std::uint8_t suit_byte, Rank r) { return (suit_byte >> r) & 1; }

} // namespace

std::uint32_t hand_class_id(CardMask hand) {
    check_hand(hand);
    const auto [s0, s1, s2, s3] = sort_desc(hand & 0xFF, (hand >> 8) & 0xFF, (hand >> 16) & 0xFF,
                                            hand >> 24);
    return count(4, 8, s0) + rank_sides(s1, s2, s3, 8 - bits(s0));
}

std::uint32_t hand_class_id_trump(CardMask hand, Suit trump) {
    check_hand(hand);
    check_trump(trump);
    // The trump byte moved to the bottom, the side bytes above it in order.
    const unsigned shift = 8u * trump;
    const std::uint8_t t = static_cast<std::uint8_t>(hand >> shift);
    const CardMask below = hand & ((CardMask{1} << shift) - 1);
    const CardMask above = shift == 24 ? 0 : hand >> (shift + 8) << shift;
    const CardMask sides = below | above;
    const auto [s1, s2, s3] = sort_desc(sides & 0xFF, (sides >> 8) & 0xFF, sides >> 16);
    return TRUMP_CLASS_OFFSETS[t] + rank_sides(s1, s2, s3, 8 - bits(t));
}

CardMask hand_from_class_id(std::uint32_t class_id) {
    if (class_id >= NUM_HAND_CLASSES) fatal("hand class id out of range");
    std::uint32_t rest = class_id;
    const std::uint8_t s0 = unrank_byte(4, 8, rest);
    const int c1 = 8 - bits(s0);
    const std::uint8_t s1 = unrank_byte(3, c1, rest);
    const int c2 = c1 - bits(s1);
    const std::uint8_t s2 = unrank_byte(2, c2, rest);
    const std::uint8_t s3 = unrank_byte(1, c2 - bits(s2), rest);
    return hand_of(s0, s1, s2, s3);
}

CardMask hand_from_class_id_trump(std::uint32_t class_id) {
    if (class_id >= NUM_HAND_CLASSES_TRUMP) fatal("trump hand class id out of range");
    const std::uint8_t t = last_at_most(TRUMP_CLASS_OFFSETS.data(), class_id);
    std::uint32_t rest = class_id - TRUMP_CLASS_OFFSETS[t];
    const int c1 = 8 - bits(t);
    const std::uint8_t s1 = unrank_byte(3, c1, rest);
    const int c2 = c1 - bits(s1);
    const std::uint8_t s2 = unrank_byte(2, c2, rest);
    const std::uint8_t s3 = unrank_byte(1, c2 - bits(s2), rest);
    return hand_of(t, s1, s2, s3);
}

std::optional<CodeLevel> parse_code_level(std::string_view word) {
    if (word == "length") return CodeLevel::Length;
    if (word == "trump") return CodeLevel::Trump;
    if (word == "shape") return CodeLevel::Shape;
    if (word == "tops") return CodeLevel::Tops;
    if (word == "full") return CodeLevel::Full;
    return std::nullopt;
}

std::string hand_code(CardMask hand, Suit trump, CodeLevel level) {
    check_trump(trump);
    const std::uint8_t t = engine::suit_byte(hand, trump);

    std::array<SideSuitCode, 3> side{};
    int n = 0;
    for (Suit s = 0; s < 4; ++s) {
        if (s == trump) continue;
        const std::uint8_t b = engine::suit_byte(hand, s);
        side[n++] = {holds(b, ACE), holds(b, TEN), static_cast<std::uint8_t>(bits(b))};
    }
    auto key = [](const SideSuitCode& sc) { return std::tuple(sc.length, sc.has_ace, sc.has_ten); };
    std::sort(side.begin(), side.end(),
              [&](const SideSuitCode& a, const SideSuitCode& b) { return key(a) > key(b); });
    for (SideSuitCode& sc : side) {
        if (level <= CodeLevel::Shape) sc.has_ace = sc.has_ten = false;
        if (level <= CodeLevel::Trump) sc.length = 0;
    }
    // At most "T8.J9AT.AT8/AT8/AT8.B" (21 characters); one string, no formatting.
    char buf[32];
    std::size_t len = 0;
    auto put = [&](char ch) { buf[len++] = ch; };
    put('T');
    put(static_cast<char>('0' + bits(t)));
    put('.');
    const std::size_t honours_at = len;
    if (level != CodeLevel::Length)
        for (auto [rank, letter] : {std::pair{JACK, 'J'}, {NINE, '9'}, {ACE, 'A'}, {TEN, 'T'}})
            if (holds(t, rank)) put(letter);
    if (len == honours_at) put('-');
    put('.');
    for (int i = 0; i < 3; ++i) {
        if (i > 0) put('/');
        const SideSuitCode& sc = side[i];
        if (sc.length == 0) {
            put('-');
            continue;
        }
        if (sc.has_ace) put('A');
        if (sc.has_ten) put('T');
        if (!sc.has_ace && !sc.has_ten) put('x');
        put(static_cast<char>('0' + sc.length));
    }
    if (level == CodeLevel::Full && holds(t, KING) && holds(t, QUEEN)) {
        put('.');
        put('B');
    }
    return std::string(buf, len);
}

int matadors(CardMask hand, Suit trump) {
    static constexpr Rank ORDER[8] = {JACK, NINE, ACE, TEN, KING, QUEEN, EIGHT, SEVEN};
    check_trump(trump);
    const std::uint8_t t = engine::suit_byte(hand, trump);
    int first_held = 0;
    while (first_held < 8 && !holds(t, ORDER[first_held])) ++first_held;
    if (first_held > 0) return -first_held;
    int run = 1;
    while (run < 8 && holds(t, ORDER[run])) ++run;
    return run;
}

std::expected<CardMask, std::string> parse_hand(std::span<const std::uint8_t> cards) {
    CardMask hand = 0;
    for (std::uint8_t c : cards) {
        if (c >= 32) return std::unexpected(fmt::format("indice de carte hors bornes : {}", c));
        hand |= engine::bit(c);
    }
    if (static_cast<std::size_t>(engine::popcount(hand)) != cards.size())
        return std::unexpected(std::string("cartes en double"));
    if (cards.size() != 8)
        return std::unexpected(
            fmt::format("main de {} cartes attendue, {} reçues", 8, cards.size()));
    return hand;
}

} // namespace duvrel::hand_class
