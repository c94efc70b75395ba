/*
 * Produces the ChaCha word stream behind Rng and the ways to key it. The factories set only the
 * key; the first draw finds the buffer used up and calls refill, which computes four consecutive
 * blocks with SSE2. chacha_block is the scalar form for one block, with stream and round count
 * left open; for stream 0 and 12 rounds it gives the same words as the SIMD code. Any change to
 * the word order changes what a given key draws.
 */
#include "platform/rng.hpp"

#include <emmintrin.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/fatal.hpp"

namespace duvrel::platform {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return std::rotl(v, n); }

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = rotl(d, 16);
    c += d; b ^= c; b = rotl(b, 12);
    a += b; d ^= a; d = rotl(d, 8);
    c += d; b ^= c; b = rotl(b, 7);
}

constexpr int ROUNDS = 12;

} // namespace

void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                  std::uint64_t stream, int rounds, std::array<std::uint32_t, 16>& out) {
    std::array<std::uint32_t, 16> s = {
        0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
        key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
        static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
        static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
    std::array<std::uint32_t, 16> x = s;
    // Each pass does two rounds, columns and then diagonals, so 12 rounds take 6 passes and an odd
    // count is rounded up.
    for (int i = 0; i < rounds; i += 2) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    // Without adding the input back, the rounds could be run backwards from the output to recover
    // the key.
    for (int i = 0; i < 16; ++i) out[i] = x[i] + s[i];
}

Rng Rng::from_key(const std::array<std::uint32_t, 8>& key) {
    Rng r;
    r.key_ = key;
    return r;
}

Rng Rng::from_seed(std::uint64_t seed) {
    // Eight PCG32 XSH-RR outputs, each a little-endian key word.
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        // The state advances before each output, and the top five bits of the new state choose the
        // rotation, 0 to 31.
        state = state * 6364136223846793005ull + 11634580027462260723ull;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
    return from_key(key);
}

Rng Rng::from_os() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // The call may return fewer bytes than asked for, so the loop continues at `got` until all
        // 32 are filled.
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal(std::string("operating-system entropy source failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::array<std::uint32_t, 8> key{};
    std::memcpy(key.data(), bytes.data(), bytes.size());
    return from_key(key);
}

namespace {

template <int N> inline __m128i rotl4(__m128i v) {
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

inline void quarter4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = _mm_add_epi32(a, b); d = rotl4<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl4<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b); d = rotl4<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl4<7>(_mm_xor_si128(b, c));
}

// Blocks counter .. counter + 3 of stream 0, written block after block.
void chacha_four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                        std::uint32_t* out) {
    std::uint32_t lo[4], hi[4];
    for (int i = 0; i < 4; ++i) {
        // The sum is 64 bits wide, so a carry reaches the high word: from counter 0xFFFFFFFE the
        // low words are 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and the high words 0, 0, 1, 1.
        lo[i] = static_cast<std::uint32_t>(counter + i);
        hi[i] = static_cast<std::uint32_t>((counter + i) >> 32);
    }
    // Each vector holds one state word for all four blocks; only the counter words 12 and 13
    // differ between lanes.
    __m128i s[16];
    const std::uint32_t constants[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 4; ++i) s[i] = _mm_set1_epi32(static_cast<int>(constants[i]));
    for (int i = 0; i < 8; ++i) s[4 + i] = _mm_set1_epi32(static_cast<int>(key[i]));
    s[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    s[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    s[14] = _mm_setzero_si128();
    s[15] = _mm_setzero_si128();
    __m128i x[16];
    for (int i = 0; i < 16; ++i) x[i] = s[i];
    for (int r = 0; r < ROUNDS; r += 2) {
        quarter4(x[0], x[4], x[8], x[12]);
        quarter4(x[1], x[5], x[9], x[13]);
        quarter4(x[2], x[6], x[10], x[14]);
        quarter4(x[3], x[7], x[11], x[15]);
        quarter4(x[0], x[5], x[10], x[15]);
        quarter4(x[1], x[6], x[11], x[12]);
        quarter4(x[2], x[7], x[8], x[13]);
        quarter4(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], s[i]);
    // x[w] holds word w of the four blocks: transpose groups of four words.
    for (int w = 0; w < 16; w += 4) {
        // For w = 0, t0 holds words 0 and 1 of blocks 0 and 1, and t2 their words 2 and 3; b0 is
        // then words 0 to 3 of block 0, and b1 the same words of block 1, stored 16 words later.
        const __m128i t0 = _mm_unpacklo_epi32(x[w], x[w + 1]);
        const __m128i t1 = _mm_unpackhi_epi32(x[w], x[w + 1]);
        const __m128i t2 = _mm_unpacklo_epi32(x[w + 2], x[w + 3]);
        const __m128i t3 = _mm_unpackhi_epi32(x[w + 2], x[w + 3]);
        const __m128i b0 = _mm_unpacklo_epi64(t0, t2), b1 = _mm_unpackhi_epi64(t0, t2);
        const __m128i b2 = _mm_unpacklo_epi64(t1, t3), b3 = _mm_unpackhi_epi64(t1, t3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 * 16 + w), b0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 * 16 + w), b1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * 16 + w), b2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * 16 + w), b3);
    }
}

} // namespace

// Overwrites all 64 words, so it may run only once they are used up; the first call covers blocks
// 0 to 3, the next 4 to 7.
void Rng::refill() {
    chacha_four_blocks(key_, counter_, buffer_.data());
    counter_ += 4;
    index_ = 0;
}

// Throws before below would shift by 32 or below_small would divide by zero.
void fatal_empty_range() { fatal("cannot sample empty range"); }

} // namespace duvrel::platform
