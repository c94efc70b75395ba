// The double-dummy solver's transposition table: one flat array of 64-bit
// entries indexed by masking, owned by its caller and kept across solves,
// with the packing of an entry and the key of a search node.
//
// A table serves one deal per solve: each solve starts a new generation,
// whose tag every entry it writes carries, so entries of earlier solves no
// longer match and the table behaves as a fresh one without being cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/types.hpp"

namespace duvrel::search {

// One 64-bit word: bits 0-15 tag (2 x generation), 16-20 best card,
// 21-23 bound, 24-39 value minus the node's points[NS] (16-bit two's
// complement), 40-63 the top 24 bits of the node's mixed key.
using TranspositionEntry = std::uint64_t;

enum Bound : std::uint8_t { BOUND_EXACT = 0, BOUND_LOWER = 1, BOUND_UPPER = 2 };

class TranspositionTable {
  public:
    static constexpr std::size_t DEFAULT_ENTRIES = 0x40000; // 2 MiB
    static constexpr std::uint32_t MAX_GENERATION = 0x7fff;

    // Zero-filled; `entries` must be a power of two (fatal otherwise).
    explicit TranspositionTable(std::size_t entries = DEFAULT_ENTRIES);

    TranspositionEntry* data() { return entries_.get(); }
    const TranspositionEntry* data() const { return entries_.get(); }
    std::size_t size() const { return size_; }

    // Starts a solve: clears the table and restarts at generation 1 when the
    // generation has reached MAX_GENERATION or a clear is requested, else
    // advances the generation. Returns the solve's tag, 2 x generation.
    std::uint16_t start_solve();

    std::uint32_t generation = 0; // of the last solve
    bool clear_request = false;

  private:
    struct Free {
        std::size_t bytes;
        void operator()(TranspositionEntry* p) const;
    };
    std::unique_ptr<TranspositionEntry[], Free> entries_;
    std::size_t size_;
};

// The mixed key of a node: FNV-1a over whole values (the cards played, the
// trick on the table by seat as little-endian bytes, its leader and card
// count, North-South's tricks), then half of the MurmurHash3 finaliser. The
// hands are not part of it: a table serves one deal per generation.
inline std::uint64_t mixed_key(engine::CardMask played, std::uint32_t trick, std::uint8_t leader,
                               std::uint8_t count, std::uint8_t ns_tricks) {
    constexpr std::uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
    constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;
    std::uint64_t h = FNV_BASIS;
    h = (h ^ played) * FNV_PRIME;
    h = (h ^ (std::uint64_t{trick} | (std::uint64_t{leader} << 32) | (std::uint64_t{count} << 40))) *
        FNV_PRIME;
    h = (h ^ ns_tricks) * FNV_PRIME;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h;
}

// The slot of a key in a table of mask + 1 entries.
inline std::uint64_t slot_of(std::uint64_t key, std::uint64_t mask) {
    return (key ^ (key >> 33)) & mask;
}

// The key bits an entry keeps to tell its node from others of its slot.
inline constexpr std::uint64_t CHECK_MASK = ~std::uint64_t{0} << 40;

// `rel` is the value minus the node's North-South points, so one entry
// serves every path to the node.
inline TranspositionEntry pack_entry(std::uint16_t tag, engine::Card best, Bound bound, int rel,
                                     std::uint64_t key) {
    return std::uint64_t{tag} | (std::uint64_t{best} << 16) | (std::uint64_t{bound} << 21) |
           (std::uint64_t{static_cast<std::uint16_t>(rel)} << 24) | (key & CHECK_MASK);
}

// Whether an entry was written by the solve of `tag` for the node of `key`.
inline bool entry_matches(TranspositionEntry e, std::uint16_t tag, std::uint64_t key) {
    return (e & 0xfffe) == tag && ((e ^ key) & CHECK_MASK) == 0;
}
inline std::uint16_t entry_tag(TranspositionEntry e) { return static_cast<std::uint16_t>(e); }
inline engine::Card entry_card(TranspositionEntry e) { return (e >> 16) & 31; }
inline unsigned entry_bound(TranspositionEntry e) { return (e >> 21) & 7; }
inline int entry_relative_value(TranspositionEntry e) { return static_cast<std::int16_t>(e >> 24); }

} // namespace duvrel::search
