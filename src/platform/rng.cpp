#include "platform/rng.hpp"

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

void Rng::refill() {
    chacha_block(key_, counter_, 0, ROUNDS, block_);
    ++counter_;
    index_ = 0;
}

void fatal_empty_range() { fatal("cannot sample empty range"); }

} // namespace duvrel::platform
