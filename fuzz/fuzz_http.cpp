// The world server's answers as the sidecar client reads them: status line,
// headers, a chunked or plain body, its text, the worlds array and the
// filter the worlds pass; and the server addresses of a bot spec.
//
// Input: one byte, then the rest. Byte % 8 below 6: the rest is an answer,
// read for the position at the first lead of deal (byte / 8) and observer
// (byte % 4). 6: the rest is a chunked body. 7: the rest is a list of URLs.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/game.hpp"
#include "harness.hpp"
#include "positions.hpp"
#include "worlds/http.hpp"
#include "worlds/sidecar.hpp"
#include "worlds/sources.hpp"

using namespace duvrel;

namespace {

constexpr std::string_view PREFIX = "127.0.0.1:8080/play_worlds";

void read_answer(std::span<const std::uint8_t> bytes, std::uint8_t choice) {
    const auto body = worlds::parse_http_response(bytes, PREFIX);
    if (!body) {
        fuzz::expect(body.error().message.starts_with(std::string(PREFIX) + ": "),
                     "an answer refused with a text that does not name the request");
        return;
    }
    fuzz::expect(fuzz::valid_utf8(*body), "an answer body that is not UTF-8");
    const auto parsed = worlds::parse_hands(*body);
    if (!parsed) return;
    const engine::GameState position = fuzz::first_lead(choice / 8);
    const engine::Seat observer = choice & 3;
    const std::vector<search::World> kept =
        worlds::retain_consistent_worlds(*parsed, position, observer);
    fuzz::expect(kept.size() <= parsed->size(), "the filter kept more worlds than it was given");
    for (const search::World& w : kept) {
        fuzz::expect(w.hands[observer] == position.hands[observer],
                     "a world kept without the observer's hand");
        engine::CardMask all = 0;
        for (const engine::CardMask h : w.hands) {
            fuzz::expect((all & h) == 0, "a world kept with a card in two hands");
            all |= h;
        }
        fuzz::expect(std::find(parsed->begin(), parsed->end(), w) != parsed->end(),
                     "a world kept that was not given");
    }
}

void read_chunked(std::span<const std::uint8_t> bytes) {
    const auto decoded = worlds::decode_chunked(bytes);
    if (decoded) fuzz::expect(decoded->size() <= bytes.size(), "a chunked body that grew when decoded");
    fuzz::expect(fuzz::valid_utf8(worlds::utf8_lossy(bytes)), "lossy UTF-8 that is not UTF-8");
}

void read_urls(std::string_view text) {
    for (const std::string& url : worlds::split_url_list(text)) {
        fuzz::expect(!url.empty() && !url.ends_with('/'), "a URL of the list empty or ending in /");
        const auto t = worlds::parse_http_url(url);
        if (!t) continue;
        fuzz::expect(!t->host.empty(), "a URL accepted without a host");
        // Decimal, leading zeros allowed, 1..65535.
        std::uint64_t port = 0;
        bool digits = !t->port.empty();
        for (const char c : t->port) {
            digits = digits && c >= '0' && c <= '9';
            if (digits && port <= 65535) port = port * 10 + static_cast<std::uint64_t>(c - '0');
        }
        fuzz::expect(digits, "a URL accepted with a port that is not a number");
        fuzz::expect(port >= 1 && port <= 65535, "a URL accepted with a port out of range");
        for (const char c : t->authority)
            fuzz::expect(static_cast<unsigned char>(c) > 0x20 && c != 0x7F,
                         "a URL accepted with a space or a control character in its host");
    }
    (void)worlds::parse_http_url(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    const auto rest = in.rest();
    switch (choice % 8) {
    case 6: read_chunked(rest); break;
    case 7: read_urls(fuzz::as_text(rest)); break;
    default: read_answer(rest, choice); break;
    }
    return 0;
}
