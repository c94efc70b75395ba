#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace duvrel::platform {

std::string os_error_message(int code) {
    char buf[256];
    // The GNU form: returns the text, in `buf` or a static string.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

IoError IoError::os(int code) { return {Kind::Os, code, os_error_message(code)}; }

namespace {
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

IoError too_large(std::size_t max_bytes) {
    return IoError::invalid_data(fmt::format("file larger than {} bytes", max_bytes));
}

} // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::string& path,
                                                            std::size_t max_bytes,
                                                            const SizeCheck& check_size) {
    if (path.find('\0') != std::string::npos) return std::unexpected(IoError::os(EINVAL));
    // O_NONBLOCK so that opening a FIFO does not wait for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) return std::unexpected(IoError::os(errno));
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(IoError::os(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError{IoError::Kind::Os, EINVAL, "not a regular file"});
    const auto reported = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    if (check_size)
        if (auto refused = check_size(reported)) return std::unexpected(std::move(*refused));
    if (reported > max_bytes) return std::unexpected(too_large(max_bytes));

    // One byte beyond the bound tells a file that grew past it; a file read
    // to its reported size needs one more read to see its end.
    const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : SIZE_MAX;
    constexpr std::size_t CHUNK = 1 << 16;
    std::vector<std::uint8_t> data(
        static_cast<std::size_t>(std::min<std::uint64_t>(reported > 0 ? reported + 1 : CHUNK, limit)));
    std::size_t n = 0;
    for (;;) {
        if (n == data.size()) {
            if (n >= limit) break;
            data.resize(n + std::min(std::max(n, CHUNK), limit - n));
        }
        const ssize_t got = ::read(f.fd, data.data() + n, data.size() - n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::os(errno));
        }
        if (got == 0) break;
        n += static_cast<std::size_t>(got);
    }
    if (n > max_bytes) return std::unexpected(too_large(max_bytes));
    data.resize(n);
    return data;
}

} // namespace duvrel::platform
