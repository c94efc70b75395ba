#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
} // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(IoError::os(EINVAL));
    // O_NONBLOCK so that opening a FIFO does not wait for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) return std::unexpected(IoError::os(errno));
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(IoError::os(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError{IoError::Kind::Os, EINVAL, "not a regular file"});
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::os(errno));
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

} // namespace duvrel::platform
