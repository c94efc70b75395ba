#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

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

// An open file descriptor, closed when dropped.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

IoError too_large(std::size_t max_bytes) {
    return IoError::invalid_data(fmt::format("file larger than {} bytes", max_bytes));
}

struct OpenFile {
    Fd fd;
    std::uint64_t reported; // the size the file reports, 0 for none
};

// Opens a regular file for reading; a directory, FIFO, device or socket is
// refused without reading from it.
std::expected<OpenFile, IoError> open_regular(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(IoError::os(EINVAL));
    // O_NONBLOCK so that opening a FIFO does not wait for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.get() < 0) return std::unexpected(IoError::os(errno));
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(IoError::os(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError{IoError::Kind::Os, EINVAL, "not a regular file"});
    return OpenFile{std::move(f), static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0)};
}

// Reads into buf[0, size) until it is full or the file ends; the bytes read.
std::expected<std::size_t, IoError> read_some(int fd, std::uint8_t* buf, std::size_t size) {
    std::size_t n = 0;
    while (n < size) {
        const ssize_t got = ::read(fd, buf + n, size - n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::os(errno));
        }
        if (got == 0) break;
        n += static_cast<std::size_t>(got);
    }
    return n;
}

} // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_file_head(const std::string& path,
                                                                 std::size_t max_bytes) {
    auto file = open_regular(path);
    if (!file) return std::unexpected(std::move(file.error()));
    std::vector<std::uint8_t> data(max_bytes);
    auto n = read_some(file->fd.get(), data.data(), data.size());
    if (!n) return std::unexpected(std::move(n.error()));
    data.resize(*n);
    return data;
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::string& path,
                                                            std::size_t max_bytes,
                                                            const SizeCheck& check_size) {
    auto file = open_regular(path);
    if (!file) return std::unexpected(std::move(file.error()));
    const int fd = file->fd.get();
    const std::uint64_t reported = file->reported;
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
        auto got = read_some(fd, data.data() + n, data.size() - n);
        if (!got) return std::unexpected(std::move(got.error()));
        n += *got;
        if (n < data.size()) break; // the end of the file
    }
    if (n > max_bytes) return std::unexpected(too_large(max_bytes));
    data.resize(n);
    return data;
}

} // namespace duvrel::platform
