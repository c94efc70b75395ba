#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/rng.hpp"

using namespace duvrel::platform;

namespace {

// Replays fixed 32-bit outputs.
struct Scripted final : RandomSource {
    std::deque<std::uint32_t> words;
    std::uint32_t next_u32() override {
        if (words.empty()) throw duvrel::Fatal("script exhausted");
        const auto w = words.front();
        words.pop_front();
        return w;
    }
};

} // namespace

// ChaCha20 keystream vectors with a 64-bit nonce, block counter 0.
TEST(ChaCha, BlockFunctionMatchesPublishedVectorsAt20Rounds) {
    std::array<std::uint32_t, 16> out{};
    chacha_block({}, 0, 0, 20, out); // key 0, nonce 0: 76 b8 e0 ad a0 f1 3d 90 ... b2 ee 65 86
    EXPECT_EQ(out[0], 0xade0b876u);
    EXPECT_EQ(out[1], 0x903df1a0u);
    EXPECT_EQ(out[15], 0x8665eeb2u);
    std::array<std::uint32_t, 8> key{};
    key[7] = 0x01000000u; // last key byte 1: 45 40 f0 5a 9f 1f b2 96 ...
    chacha_block(key, 0, 0, 20, out);
    EXPECT_EQ(out[0], 0x5af04045u);
    EXPECT_EQ(out[1], 0x96b21f9fu);
    chacha_block({}, 0, 0x0100000000000000ull, 20, out); // last nonce byte 1: de 9c ba 7b ...
    EXPECT_EQ(out[0], 0x7bba9cdeu);
}

TEST(Rng, SeededStreamsRepeatAndDiffer) {
    Rng a = Rng::from_seed(7), b = Rng::from_seed(7), c = Rng::from_seed(8);
    std::vector<std::uint32_t> xa, xb, xc;
    for (int i = 0; i < 40; ++i) { // crosses a block boundary
        xa.push_back(a.next_u32());
        xb.push_back(b.next_u32());
        xc.push_back(c.next_u32());
    }
    EXPECT_EQ(xa, xb);
    EXPECT_NE(xa, xc);
}

TEST(Rng, StreamIsTwelveRoundBlocksInOrder) {
    // From a seed, the key is eight PCG32 outputs; the stream is blocks 0, 1, ...
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = 42;
    for (auto& w : key) {
        state = state * 6364136223846793005ull + 11634580027462260723ull;
        w = std::rotr(static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27),
                      static_cast<int>(state >> 59));
    }
    Rng r = Rng::from_seed(42);
    for (std::uint64_t block = 0; block < 9; ++block) { // crosses two refills
        std::array<std::uint32_t, 16> expect{};
        chacha_block(key, block, 0, 12, expect);
        for (auto w : expect) EXPECT_EQ(r.next_u32(), w);
    }
    Rng s = Rng::from_seed(42);
    const std::uint32_t lo = s.next_u32(), hi = s.next_u32();
    Rng t = Rng::from_seed(42);
    EXPECT_EQ(next_u64(t), (std::uint64_t{hi} << 32) | lo);
}

TEST(Rng, BelowRejectsTheBiasedZone) {
    // n = 3: zone = (3 << 30) - 1 = 0xBFFFFFFF.
    Scripted g;
    g.words = {0xFFFFFFFFu, 0x55555556u};
    // 0xFFFFFFFF * 3 has low half 0xFFFFFFFD > zone: drawn again.
    EXPECT_EQ(below(g, 3), 1u); // 0x55555556 * 3 = 0x1_00000002
    EXPECT_TRUE(g.words.empty());
    // 8/16-bit range: exact zone UINT32_MAX - (2^32 % n).
    // 0x55555555 * 3 has low half 0xFFFFFFFF, above that zone (0xFFFFFFFE).
    Scripted h;
    h.words = {0x55555555u, 0x80000000u};
    EXPECT_EQ(below_small(h, 3), 1u);
    EXPECT_TRUE(h.words.empty());
    EXPECT_THROW(below(h, 0), duvrel::Fatal);
}

TEST(Rng, BelowSmallMatchesItsExactZone) {
    // The draw by its definition: accept a low half of at most the zone.
    const auto reference = [](std::uint32_t x, std::uint32_t n, bool& accepted) {
        const std::uint32_t zone = UINT32_MAX - ((UINT32_MAX - n + 1) % n);
        const std::uint64_t m = std::uint64_t{x} * n;
        accepted = static_cast<std::uint32_t>(m) <= zone;
        return static_cast<std::uint32_t>(m >> 32);
    };
    Rng rng = Rng::from_seed(11);
    for (std::uint32_t n : {1u, 2u, 3u, 5u, 7u, 24u, 255u, 256u, 1000u, 65535u, 65536u}) {
        // Words just inside and outside the zone, and random ones.
        std::vector<std::uint32_t> words;
        const std::uint32_t zone = UINT32_MAX - ((UINT32_MAX - n + 1) % n);
        for (std::uint32_t x = 0; x < 64; ++x) words.push_back(UINT32_MAX - x);
        for (std::uint64_t k = 1; k <= n && k < 64; ++k)
            words.push_back(static_cast<std::uint32_t>((k << 32) / n)); // low half near 0 or the top
        for (int i = 0; i < 2000; ++i) words.push_back(rng.next_u32());
        for (const std::uint32_t x : words) {
            bool accepted = false;
            const std::uint32_t want = reference(x, n, accepted);
            Scripted g;
            g.words = {x, 0u}; // a rejected word is followed by 0, which every zone accepts
            EXPECT_EQ(below_small(g, n), accepted ? want : 0u) << n << " " << x << " " << zone;
        }
    }
}

TEST(Rng, FloatAndShuffle) {
    Scripted g;
    g.words = {0xFFFFFFFFu, 0x00000100u};
    EXPECT_EQ(uniform_float(g), 16777215.0f / 16777216.0f);
    EXPECT_EQ(uniform_float(g), 1.0f / 16777216.0f);
    // Shuffle of 3: i = 2 draws below 3, then i = 1 below 2.
    Scripted s;
    s.words = {0x00000000u, 0x80000000u}; // j = 0, then j = 1
    std::array<int, 3> v = {10, 11, 12};
    shuffle(s, v.data(), v.size());
    EXPECT_EQ(v, (std::array<int, 3>{12, 11, 10}));
}

TEST(Rng, OsSeededGeneratorsDiffer) {
    Rng a = Rng::from_os(), b = Rng::from_os();
    EXPECT_NE(next_u64(a), next_u64(b));
}
