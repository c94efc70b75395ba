// The sidecar: world servers that sample worlds on a GPU, asked over HTTP.
// SidecarSource records the deal (the hands at its start and every action)
// and sends it whole with each request, to one of its server URLs in turn.
// The request carries the four real hands in clear text: the server needs
// them, and the protocol has no other form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/interfaces.hpp"
#include "platform/float_text.hpp"

namespace duvrel::worlds {

using engine::CardMask;
using engine::GameState;
using engine::Seat;
using platform::float_text;
using search::AgentResult;
using search::SampledWorlds;
using search::World;
using search::WorldSource;

// The URLs of a comma-separated list: each piece trimmed of white space and
// of every trailing "/"; empty pieces skipped.
std::vector<std::string> split_url_list(std::string_view text);

// The entry of a k-entry URL list for the next request: the process-wide
// counter, shared by every sidecar user, advanced atomically when k > 1.
std::size_t next_url_index(std::size_t k);

// The worlds of an answer body: four numbers per world from the bracketed
// array after the first "hands" key; nothing when malformed.
std::optional<std::vector<World>> parse_hands(std::string_view body);

class SidecarSource final : public WorldSource {
  public:
    // urls from split_url_list, or the whole text when it yields none. A
    // temperature that is not finite is refused (AgentError::Config). The
    // server is not contacted.
    static AgentResult<SidecarSource> create(std::string_view url_list,
                                             std::chrono::milliseconds timeout,
                                             float temperature);

    // GET /health to every URL in list order; the first failure.
    AgentResult<void> health_check() const;

    const char* name() const override { return "playgen_sidecar"; }
    void begin(const GameState& position, Seat observer) override;
    void observe(const GameState& before, Seat actor, std::uint8_t action) override;
    // POST /play_worlds; the answer's worlds that pass the consistency filter,
    // at most n. n = 0 asks nothing.
    AgentResult<SampledWorlds> sample(const GameState& position, Seat observer, unsigned n,
                                      platform::RandomSource& rng) override;

    // One request to `endpoint` ("/play_worlds", "/auction_deals") on the
    // next URL with the request body for observer and n; the parsed worlds,
    // unchecked. Errors: the client's, or "{url}: malformed {endpoint}
    // response ({} bytes)".
    AgentResult<std::vector<World>> fetch(std::string_view endpoint, Seat observer,
                                          unsigned n) const;

    // {"dealer":D,"hands":[...],"actions":[[S,A],...],"observer":O,
    //  "n_worlds":N,"temperature":T}
    std::string request_body(Seat observer, unsigned n) const;

    const std::vector<std::string>& urls() const { return urls_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    float temperature() const { return temperature_; }

  private:
    SidecarSource() = default;

    std::vector<std::string> urls_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> actions_;
    std::chrono::milliseconds timeout_{0};
    std::array<CardMask, 4> hands_{};
    float temperature_ = 0.0f;
    std::uint8_t dealer_ = 0;
};

} // namespace duvrel::worlds
