// The sidecar client: URL rules, the answer parser (status, headers, chunks,
// UTF-8), the hands parser and the request body as pure functions; then the
// HTTP client and SidecarSource against the test world server, run as a
// child process, answering well and badly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isdd_test_util.hpp"
#include "platform/clock.hpp"
#include "world_server.hpp"
#include "worlds/http.hpp"
#include "worlds/sidecar.hpp"

using namespace duvrel::worlds;
using isdd_test::PlayedDeal;
using isdd_test::seeded_deal;
using duvrel::engine::GameState;
using duvrel::engine::Seat;
using duvrel::search::AgentError;
using duvrel::platform::Rng;
using testutil::WorldServer;
using std::chrono::milliseconds;

namespace {

// The span points into the caller's text, which must outlive it. The length is carried along, so
// zero bytes and invalid UTF-8 reach the parser unchanged.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns a text for either outcome, so a result can be streamed into an assertion without asking
// for the error of one that holds a value.
std::string error_of(const auto& r) { return r ? std::string("<no error>") : r.error().message; }

// A source that has seen deal `d` from its start, for the seat to move now.
SidecarSource source_for(const std::string& urls, const PlayedDeal& d, milliseconds timeout,
                         float temperature = 0.8f) {
    // Creating the source, starting the deal and observing actions send no request, so a source
    // with a useless time-out can still be built here and fails only when it samples.
    auto s = SidecarSource::create(urls, timeout, temperature);
    EXPECT_TRUE(s) << error_of(s);
    s->begin(d.start, d.now.current_player);
    GameState g = d.start;
    for (const std::uint8_t a : d.actions) {
        // The source is shown the position before the action, together with the seat that acts, so
        // the step must come second.
        s->observe(g, g.current_player, a);
        g.step(a);
    }
    return std::move(*s);
}

// Posts of the server so far, from its /stats.
int posts(const WorldServer& server) {
    // The count covers POST requests only, so asking for it with a GET does not change it and two
    // readings can be compared.
    const auto r = http_request(server.url(), "GET", "/stats", std::nullopt, milliseconds(5000));
    EXPECT_TRUE(r) << error_of(r);
    if (!r) return -1;
    // The number starts 8 characters on, the length of the key with its quotes and colon. A failed
    // request or a missing key gives -1, which cannot be taken for a count.
    const std::size_t at = r->find("\"posts\":");
    return at == std::string::npos ? -1 : std::atoi(r->c_str() + at + 8);
}

} // namespace

TEST(SidecarUrl, AuthorityRules) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* authority;
    };
    // The port defaults to 80, and path, query and fragment are cut off. An IPv6 address loses its
    // brackets in `host`, but keeps them in `authority`, where they separate the address from the
    // port.
    const Case good[] = {
        {"http://example.org", "example.org", "80", "example.org:80"},
        {"http://127.0.0.1:8080/some/path", "127.0.0.1", "8080", "127.0.0.1:8080"},
        {"http://h?q=1", "h", "80", "h:80"},
        {"http://h:81#frag", "h", "81", "h:81"},
        {"http://[::1]", "::1", "80", "[::1]:80"},
        {"http://[::1]:9000/x", "::1", "9000", "[::1]:9000"},
    };
    for (const Case& c : good) {
        const auto t = parse_http_url(c.url);
        ASSERT_TRUE(t) << c.url << ": " << error_of(t);
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->authority, c.authority) << c.url;
    }
    // The scheme is compared with its case, so "HTTP" is refused. An empty authority is reported
    // as "no host", while a port without a host, as in ":80", is "invalid host". Ports are plain
    // digits from 1 to 65535, so "+80", 0 and 65536 fail. White space and line breaks must be
    // refused because the authority is copied into the Host header, where a line break would start
    // a new header.
    const std::pair<std::string, std::string> bad[] = {
        {"https://h", "unsupported URL scheme: https://h"},
        {"HTTP://h", "unsupported URL scheme: HTTP://h"},
        {",", "unsupported URL scheme: ,"},
        {"http://", "no host in URL: http://"},
        {"http:///x", "no host in URL: http:///x"},
        {"http://?x", "no host in URL: http://?x"},
        {"http://h st", "invalid host in URL: http://h st"},
        {"http://h\r\nX-Injected: 1", "invalid host in URL: http://h\r\nX-Injected: 1"},
        {"http://h\t:80", "invalid host in URL: http://h\t:80"},
        {"http://[::1", "invalid host in URL: http://[::1"},
        {"http://[::1]x", "invalid host in URL: http://[::1]x"},
        {"http://[]:80", "invalid host in URL: http://[]:80"},
        {"http://::1", "invalid host in URL: http://::1"},
        {"http://h:1:2", "invalid host in URL: http://h:1:2"},
        {"http://:80", "invalid host in URL: http://:80"},
        {"http://h:", "invalid host in URL: http://h:"},
        {"http://h:0", "invalid host in URL: http://h:0"},
        {"http://h:65536", "invalid host in URL: http://h:65536"},
        {"http://h:99999999999999999999999", "invalid host in URL: http://h:99999999999999999999999"},
        {"http://h:+80", "invalid host in URL: http://h:+80"},
        {"http://h:http", "invalid host in URL: http://h:http"},
    };
    for (const auto& [url, message] : bad) {
        const auto t = parse_http_url(url);
        ASSERT_FALSE(t) << url;
        EXPECT_EQ(t.error().kind, AgentError::Kind::WorldSource);
        EXPECT_EQ(t.error().message, message);
    }
}

TEST(SidecarUrl, ListSplitting) {
    // Each entry loses the white space around it and its trailing slashes, and is dropped if
    // nothing remains. That is why " / , " gives an empty list.
    EXPECT_EQ(split_url_list(" http://a:1/ ,, http://b:2//,\thttp://c:3\n"),
              (std::vector<std::string>{"http://a:1", "http://b:2", "http://c:3"}));
    EXPECT_EQ(split_url_list("http://a"), std::vector<std::string>{"http://a"});
    EXPECT_TRUE(split_url_list(",").empty());
    EXPECT_TRUE(split_url_list(" / , ").empty());

    // A text without entries is its own single URL, which no request can use.
    const auto s = SidecarSource::create(",", milliseconds(100), 1.0f);
    // Creation succeeds all the same; the bad URL is reported by the first call that has to use
    // it.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->urls(), std::vector<std::string>{","});
    const auto h = s->health_check();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "unsupported URL scheme: ,");
}

TEST(SidecarUrl, RoundRobinCounter) {
    // The counter belongs to the process and other tests may have moved it, so the first value is
    // taken as the base instead of 0.
    const std::size_t first = next_url_index(3);
    for (std::size_t i = 1; i <= 7; ++i) EXPECT_EQ(next_url_index(3), (first + i) % 3);
    // One URL leaves the counter where it is.
    EXPECT_EQ(next_url_index(1), 0u);
    // Eight steps from the base, not nine: the call with one URL in between must not have counted.
    EXPECT_EQ(next_url_index(3), (first + 8) % 3);
}

TEST(SidecarBody, TemperatureText) {
    // The text is the shortest decimal that reads back as the same float, so 0.8f is "0.8" and not
    // the longer expansion of its binary value. Small numbers are written out with their zeros
    // instead of an exponent.
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1"},     {0.8f, "0.8"},   {0.1f, "0.1"},         {1.5f, "1.5"},
        {0.0f, "0"},     {-0.5f, "-0.5"}, {1e-7f, "0.0000001"},   {16777216.0f, "16777216"},
        {2.5e-3f, "0.0025"}, {123456.79f, "123456.79"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(float_text(t), text) << t;
    // Every float reads back from its text, which never has an exponent.
    Rng rng = Rng::from_seed(5);
    for (int i = 0; i < 2000; ++i) {
        std::uint32_t u = rng.next_u32();
        float t;
        // Random bits copied into a float reach every magnitude, very small ones included, which
        // drawing from a numeric range would hardly do. Infinities and NaN also turn up this way
        // and are skipped.
        std::memcpy(&t, &u, sizeof t);
        if (!std::isfinite(t)) continue;
        const std::string s = float_text(t);
        EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), t) << s;
    }
    // JSON has no way to write these values, so they are refused when the source is created, as a
    // configuration error, and not later when a request is built.
    for (const float t : {NAN, INFINITY, -INFINITY}) {
        const auto s = SidecarSource::create("http://127.0.0.1:1", milliseconds(100), t);
        ASSERT_FALSE(s) << t;
        EXPECT_EQ(s.error().kind, AgentError::Kind::Config);
    }
}

TEST(SidecarBody, FixedKeyOrder) {
    auto s = SidecarSource::create("http://h", milliseconds(100), 0.8f);
    ASSERT_TRUE(s);
    // The fourth hand has its top bit set, so it must be printed as unsigned: 4278190080, not a
    // negative number.
    GameState g = GameState::from_hands(3, {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u});
    s->begin(g, 1);
    // The observer in the body is the one passed here, 2, and not the seat 1 given to begin.
    EXPECT_EQ(s->request_body(2, 7),
              "{\"dealer\":3,\"hands\":[255,65280,16711680,4278190080],\"actions\":[],"
              "\"observer\":2,\"n_worlds\":7,\"temperature\":0.8}");
    // The position is not stepped between these calls. The seat and the action in the body come
    // from the arguments, and the hands stay those of the start of the deal.
    s->observe(g, 0, 5);
    s->observe(g, 1, 0);
    s->observe(g, 2, 31);
    EXPECT_EQ(s->request_body(0, 0),
              "{\"dealer\":3,\"hands\":[255,65280,16711680,4278190080],"
              "\"actions\":[[0,5],[1,0],[2,31]],\"observer\":0,\"n_worlds\":0,"
              "\"temperature\":0.8}");
    // A new deal forgets the actions.
    s->begin(GameState::from_hands(0, {1, 2, 4, 8}), 0);
    EXPECT_EQ(s->request_body(1, 1), "{\"dealer\":0,\"hands\":[1,2,4,8],\"actions\":[],"
                                     "\"observer\":1,\"n_worlds\":1,\"temperature\":0.8}");
}

TEST(SidecarAnswer, ParseHands) {
    using W = std::vector<std::array<std::uint32_t, 4>>;
    // Nesting inside the array is ignored: runs of digits are read in order until the array
    // closes, and every four make one world. Numbers before the key or after the array do not
    // count, such as the 9 and the 5 in the fourth case. The 32-bit limit applies to the value and
    // not to the number of digits, so a 7 behind many zeros is accepted.
    const std::pair<const char*, W> good[] = {
        {"{\"hands\":[[1,2,3,4],[5,6,7,8]]}", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"{\"hands\": [1, 2, 3, 4]}", {{1, 2, 3, 4}}},
        {"{\"hands\":[]}", {}},
        {"{\"n\":[9],\"hands\":[[[1,2],[3,4]]],\"tail\":[5]}", {{1, 2, 3, 4}}},
        {"{\"hands\":[4294967295,0,00000000000000000007,1]}", {{4294967295u, 0, 7, 1}}},
        {"{\"hands\":[[-1,2.5,x7]]}", {{1, 2, 5, 7}}}, // digits only: "2.5" is 2 and 5
    };
    for (const auto& [text, expected] : good) {
        const auto w = parse_hands(text);
        ASSERT_TRUE(w) << text;
        ASSERT_EQ(w->size(), expected.size()) << text;
        for (std::size_t i = 0; i < expected.size(); ++i)
            for (int s = 0; s < 4; ++s) EXPECT_EQ(w->at(i).hands[s], expected[i][s]) << text;
    }
    const char* bad[] = {
        "{\"hands\":[1,2,3,4,5,6,7]}",  // not a multiple of four
        "{\"worlds\":[1,2,3,4]}",       // no key
        "{hands:[1,2,3,4]}",            // the key without its quotes
        "{\"hands\":1}",                // no array
        "{\"hands\":[[1,2,3,4]",        // never closed
        "{\"hands\":[4294967296,0,0,0]}", // above 32 bits
        "{\"hands\":[99999999999999999999999,0,0,0]}",
        "",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_hands(text)) << text;
}

TEST(SidecarAnswer, StatusHeadersAndChunks) {
    // The prefix is put in front of every error text, so a failure names the server and path it
    // came from.
    const std::string prefix = "h:1/p";
    // Any status from 200 to 299 is accepted, and the body starts after the first blank line, even
    // if it holds blank lines itself. Header names and the word "chunked" match in either case.
    // With "gzip, chunked" only the chunks are undone. In the last case the literal is split after
    // \xFF because "c" and "d" are hexadecimal digits and would otherwise be read as part of the
    // escape.
    const std::pair<std::string, std::string> good[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", "body"},
        {"HTTP/1.1 +204 No Content\r\n\r\n", ""},
        {"HTTP/1.0 299 X\r\n\r\n\r\n\r\n", "\r\n\r\n"},
        // The Content-Length of the answer is not read.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger", "longer"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd"},
        {"HTTP/1.1 200 OK\r\nX: y\r\nTRANSFER-ENCODING :  CHUNKED \r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         "abcd"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", "z"},
        // Extensions, hexadecimal in either case, a "+", white space, trailers.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4;name=value\r\nabcd\r\nA ; x\r\n0123456789\r\n+2\r\nef\r\n0;last\r\nTrailer: t\r\n\r\n",
         "abcd0123456789ef"},
        // The closing CRLF of a chunk is skipped unread.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", "ab"},
        // Chunks are joined as bytes before the text is decoded.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n",
         "\xC3\xA9"},
        // Only a Transfer-Encoding header makes the body chunked.
        {"HTTP/1.1 200 OK\r\nX-Note: transfer-encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         "4\r\nabcd\r\n0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\n\r\nab\xFF" "cd", "ab\xEF\xBF\xBD" "cd"},
    };
    for (const auto& [answer, body] : good) {
        const auto r = parse_http_response(bytes(answer), prefix);
        ASSERT_TRUE(r) << answer << ": " << error_of(r);
        EXPECT_EQ(*r, body) << answer;
    }
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A number outside 200 to 299 is reported as "HTTP n", but one that cannot be read, is
    // negative or exceeds 65535 counts as no status line. The two huge chunk sizes differ: sixteen
    // F digits are 2^64 - 1, which fits 64 bits but would wrap when added to an offset, while a 1
    // with sixteen zeros is 2^64 and does not fit at all. A body without its closing zero chunk is
    // an error, so a cut-off answer is never taken for a complete one.
    const std::pair<std::string, std::string> bad[] = {
        {"HTTP/1.1 200 OK\r\n", "h:1/p: truncated response"},
        {"", "h:1/p: truncated response"},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "h:1/p: HTTP 503"},
        {"HTTP/1.1 199 Early\r\n\r\n", "h:1/p: HTTP 199"},
        {"HTTP/1.1 300 Moved\r\n\r\n", "h:1/p: HTTP 300"},
        {"HTTP/1.1 0 Zero\r\n\r\n", "h:1/p: HTTP 0"},
        {"\r\n\r\n", "h:1/p: no status line"},
        {"HTTP/1.1\r\n\r\n", "h:1/p: no status line"},
        {"HTTP/1.1 OK 200\r\n\r\n", "h:1/p: no status line"},
        {"HTTP/1.1 65536 Big\r\n\r\n", "h:1/p: no status line"},
        {"HTTP/1.1 -200 Neg\r\n\r\n", "h:1/p: no status line"},
        {chunked + "4\r\nabcd\r\n", "h:1/p: chunked response is malformed"}, // no last chunk
        {chunked + "4\r\nabcd", "h:1/p: chunked response is malformed"},     // no closing CRLF
        {chunked + "4\r\nabcd\r", "h:1/p: chunked response is malformed"},
        {chunked + "5\r\nabcd", "h:1/p: chunked response is malformed"},     // longer than left
        {chunked + "FFFFFFFFFFFFFFFF\r\nab\r\n0\r\n\r\n", "h:1/p: chunked response is malformed"},
        {chunked + "10000000000000000\r\nab\r\n0\r\n\r\n", "h:1/p: chunked response is malformed"},
        {chunked + "zz\r\nab\r\n0\r\n\r\n", "h:1/p: chunked response is malformed"},
        {chunked + "\r\nab\r\n0\r\n\r\n", "h:1/p: chunked response is malformed"},
        {chunked + "+\r\n0\r\n\r\n", "h:1/p: chunked response is malformed"},
        {chunked + "-1\r\n0\r\n\r\n", "h:1/p: chunked response is malformed"},
        {chunked, "h:1/p: chunked response is malformed"},
    };
    for (const auto& [answer, message] : bad) {
        const auto r = parse_http_response(bytes(answer), prefix);
        ASSERT_FALSE(r) << answer;
        EXPECT_EQ(r.error().kind, AgentError::Kind::WorldSource);
        EXPECT_EQ(r.error().message, message) << answer;
    }
}

TEST(SidecarAnswer, Utf8Replacement) {
    // R is U+FFFD in UTF-8. One replacement stands for the longest start of a valid sequence,
    // otherwise for a single byte. E2 82 could still have become a character, so both bytes give
    // one R. ED may not be followed by A0, so ED, A0 and 80 give one each. In the same way F4
    // allows no second byte above 8F, which makes four for F4 90 80 80.
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\x80z", "a" + R + "z"},
        {"\xC0\xAF", R + R},             // overlong lead
        {"\xE0\x80\xAF", R + R + R},     // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},     // surrogate
        {"\xE2\x82", R},                 // cut short at the end
        {"\xE2\x82z", R + "z"},
        {"\xF0\x9F\x98", R},
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\xFF\xFE", R + R},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(bytes(in)), out);
}

// --- against the test world server ------------------------------------------------

TEST(SidecarClient, SendsTheRequestAsSpecified) {
    // In this mode the answer body is the request as the server received it, so the exact bytes
    // sent can be compared, header order included.
    WorldServer echo({"--mode", "echo"});
    const std::string host = "127.0.0.1:" + std::to_string(echo.port());
    // The slash added to the URL must appear neither in the Host header nor doubled in the request
    // path.
    const auto get = http_request(echo.url() + "/", "GET", "/health", std::nullopt, milliseconds(5000));
    ASSERT_TRUE(get) << error_of(get);
    EXPECT_EQ(*get, "GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");

    // The length of 57 returns in the Content-Length header below. A request without a body
    // carries neither of the two content headers.
    const std::string body(57, 'x');
    // The URL's own path is dropped: the request path is always the one asked.
    const auto post = http_request(echo.url() + "/base/path?q=1", "POST", "/play_worlds", body,
                                   milliseconds(5000));
    ASSERT_TRUE(post) << error_of(post);
    EXPECT_EQ(*post, "POST /play_worlds HTTP/1.1\r\nHost: " + host +
                         "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                         "Content-Length: 57\r\n\r\n" + body);

    // The same through the chunked encoding, one byte at a time.
    WorldServer trickle({"--mode", "echo", "--chunked", "--trickle", "0.0005"});
    const auto slow = http_request(trickle.url(), "GET", "/health", std::nullopt, milliseconds(20000));
    ASSERT_TRUE(slow) << error_of(slow);
    EXPECT_EQ(*slow, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(trickle.port()) +
                         "\r\nConnection: close\r\n\r\n");
}

TEST(SidecarClient, FailuresAndTheirTexts) {
    WorldServer refuse({"--mode", "refuse"});
    WorldServer status({"--mode", "status", "--status", "503"});
    WorldServer huge({"--mode", "huge"});
    WorldServer good;
    const std::string r = "127.0.0.1:" + std::to_string(refuse.port());
    const std::string s = "127.0.0.1:" + std::to_string(status.port());
    const std::string h = "127.0.0.1:" + std::to_string(huge.port());
    const std::string g = "127.0.0.1:" + std::to_string(good.port());
    // Each text names the server, the path and, for a transport failure, the step that failed. The
    // limit for an answer is 32 * 1024 * 1024 = 33554432 bytes. The error numbers are those of
    // Linux.
    const std::pair<std::string, std::string> cases[] = {
        {refuse.url(), r + "/health: connect: Connection refused (os error 111)"},
        {status.url(), s + "/health: HTTP 503"},
        {huge.url(), h + "/health: read: answer larger than 33554432 bytes"},
    };
    for (const auto& [url, message] : cases) {
        // The time-out is generous so that the oversized answer runs into the size limit and not
        // into the deadline.
        const auto a = http_request(url, "GET", "/health", std::nullopt, milliseconds(10000));
        ASSERT_FALSE(a) << url;
        EXPECT_EQ(a.error().kind, AgentError::Kind::WorldSource);
        EXPECT_EQ(a.error().message, message);
    }
    // A zero time-out never means "wait forever".
    const auto zero = http_request(good.url(), "GET", "/health", std::nullopt, milliseconds(0));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, g + "/health: set timeout: Invalid argument (os error 22)");
}

TEST(SidecarClient, OneDeadlineCoversTheWholeRequest) {
    WorldServer silent({"--mode", "silent"});
    WorldServer slow({"--delay", "1"});
    // About 100 answer bytes, 30 ms apart: 3 s for the whole answer.
    WorldServer trickle({"--trickle", "0.03"});
    WorldServer full({"--mode", "full"});
    // Fill the backlog of the server that accepts nothing, so that a further
    // connection attempt gets no answer at all.
    std::vector<int> fillers;
    // The sockets do not block, so connect returns at once and its result is of no interest. They
    // must stay open until the last case has run, since closing them could make room in the
    // backlog again.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(full.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // In the trickle case a byte arrives every 30 ms, so a limit of 400 ms on each single read
    // would never expire. Only a deadline for the whole request ends it, after about 13 bytes.
    const std::pair<const WorldServer*, const char*> cases[] = {
        {&silent, "read"}, {&slow, "read"}, {&trickle, "read"}, {&full, "connect"}};
    for (const auto& [server, step] : cases) {
        const auto t0 = duvrel::platform::now();
        const auto a = http_request(server->url(), "GET", "/health", std::nullopt, milliseconds(400));
        const double ms = duvrel::platform::elapsed_ms(t0);
        ASSERT_FALSE(a) << step;
        // A read that runs out of time carries the same system text as a connect that does; only
        // the name of the step differs.
        EXPECT_EQ(a.error().message, "127.0.0.1:" + std::to_string(server->port()) + "/health: " +
                                         step + ": Connection timed out (os error 110)");
        // The lower bound leaves 10 ms for rounding of the clock. The upper one is well below the
        // 3 s of the whole trickled answer, so waiting for its end would fail the test.
        EXPECT_GE(ms, 390.0) << step;
        EXPECT_LT(ms, 1500.0) << step;
    }
    for (const int fd : fillers) ::close(fd);
    // Given the time, a slow server answers.
    EXPECT_TRUE(http_request(slow.url(), "GET", "/health", std::nullopt, milliseconds(20000)));
}

TEST(SidecarSource, SamplesConsistentWorlds) {
    const PlayedDeal d = seeded_deal(21, 9);
    const Seat me = d.now.current_player;
    Rng rng = Rng::from_seed(1);
    struct Case {
        std::vector<std::string> args;
        unsigned n;
        std::size_t expected;
    };
    // Each row gives the server's arguments, the count asked for and the count expected. In the
    // last row 5 + 2 = 7 worlds arrive, 2 are inconsistent and 5 remain. Inconsistent worlds must
    // therefore be dropped before the list is cut to the count asked; cutting first could leave
    // fewer than 5.
    const Case cases[] = {
        {{}, 5, 5},
        {{"--chunked"}, 5, 5},
        {{"--extra", "3"}, 5, 5},          // cut to the count asked
        {{"--extra", "-2"}, 5, 3},         // fewer is an answer
        {{"--bad", "5"}, 5, 0},            // all inconsistent: empty, not an error
        {{"--bad", "2", "--extra", "2"}, 5, 5},
    };
    for (const Case& c : cases) {
        WorldServer server(c.args);
        SidecarSource s = source_for(server.url(), d, milliseconds(10000));
        ASSERT_TRUE(s.health_check());
        const auto w = s.sample(d.now, me, c.n, rng);
        ASSERT_TRUE(w) << error_of(w);
        EXPECT_FALSE(w->uniform);
        ASSERT_EQ(w->worlds.size(), c.expected) << c.args.size();
        // Each world that is kept must hold exactly the cards the seats have now, not those dealt
        // at the start.
        for (const World& world : w->worlds) EXPECT_EQ(world.hands, d.now.hands);
        // Nothing asked, nothing sent.
        const int before = posts(server);
        EXPECT_TRUE(s.sample(d.now, me, 0, rng)->worlds.empty());
        EXPECT_EQ(posts(server), before);
    }
}

TEST(SidecarSource, ErrorsOfASample) {
    const PlayedDeal d = seeded_deal(22, 5);
    const Seat me = d.now.current_player;
    Rng rng = Rng::from_seed(1);
    WorldServer malformed({"--mode", "malformed"});
    // The slash added to the URL is gone from the message below, because the source keeps its URLs
    // as the list splitting leaves them.
    SidecarSource s = source_for(malformed.url() + "/", d, milliseconds(5000));
    const auto w = s.sample(d.now, me, 4, rng);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, AgentError::Kind::WorldSource);
    // The request itself succeeded here, so the text begins with the full URL and gives the size
    // of the body. Transport failures begin with host, port and path instead.
    EXPECT_EQ(w.error().message, malformed.url() + ": malformed /play_worlds response (25 bytes)");

    WorldServer good;
    // A zero time-out is accepted when the source is created and fails only when a request is
    // made.
    const auto zero = source_for(good.url(), d, milliseconds(0)).sample(d.now, me, 4, rng);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "127.0.0.1:" + std::to_string(good.port()) +
                                        "/play_worlds: set timeout: Invalid argument (os error 22)");
}

TEST(SidecarSource, HealthCheckReportsTheFirstFailure) {
    WorldServer good, status({"--mode", "status", "--status", "500"}), refuse({"--mode", "refuse"});
    // The source is gone when the lambda returns, so the result has to carry its own error text.
    const auto check = [](const std::string& urls) {
        auto s = SidecarSource::create(urls, milliseconds(5000), 1.0f);
        return s->health_check();
    };
    EXPECT_TRUE(check(good.url()));
    EXPECT_TRUE(check(good.url() + "/, " + good.url()));
    // The servers are asked in the order of the list. The second and the third both fail, and the
    // status of the second is the one reported; below, the refused connection comes first and is
    // reported instead.
    const auto a = check(good.url() + "," + status.url() + "," + refuse.url());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "127.0.0.1:" + std::to_string(status.port()) + "/health: HTTP 500");
    const auto b = check(refuse.url() + "," + status.url());
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message.starts_with("127.0.0.1:" + std::to_string(refuse.port()) +
                                              "/health: connect: "));
}

TEST(SidecarSource, RoundRobinOverTheList) {
    const PlayedDeal d = seeded_deal(23, 6);
    const Seat me = d.now.current_player;
    Rng rng = Rng::from_seed(1);
    WorldServer a, b, c;
    const WorldServer* servers[] = {&a, &b, &c};
    // Two sources on one list share the process-wide counter.
    const std::string list = a.url() + "," + b.url() + "," + c.url();
    // With a counter of its own in each source, the alternating samples would visit servers in
    // pairs, such as 0, 0, 1, 1, and the check at the end would fail.
    SidecarSource s1 = source_for(list, d, milliseconds(5000));
    SidecarSource s2 = source_for(list, d, milliseconds(5000));
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        std::array<int, 3> before{};
        // All three counts are read before each sample, so the server that got the request is the
        // one whose count went up by exactly one.
        for (int k = 0; k < 3; ++k) before[k] = posts(*servers[k]);
        ASSERT_TRUE((i % 2 ? s2 : s1).sample(d.now, me, 2, rng));
        for (int k = 0; k < 3; ++k)
            if (posts(*servers[k]) == before[k] + 1) seen.push_back(k);
        // Each sample must add exactly one entry. A sample sent to no server, or to several, is
        // caught here and not by the order check below.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(i + 1));
    }
    // The starting server depends on what ran earlier in the process, so only the step from one
    // sample to the next is checked.
    for (int i = 1; i < 6; ++i) EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 3) << i;
}
