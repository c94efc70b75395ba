// Whole-file reads for weight, model and spec files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace duvrel::platform {

// An I/O error: an operating-system error passed through, or invalid data
// found by a loader. `message` is the display text.
struct IoError {
    enum class Kind : std::uint8_t { Os, InvalidData };
    Kind kind;
    int os_code; // errno for Kind::Os, 0 otherwise
    std::string message;

    static IoError os(int code);
    static IoError invalid_data(std::string message) {
        return {Kind::InvalidData, 0, std::move(message)};
    }
};

// The operating system's text of an errno value, "{text} (os error {code})";
// safe to call from any thread.
std::string os_error_message(int code);

// Reads a regular file whole. A directory, FIFO, device or socket is refused
// without reading from it.
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::string& path);

} // namespace duvrel::platform
