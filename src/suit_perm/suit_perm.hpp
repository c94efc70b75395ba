// Canonical suit orders: which real suit each canonical slot shows, and the
// mappings of cards, card sets and bid actions between real and canonical
// suits. The bid and play observations each have their own ordering rule;
// this header only carries the permutation and its arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/types.hpp"

namespace duvrel::suit_perm {

using engine::BidAction;
using engine::Card;
using engine::CardMask;
using engine::Suit;

// Four bytes packed little-endian: byte k is the real suit shown in canonical
// slot k. Always a permutation of 0..3: built only from a suit order or from
// checked packed bytes.
class SuitPerm {
  public:
    static constexpr std::uint32_t IDENTITY = 0x03020100u;

    constexpr SuitPerm() = default;
    // The order must name every suit once (the ordering rules guarantee it).
    static constexpr SuitPerm from_order(const std::array<Suit, 4>& order) {
        SuitPerm p;
        p.packed_ = std::uint32_t{order[0]} | std::uint32_t{order[1]} << 8 |
                    std::uint32_t{order[2]} << 16 | std::uint32_t{order[3]} << 24;
        for (int k = 0; k < 4; ++k) p.slot_[order[k] & 3] = static_cast<std::uint8_t>(k);
        return p;
    }
    // Packed bytes from elsewhere; nullopt unless they are a permutation.
    static constexpr std::optional<SuitPerm> from_packed(std::uint32_t packed) {
        std::array<Suit, 4> order{};
        unsigned seen = 0;
        for (int k = 0; k < 4; ++k) {
            order[k] = static_cast<Suit>(packed >> (8 * k));
            if (order[k] > 3) return std::nullopt;
            seen |= 1u << order[k];
        }
        if (seen != 0xF) return std::nullopt;
        return from_order(order);
    }

    constexpr std::uint32_t packed() const { return packed_; }
    // The real suit in canonical slot k (0..3).
    constexpr Suit suit(unsigned k) const { return static_cast<Suit>(packed_ >> (8 * (k & 3)) & 3); }
    // The canonical slot of real suit s (0..3); the inverse permutation.
    constexpr std::uint8_t slot(Suit s) const { return slot_[s & 3]; }
    constexpr const std::array<std::uint8_t, 4>& slots() const { return slot_; }
    constexpr bool is_identity() const { return packed_ == IDENTITY; }

    constexpr bool operator==(const SuitPerm& o) const { return packed_ == o.packed_; }

  private:
    std::uint32_t packed_ = IDENTITY;
    std::array<std::uint8_t, 4> slot_ = {0, 1, 2, 3};
};

// Cards: real card c is canonical card 8 * slot(suit of c) + rank of c, and
// back. Cards 0..31.
constexpr Card canonical_card(SuitPerm p, Card c) {
    return static_cast<Card>(8 * p.slot(engine::suit_of(c)) + engine::rank_of(c));
}
constexpr Card real_card(SuitPerm p, Card canonical) {
    return static_cast<Card>(8 * p.suit(canonical >> 3) + (canonical & 7));
}

// Card sets: suit byte k of the canonical set is the suit byte of the real
// suit in slot k.
constexpr CardMask canonical_cards(SuitPerm p, CardMask real) {
    CardMask out = 0;
    for (unsigned k = 0; k < 4; ++k) out |= CardMask{engine::suit_byte(real, p.suit(k))} << (8 * k);
    return out;
}
constexpr CardMask real_cards(SuitPerm p, CardMask canonical) {
    CardMask out = 0;
    for (unsigned k = 0; k < 4; ++k)
        out |= CardMask{engine::suit_byte(canonical, static_cast<Suit>(k))} << (8 * p.suit(k));
    return out;
}

// Bid actions: a bid or capot keeps its level and moves its suit to the
// suit's slot; pass, coinche, surcoinche and codes above 42 are unchanged.
constexpr BidAction canonical_bid_action(SuitPerm p, BidAction a) {
    if (a >= 1 && a <= 36) return static_cast<BidAction>(((a - 1) & ~3) + p.slot((a - 1) & 3) + 1);
    if (a >= 37 && a <= 40) return static_cast<BidAction>(37 + p.slot(static_cast<Suit>(a - 37)));
    return a;
}
// The reverse: a canonical action back to real suits.
constexpr BidAction permute_bid_action(BidAction c, SuitPerm p) {
    if (c >= 1 && c <= 36) return static_cast<BidAction>(((c - 1) & ~3) + p.suit((c - 1) & 3) + 1);
    if (c >= 37 && c <= 40) return static_cast<BidAction>(37 + p.suit(c - 37));
    return c;
}

// A 43-bit set of legal bid actions with every action taken to its
// canonical action; bits above 42 are dropped.
constexpr std::uint64_t canonical_bid_mask(SuitPerm p, std::uint64_t legal) {
    std::uint64_t out = 0;
    for (BidAction a = 0; a < engine::NUM_BID_ACTIONS; ++a)
        if (legal >> a & 1) out |= std::uint64_t{1} << canonical_bid_action(p, a);
    return out;
}

} // namespace duvrel::suit_perm
