// The project's random generator: ChaCha with 12 rounds, seeded from a 64-bit
// seed (key expanded by PCG32) or from the operating system. The streams are
// part of the system's behaviour: a seed fixes every deal and every search.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace duvrel::platform {

// One ChaCha block: 16 output words for key, 64-bit counter and 64-bit stream.
void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                  std::uint64_t stream, int rounds, std::array<std::uint32_t, 16>& out);

// The interface samplers draw through, so tests can inject a scripted source.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual std::uint32_t next_u32() = 0;
};

class Rng final : public RandomSource {
  public:
    static Rng from_seed(std::uint64_t seed);
    static Rng from_os(); // fatal when the entropy source fails
    static Rng from_key(const std::array<std::uint32_t, 8>& key);

    std::uint32_t next_u32() override {
        if (index_ == BUFFERED) refill();
        return buffer_[index_++];
    }

  private:
    // Four blocks are computed at once, one per SIMD lane.
    static constexpr std::uint32_t BUFFERED = 64;

    Rng() = default;
    void refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, BUFFERED> buffer_{};
    std::uint32_t index_ = BUFFERED;
};

// The draws below work on any generator with next_u32(); templates so that a
// concrete Rng needs no virtual call.

template <class G> std::uint64_t next_u64(G& g) {
    std::uint64_t lo = g.next_u32();
    std::uint64_t hi = g.next_u32();
    return lo | (hi << 32);
}

[[noreturn]] void fatal_empty_range();

// Uniform integer in [0, n) for a 32-bit range.
template <class G> std::uint32_t below(G& g, std::uint32_t n) {
    if (n == 0) fatal_empty_range();
    const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const std::uint64_t m = std::uint64_t{g.next_u32()} * n;
        if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
    }
}

// Uniform integer in [0, n) for an 8- or 16-bit range, with the exact zone
// UINT32_MAX - (2^32 mod n). That remainder is below n, so a low half of at
// most UINT32_MAX - n is inside the zone without computing it: the division
// is paid only near the top of the range.
template <class G> std::uint32_t below_small(G& g, std::uint32_t n) {
    if (n == 0) fatal_empty_range();
    for (;;) {
        const std::uint64_t m = std::uint64_t{g.next_u32()} * n;
        const auto low = static_cast<std::uint32_t>(m);
        if (low <= UINT32_MAX - n || low <= UINT32_MAX - ((UINT32_MAX - n + 1) % n))
            return static_cast<std::uint32_t>(m >> 32);
    }
}

// Uniform float in [0, 1) from the top 24 bits of one draw.
template <class G> float uniform_float(G& g) {
    return static_cast<float>(g.next_u32() >> 8) * (1.0f / 16777216.0f);
}

template <class G, class T> void shuffle(G& g, T* data, std::size_t len) {
    for (std::size_t i = len; i-- > 1;) {
        const std::size_t j = below(g, static_cast<std::uint32_t>(i + 1));
        std::swap(data[i], data[j]);
    }
}

} // namespace duvrel::platform
