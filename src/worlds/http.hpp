// The minimal HTTP/1.1 client of the world-server protocol: one request over
// a fresh TCP connection, "Connection: close", the answer read until the
// server closes. One deadline, the time-out, covers connecting, sending and
// the whole answer; answers are capped in size. Every failure is an
// AgentError::WorldSource whose text starts with "host:port/path: ".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/interfaces.hpp"

namespace duvrel::worlds {

using search::AgentError;
using search::AgentResult;

// Largest answer, head and body together, that a request accepts.
inline constexpr std::size_t MAX_RESPONSE_BYTES = std::size_t{32} << 20;

// Where a URL points: "http://" then the authority up to the first "/", "?"
// or "#"; the rest of the URL is ignored.
struct HttpTarget {
    std::string host;      // for the resolver: an IPv6 literal without brackets
    std::string port;      // decimal, 1..65535; "80" when the URL names none
    std::string authority; // host:port as written ("[::1]:80"), the Host header
};

// Errors: "unsupported URL scheme: {url}", "no host in URL: {url}", and
// "invalid host in URL: {url}" for an authority with a space or a control
// character, an unbalanced IPv6 bracket, an unbracketed second ":" or a port
// that is not a number in 1..65535.
AgentResult<HttpTarget> parse_http_url(std::string_view url);

// Sends `method path` (with `body` as application/json when given) to the
// URL's authority and returns the body of a 2xx answer as UTF-8 text
// (invalid sequences replaced by U+FFFD), decoded from chunks when the
// answer is chunked. A time-out of 0 is refused ("set timeout").
AgentResult<std::string> http_request(std::string_view url, std::string_view method,
                                      std::string_view path, std::optional<std::string_view> body,
                                      std::chrono::milliseconds timeout);

// The answer bytes of a request interpreted: head, status, chunked body.
// `prefix` ("host:port/path") starts every error text.
AgentResult<std::string> parse_http_response(std::span<const std::uint8_t> bytes,
                                             std::string_view prefix);

// A chunked body decoded (extensions and trailers ignored); nothing when it
// is malformed.
std::optional<std::vector<std::uint8_t>> decode_chunked(std::span<const std::uint8_t> body);

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

} // namespace duvrel::worlds
