#include "harness.hpp"

#include <cstdio>
#include <cstdlib>

namespace duvrel::fuzz {

void broken(std::string_view what) {
    std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// Decodes each sequence and checks the code point it gives, rather than
// the bytes that may follow a lead byte: the readers check bytes, so this
// is a second way to the same answer.
bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned b = s[i];
        const std::size_t len = b < 0x80 ? 1 : b >> 5 == 6 ? 2 : b >> 4 == 14 ? 3 : b >> 3 == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        std::uint32_t cp = len == 1 ? b : b & (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) {
            if (s[i + k] >> 6 != 2) return false;
            cp = cp << 6 | (s[i + k] & 0x3Fu);
        }
        static constexpr std::uint32_t LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < LEAST[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

} // namespace duvrel::fuzz
