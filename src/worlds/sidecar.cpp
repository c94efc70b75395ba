/*
 * Keeps a record of one deal and exchanges it for sampled worlds over HTTP. begin starts the
 * record afresh and observe appends to it, so begin has to come first for each deal or the actions
 * of the previous one would still be sent. sample goes through fetch, which writes the record as
 * JSON, posts it to one server and scans the answer for hands, and then filters what came back.
 * Failures travel up as error values, and no request is repeated on another URL.
 */
#include "worlds/sidecar.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "worlds/http.hpp"
#include "worlds/sources.hpp"

namespace duvrel::worlds {

using search::AgentError;

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

} // namespace

std::vector<std::string> split_url_list(std::string_view text) {
    std::vector<std::string> urls;
    for (;;) {
        const std::size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
        while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
        if (!piece.empty()) urls.emplace_back(piece);
        if (comma == std::string_view::npos) return urls;
        text.remove_prefix(comma + 1);
    }
}

std::size_t next_url_index(std::size_t k) {
    static std::atomic<std::uint64_t> counter{0};
    if (k <= 1) return 0;
    // Relaxed order is enough: callers need distinct counts, and no other data is published
    // through the counter. A count of 5 with k = 3 picks entry 2.
    return static_cast<std::size_t>(counter.fetch_add(1, std::memory_order_relaxed) % k);
}

std::optional<std::vector<World>> parse_hands(std::string_view body) {
    const std::size_t key = body.find("\"hands\"");
    if (key == std::string_view::npos) return std::nullopt;
    // 7 is the length of the key with its two quotes.
    const std::size_t open = body.find('[', key + 7);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = std::string_view::npos;
    int level = 0;
    for (std::size_t i = open; i < body.size(); ++i) {
        if (body[i] == '[') {
            ++level;
        } else if (body[i] == ']') {
            // `level` counts open brackets, so a "]" met at level 1 closes the outer array; those
            // of nested arrays only step back down.
            if (level == 1) {
                close = i;
                break;
            }
            --level;
        }
    }
    if (close == std::string_view::npos) return std::nullopt;

    std::vector<std::uint32_t> numbers;
    const std::string_view array = body.substr(open + 1, close - open - 1);
    // Everything but digits separates numbers, so [[1,2,3,4],[5,6,7,8]] and the flat
    // [1,2,3,4,5,6,7,8] give the same two worlds.
    for (std::size_t i = 0; i < array.size();) {
        if (array[i] < '0' || array[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t v = 0;
        for (; i < array.size() && array[i] >= '0' && array[i] <= '9'; ++i) {
            v = v * 10 + static_cast<std::uint64_t>(array[i] - '0');
            // Checking after each digit keeps v within 32 bits before the next multiplication, so
            // the 64-bit value cannot wrap however long the digit run.
            if (v > UINT32_MAX) return std::nullopt;
        }
        numbers.push_back(static_cast<std::uint32_t>(v));
    }
    // Six numbers are refused, but none at all passes: an empty array is a valid answer with no
    // worlds.
    if (numbers.size() % 4 != 0) return std::nullopt;
    std::vector<World> worlds(numbers.size() / 4);
    for (std::size_t w = 0; w < worlds.size(); ++w)
        for (std::size_t s = 0; s < 4; ++s) worlds[w].hands[s] = numbers[4 * w + s];
    return worlds;
}

AgentResult<SidecarSource> SidecarSource::create(std::string_view url_list,
                                                 std::chrono::milliseconds timeout,
                                                 float temperature) {
    if (!std::isfinite(temperature))
        return std::unexpected(AgentError::config(
            fmt::format("sidecar temperature must be a finite number, not {}", temperature)));
    SidecarSource s;
    s.urls_ = split_url_list(url_list);
    // Keeps urls_ non-empty, which fetch relies on when it indexes the list.
    if (s.urls_.empty()) s.urls_.emplace_back(url_list);
    s.timeout_ = timeout;
    s.temperature_ = temperature;
    return s;
}

AgentResult<void> SidecarSource::health_check() const {
    // The URLs are asked one after another, each with the full time-out, so the waits can add up.
    for (const std::string& url : urls_) {
        auto r = http_request(url, "GET", "/health", std::nullopt, timeout_);
        if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
}

void SidecarSource::begin(const GameState& position, Seat) {
    hands_ = position.hands;
    dealer_ = position.dealer;
    actions_.clear();
}

void SidecarSource::observe(const GameState&, Seat actor, std::uint8_t action) {
    actions_.emplace_back(actor, action);
}

std::string SidecarSource::request_body(Seat observer, unsigned n) const {
    std::string body = fmt::format("{{\"dealer\":{},\"hands\":[{},{},{},{}],\"actions\":[", dealer_,
                                   hands_[0], hands_[1], hands_[2], hands_[3]);
    for (std::size_t i = 0; i < actions_.size(); ++i)
        fmt::format_to(std::back_inserter(body), "{}[{},{}]", i ? "," : "", actions_[i].first,
                       actions_[i].second);
    fmt::format_to(std::back_inserter(body), "],\"observer\":{},\"n_worlds\":{},\"temperature\":{}}}",
                   observer, n, float_text(temperature_));
    return body;
}

AgentResult<std::vector<World>> SidecarSource::fetch(std::string_view endpoint, Seat observer,
                                                     unsigned n) const {
    const std::string body = request_body(observer, n);
    const std::string& url = urls_[next_url_index(urls_.size())];
    auto answer = http_request(url, "POST", endpoint, body, timeout_);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto worlds = parse_hands(*answer);
    if (!worlds)
        return std::unexpected(AgentError::world_source(
            fmt::format("{}: malformed {} response ({} bytes)", url, endpoint, answer->size())));
    return std::move(*worlds);
}

AgentResult<SampledWorlds> SidecarSource::sample(const GameState& position, Seat observer,
                                                 unsigned n, platform::RandomSource&) {
    if (n == 0) return SampledWorlds{};
    auto worlds = fetch("/play_worlds", observer, n);
    if (!worlds) return std::unexpected(std::move(worlds.error()));
    std::vector<World> kept = retain_consistent_worlds(std::move(*worlds), position, observer);
    // Cutting after the filter keeps rejected worlds from using up places: with n = 4, six worlds
    // of which two fail still give four. Fewer than n, even none, is still a success.
    if (kept.size() > n) kept.resize(n);
    return kept;
}

} // namespace duvrel::worlds
