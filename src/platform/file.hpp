// Whole-file reads for weight, model and bot-spec files, each bounded by the
// largest file its reader can accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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

// Sees the size a file reports before anything is read from it (0 for the
// files of /proc and the like, which report none) and returns the reader's
// own error for a size it can never accept.
using SizeCheck = std::function<std::optional<IoError>(std::uint64_t size)>;

// Reads a regular file whole, never more than `max_bytes` bytes of it: the
// largest file the reader can accept. A directory, FIFO, device or socket is
// refused without reading from it; then `check_size` (when given) sees the
// reported size; then a reported size above max_bytes is refused. A file
// that reports no size, or grows while it is read, is read up to max_bytes
// and one byte more: more than max_bytes is refused as "file larger than
// {max_bytes} bytes".
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::string& path,
                                                            std::size_t max_bytes,
                                                            const SizeCheck& check_size = {});

// The first `max_bytes` bytes of a regular file (all of a shorter one), for a
// reader that learns the size it accepts from a header. Files are refused as
// read_file refuses them.
std::expected<std::vector<std::uint8_t>, IoError> read_file_head(const std::string& path,
                                                                 std::size_t max_bytes);

} // namespace duvrel::platform
