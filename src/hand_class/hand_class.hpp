// Hand classes: groupings of an eight-card hand that ignore which suit is
// which. A dense index of the hand up to any permutation of the suits, a dense
// index with one suit held apart as trump, their inverses, a readable grouping
// key at five levels of detail and the signed matador count.
//
// A hand's class is the multiset of its four suit bytes; its canonical form
// is the bytes sorted decreasingly as unsigned numbers. With a trump, the
// class is the trump byte plus the multiset of the three side bytes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/types.hpp"

namespace duvrel::hand_class {

using engine::CardMask;
using engine::Suit;

// HAND_COUNTS[k][c][r]: the number of non-increasing k-tuples of suit bytes
// whose first byte is below r and whose bit counts add up to c (k = 0..4,
// c = 0..8, r = 0..256). The empty tuple counts once, for c = 0.
using CountTable = std::array<std::array<std::array<std::uint32_t, 257>, 9>, 5>;

constexpr CountTable make_hand_counts() {
    CountTable n{};
    for (int c = 0; c <= 8; ++c)
        for (int r = 0; r <= 256; ++r) n[0][c][r] = c == 0 ? 1 : 0;
    for (int k = 1; k <= 4; ++k)
        for (int c = 0; c <= 8; ++c)
            for (int r = 0; r < 256; ++r) {
                // Tuples led by byte r: the rest is a (k-1)-tuple of bytes <= r.
                const int bits = std::popcount(static_cast<unsigned>(r));
                const std::uint32_t led_by_r = bits <= c ? n[k - 1][c - bits][r + 1] : 0;
                n[k][c][r + 1] = n[k][c][r] + led_by_r;
            }
    return n;
}

inline constexpr CountTable HAND_COUNTS = make_hand_counts();

// TRUMP_CLASS_OFFSETS[t]: the number of trump classes whose trump byte is below t.
constexpr std::array<std::uint32_t, 257> make_trump_class_offsets() {
    std::array<std::uint32_t, 257> off{};
    for (int t = 0; t < 256; ++t)
        off[t + 1] = off[t] + HAND_COUNTS[3][8 - std::popcount(static_cast<unsigned>(t))][256];
    return off;
}

inline constexpr std::array<std::uint32_t, 257> TRUMP_CLASS_OFFSETS = make_trump_class_offsets();

inline constexpr std::uint32_t NUM_HAND_CLASSES = HAND_COUNTS[4][8][256];
inline constexpr std::uint32_t NUM_HAND_CLASSES_TRUMP = TRUMP_CLASS_OFFSETS[256];

// The functions below take an eight-card hand and a trump suit 0..3 (see
// `parse_hand`); anything else stops with a fatal error.

// Rank of the canonical form among all canonical forms, in [0, NUM_HAND_CLASSES).
std::uint32_t hand_class_id(CardMask hand);
// In [0, NUM_HAND_CLASSES_TRUMP).
std::uint32_t hand_class_id_trump(CardMask hand, Suit trump);

// The canonical hand of a class: the bytes in decreasing order in spades,
// hearts, diamonds, clubs. `class_id` must be below NUM_HAND_CLASSES.
CardMask hand_from_class_id(std::uint32_t class_id);
// The trump byte in spades, the side bytes decreasingly in hearts, diamonds,
// clubs. `class_id` must be below NUM_HAND_CLASSES_TRUMP.
CardMask hand_from_class_id_trump(std::uint32_t class_id);

enum class CodeLevel : std::uint8_t { Length, Trump, Shape, Tops, Full };

// "length", "trump", "shape", "tops", "full"; anything else is no level.
std::optional<CodeLevel> parse_code_level(std::string_view word);

// One side suit of a hand code.
struct SideSuitCode {
    bool has_ace;
    bool has_ten;
    std::uint8_t length;
};

// e.g. "T5.J9AT.A1/A1/x1": trump count, trump honours, the three side suits
// longest first, ".B" for belote at the finest level.
std::string hand_code(CardMask hand, Suit trump, CodeLevel level);

// The run of the highest trumps: its length when the hand holds the jack
// (1..8), otherwise minus the number of top trumps missing before the first
// one held (-1..-7), -8 without trumps.
int matadors(CardMask hand, Suit trump);

// Card integers into an eight-card hand, or the reason they do not form one.
std::expected<CardMask, std::string> parse_hand(std::span<const std::uint8_t> cards);

} // namespace duvrel::hand_class
