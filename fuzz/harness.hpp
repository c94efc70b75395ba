// What every fuzz harness shares: the entry point the fuzzers and the
// replay driver call, a broken promise reported as a crash the fuzzer keeps,
// and an input taken apart a few bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One input, whole; returns 0. A broken promise aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace duvrel::fuzz {

// Prints "broken promise: {what}" on standard error and aborts, so that the
// fuzzer keeps the input as a crash.
[[noreturn]] void broken(std::string_view what);
inline void expect(bool ok, std::string_view what) {
    if (!ok) broken(what);
}

// Bytes taken from the front of an input; 0 once it has run out.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
    explicit Input(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    // Up to n bytes, fewer when the input runs out.
    std::span<const std::uint8_t> take(std::size_t n) {
        const auto part = rest_.first(n < rest_.size() ? n : rest_.size());
        rest_ = rest_.subspan(part.size());
        return part;
    }
    std::span<const std::uint8_t> rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

  private:
    std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether the text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

} // namespace duvrel::fuzz
