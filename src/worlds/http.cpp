/*
 * Sends one HTTP/1.1 request over a fresh TCP connection and returns the body of a 2xx answer as
 * UTF-8 text. http_request runs the steps in order: split the URL, connect, send, read until the
 * peer closes, then parse the collected bytes. One deadline, fixed before connecting, is handed to
 * the connect, send and read steps, so time spent in one is gone for the next. The socket is
 * non-blocking: a step tries its call first and polls only when that call would block. Failures
 * come back as world-source errors.
 */
#include "worlds/http.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/file.hpp"

namespace duvrel::worlds {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Folds ASCII letters only, so bytes from 0x80 up pass unchanged whatever the locale.
char lower(std::uint8_t c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The view borrows the bytes and must not outlive them.
std::string_view as_text(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<std::uint8_t>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<std::uint8_t>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(static_cast<std::uint8_t>(x)) == lower(static_cast<std::uint8_t>(y));
           });
}

// Offset of `needle` in `hay`, or npos.
std::size_t find(Bytes hay, std::string_view needle, std::size_t from = 0) {
    return as_text(hay).find(needle, from);
}

// -1 marks a character that is no hex digit; parse_unsigned also refuses digits at or above its
// base, so 'a' fails in base 10.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned number of `base` (10 or 16) with an optional leading "+",
// nothing when empty, not all digits or above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, int base, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        const int d = hex_digit(c);
        if (d < 0 || d >= base) return std::nullopt;
        // Tests v * base + d > max without computing it, since the product could wrap. With base
        // 10 and max 65535, v = 6553 and d = 5 pass because (65535 - 5) / 10 is 6553, while d = 6
        // gives 6552 and is refused.
        if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return v;
}

AgentError failure(std::string_view prefix, std::string_view what, std::string_view message) {
    return AgentError::world_source(fmt::format("{}: {}: {}", prefix, what, message));
}

AgentError os_failure(std::string_view prefix, std::string_view what, int code) {
    return failure(prefix, what, platform::os_error_message(code));
}

// A socket closed on every path.
class Socket {
  public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
    // owner.
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Frees the resolver's list on every return from open_connection, which reads the entries in place
// while it tries them.
struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) ::freeaddrinfo(list);
    }
};

// Waits until the socket is ready for `events` or the deadline passes:
// 0 when ready, else an errno value (ETIMEDOUT at the deadline).
int wait_ready(int fd, short events, platform::Instant deadline) {
    for (;;) {
        const auto now = platform::now();
        if (now >= deadline) return ETIMEDOUT;
        // Rounded up: with 0.4 ms left, truncation would give poll a time-out of 0 and the loop
        // would spin until the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, events, 0};
        // The cap keeps the count within poll's int. A wait ended by the cap, or by a signal, goes
        // round again with the remaining time computed afresh.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
        if (r > 0) return 0; // ready, or an error/hang-up the next call reports
        if (r < 0 && errno != EINTR) return errno;
    }
}

// One non-blocking connection to the first address that accepts; 0 or errno.
int connect_to(const addrinfo& ai, platform::Instant deadline, Socket& out) {
    // SOCK_NONBLOCK makes connect, send and recv return at once, which leaves the waiting to
    // wait_ready and its deadline. SOCK_CLOEXEC keeps the descriptor from being inherited by a
    // program started with exec.
    Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai.ai_protocol));
    if (!s) return errno;
    if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // An interrupted connect goes on asynchronously, like one in progress.
        if (errno != EINPROGRESS && errno != EINTR) return errno;
        if (const int e = wait_ready(s.fd(), POLLOUT, deadline)) return e;
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 when connected,
        // else the reason, such as ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        if (err != 0) return err;
    }
    // Ownership leaves only on success; on the earlier returns s closes the descriptor itself.
    out = std::move(s);
    return 0;
}

AgentResult<Socket> open_connection(const HttpTarget& t, std::string_view prefix,
                                    platform::Instant deadline) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted. AI_NUMERICSERV fits because parse_http_url yields a
    // decimal port, so no service name has to be looked up.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    AddrInfo ai;
    if (const int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &ai.list)) {
        if (rc == EAI_SYSTEM) return std::unexpected(os_failure(prefix, "connect", errno));
        return std::unexpected(failure(prefix, "connect", ::gai_strerror(rc)));
    }
    // Reported only if the list holds no address; otherwise each attempt overwrites it, and the
    // caller sees the error of the last one tried.
    int last = ECONNREFUSED;
    for (const addrinfo* a = ai.list; a; a = a->ai_next) {
        Socket s;
        last = connect_to(*a, deadline, s);
        if (last == 0) return s;
        if (last == ETIMEDOUT) break; // the deadline is spent
    }
    return std::unexpected(os_failure(prefix, "connect", last));
}

AgentResult<void> send_all(const Socket& s, std::string_view data, std::string_view prefix,
                           platform::Instant deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which
        // by default would end the process. A short write is normal: the part sent is dropped from
        // data and the loop goes on with the rest.
        const ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            // A peer that keeps the socket just writable is bounded too.
            if (!data.empty() && platform::now() >= deadline)
                return std::unexpected(os_failure(prefix, "write", ETIMEDOUT));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(os_failure(prefix, "write", errno));
        if (const int e = wait_ready(s.fd(), POLLOUT, deadline))
            return std::unexpected(os_failure(prefix, "write", e));
    }
    return {};
}

AgentResult<std::vector<std::uint8_t>> read_all(const Socket& s, std::string_view prefix,
                                                platform::Instant deadline) {
    std::vector<std::uint8_t> data;
    std::uint8_t buf[16384];
    for (;;) {
        const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            // Checked before the insert, so data never grows past the limit; an answer of exactly
            // MAX_RESPONSE_BYTES is still accepted.
            if (data.size() + static_cast<std::size_t>(n) > MAX_RESPONSE_BYTES)
                return std::unexpected(failure(
                    prefix, "read", fmt::format("answer larger than {} bytes", MAX_RESPONSE_BYTES)));
            data.insert(data.end(), buf, buf + n);
            // A server that streams without pause never makes recv wait.
            if (platform::now() >= deadline)
                return std::unexpected(os_failure(prefix, "read", ETIMEDOUT));
            continue;
        }
        // The peer's orderly close marks the end of the answer, which is why the request carries
        // "Connection: close".
        if (n == 0) return data;
        if (errno == EINTR) continue;
        // A connection the server reset or shut down has ended its answer.
        if (errno == ECONNRESET || errno == ENOTCONN || errno == ESHUTDOWN) return data;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(os_failure(prefix, "read", errno));
        if (const int e = wait_ready(s.fd(), POLLIN, deadline))
            return std::unexpected(os_failure(prefix, "read", e));
    }
}

// Whether one header line says the body is chunked: a Transfer-Encoding
// header, its name in any case, that lists the chunked coding.
bool chunked_header(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!iequals(trim(line.substr(0, colon)), "transfer-encoding")) return false;
    std::string_view value = line.substr(colon + 1);
    // The value is a comma-separated list: for "gzip, chunked" the first pass compares "gzip" and
    // the second "chunked". Without a comma, substr(0, npos) takes all that is left.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), "chunked")) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Length of a valid UTF-8 sequence at s[i], or of the maximal prefix of one
// (at least 1) when it is invalid; `valid` tells which.
std::size_t utf8_sequence(Bytes s, std::size_t i, bool& valid) {
    // The lead byte fixes the length and, for some leads, a narrower range for the second byte: E0
    // and F0 exclude overlong forms, ED the surrogates and F4 values above U+10FFFF. Continuation
    // bytes, C0, C1 and F5 upwards cannot start a sequence.
    const std::uint8_t b = s[i];
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else {
        valid = false;
        return 1;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) break;
        const std::uint8_t c = s[i + k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    }
    // For E2 82 41 the loop stops at k = 2 with valid false, so the caller replaces two bytes by
    // one mark and reads 41 afresh.
    valid = k == len;
    return k;
}

} // namespace

AgentResult<HttpTarget> parse_http_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme))
        return std::unexpected(AgentError::world_source(
            fmt::format("unsupported URL scheme: {}", url)));
    std::string_view auth = url.substr(scheme.size());
    // The authority ends at the first slash, question mark or hash. What follows is dropped, since
    // http_request takes its path as a separate argument.
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (auth.empty())
        return std::unexpected(AgentError::world_source(fmt::format("no host in URL: {}", url)));
    const auto invalid = [&] {
        return std::unexpected(
            AgentError::world_source(fmt::format("invalid host in URL: {}", url)));
    };
    // The authority is copied into the Host header, where a space or a line break would spoil the
    // request, so blanks and control characters are refused here.
    for (const char c : auth) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return invalid();
    }
    std::string_view host, port;
    bool has_port = false;
    // Colons inside brackets belong to an IPv6 host, so the port is looked for only after the
    // closing bracket. The brackets are stripped from host, as getaddrinfo expects, but stay in
    // authority.
    if (auth.front() == '[') {
        const std::size_t close = auth.find(']');
        if (close == std::string_view::npos) return invalid();
        host = auth.substr(1, close - 1);
        const std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid();
            port = rest.substr(1);
            has_port = true;
        }
    } else {
        const std::size_t colon = auth.find(':');
        // The host ends at the first colon; a second colon lands in the port, which parse_unsigned
        // then refuses.
        host = auth.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = auth.substr(colon + 1);
            has_port = true;
        }
    }
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return invalid();
    HttpTarget t;
    if (has_port) {
        const auto p = parse_unsigned(port, 10, 65535);
        // An empty port has already failed in parse_unsigned, so front() has a character to read.
        // The leading "+" that function accepts is not allowed in a port.
        if (!p || *p == 0 || port.front() == '+') return invalid();
        t.authority = std::string(auth);
    } else {
        // The default port is written out, so the Host header and the error prefix name a port in
        // either case.
        port = "80";
        t.authority = fmt::format("{}:80", auth);
    }
    t.host = std::string(host);
    t.port = std::string(port);
    return t;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Enough for valid input; a single invalid byte grows to the three bytes of U+FFFD, so the
    // string may still have to reallocate.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
            out.push_back(static_cast<char>(bytes[i++]));
            continue;
        }
        bool valid;
        // k is at least 1 even for invalid input, so the loop always advances.
        const std::size_t k = utf8_sequence(bytes, i, valid);
        if (valid) out.append(reinterpret_cast<const char*>(bytes.data() + i), k);
        else out.append("\xEF\xBF\xBD");
        i += k;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_chunked(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    for (;;) {
        // For "4\r\nabcd\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and pos
        // moves to 9, where the size 0 ends the body. A body that stops before its zero-size chunk
        // finds no further line and is refused, not returned short.
        const std::size_t eol = find(body, "\r\n", pos);
        if (eol == std::string_view::npos) return std::nullopt;
        std::string_view line = as_text(body.subspan(pos, eol - pos));
        // A chunk extension after a semicolon is ignored: "1a;x=1" gives the size 26.
        line = trim(line.substr(0, line.find(';')));
        const auto size = parse_unsigned(line, 16, UINT64_MAX);
        if (!size) return std::nullopt;
        pos = eol + 2;
        if (*size == 0) return out; // trailers ignored
        const std::size_t left = body.size() - pos;
        // Compared with what is left before any addition, because pos plus a huge size could wrap.
        if (*size > left) return std::nullopt;
        const auto n = static_cast<std::size_t>(*size);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(pos),
                   body.begin() + static_cast<std::ptrdiff_t>(pos + n));
        // The chunk's closing CRLF is skipped unread.
        if (left - n < 2) return std::nullopt;
        pos += n + 2;
    }
}

AgentResult<std::string> parse_http_response(std::span<const std::uint8_t> bytes,
                                             std::string_view prefix) {
    // read_all returns what it has when the connection is reset, so an answer may stop anywhere;
    // without the blank line the head is incomplete.
    const std::size_t blank = find(bytes, "\r\n\r\n");
    if (blank == std::string_view::npos)
        return std::unexpected(AgentError::world_source(fmt::format("{}: truncated response", prefix)));
    const std::string_view head = as_text(bytes.first(blank));
    const Bytes body = bytes.subspan(blank + 4);

    // The status: the second white-space-separated word of the head.
    std::string_view words = head;
    // In "HTTP/1.1 200 OK" the words are "HTTP/1.1" and "200". A missing word comes out empty, and
    // parse_unsigned gives nothing for it.
    std::string_view word[2];
    for (auto& w : word) {
        std::size_t a = 0;
        while (a < words.size() && is_space(static_cast<std::uint8_t>(words[a]))) ++a;
        std::size_t b = a;
        while (b < words.size() && !is_space(static_cast<std::uint8_t>(words[b]))) ++b;
        w = words.substr(a, b - a);
        words.remove_prefix(b);
    }
    const auto status = parse_unsigned(word[1], 10, 65535);
    if (word[0].empty() || !status)
        return std::unexpected(AgentError::world_source(fmt::format("{}: no status line", prefix)));
    if (*status < 200 || *status > 299)
        return std::unexpected(
            AgentError::world_source(fmt::format("{}: HTTP {}", prefix, *status)));

    // Header lines after the status line, one by one.
    bool chunked = false;
    // A head with only a status line has no '\n'; min turns npos into head.size(), since substr
    // throws past the end. From here on rest is either empty or starts with the '\n' that the loop
    // removes.
    std::string_view rest = head.substr(std::min(head.size(), head.find('\n')));
    while (!rest.empty() && !chunked) {
        rest.remove_prefix(1); // the '\n' ending the previous line
        const std::size_t nl = rest.find('\n');
        // The '\r' before the '\n' is still on the line; chunked_header trims it from the value.
        chunked = chunked_header(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl);
    }
    if (!chunked) return utf8_lossy(body);
    const auto decoded = decode_chunked(body);
    if (!decoded)
        return std::unexpected(
            AgentError::world_source(fmt::format("{}: chunked response is malformed", prefix)));
    return utf8_lossy(*decoded);
}

AgentResult<std::string> http_request(std::string_view url, std::string_view method,
                                      std::string_view path, std::optional<std::string_view> body,
                                      std::chrono::milliseconds timeout) {
    auto target = parse_http_url(url);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::string prefix = fmt::format("{}{}", target->authority, path);
    // A zero time-out would mean "no limit" to poll-based waiting.
    if (timeout <= std::chrono::milliseconds::zero())
        return std::unexpected(os_failure(prefix, "set timeout", EINVAL));
    // Beyond a year a time-out is as good as none; the cap keeps the clock
    // arithmetic in range.
    const auto limit = std::chrono::milliseconds(std::int64_t{365} * 24 * 3600 * 1000);
    // Taken before the name lookup, so the time spent there counts against the limit too.
    const platform::Instant deadline = platform::now() + std::min(timeout, limit);

    auto socket = open_connection(*target, prefix, deadline);
    if (!socket) return std::unexpected(std::move(socket.error()));

    // HTTP/1.1 requires the Host header. Method and path go in as given, so the caller must pass a
    // path that starts with a slash and holds no spaces or line breaks.
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n",
                                      method, path, target->authority);
    // A body that is present but empty still sends "Content-Length: 0"; nullopt sends neither
    // header.
    if (body)
        request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                               body->size());
    request += "\r\n";
    if (body) request += *body;
    if (auto sent = send_all(*socket, request, prefix, deadline); !sent)
        return std::unexpected(std::move(sent.error()));

    const auto answer = read_all(*socket, prefix, deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return parse_http_response(*answer, prefix);
}

} // namespace duvrel::worlds
