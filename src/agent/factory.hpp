// The bot factory: a bot-spec text, a seat and a seed become everything an
// Agent holds (a fresh deal record, the bot's label and one seated bot with
// its bid strategy and play method). The bid strategies and play methods
// are read from one table each, which also says what the label shows of
// them (label.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent/bot.hpp"
#include "agent/bot_spec.hpp"
#include "agent/label.hpp"

namespace duvrel::agent {

struct AgentPayload {
    DealContext context; // empty, room for 32 cards in the play order
    std::string label;   // a copy of the bot's name
    std::unique_ptr<Bot> bot;
    Seat seat = 0;
};

// The seat given is not 0..3: "seat must be 0-3".
struct SeatError {};
inline constexpr const char* SEAT_ERROR = "seat must be 0-3";

using BuildError = std::variant<SeatError, AgentError>;

// The seated bot of a bot spec for `seat`, every generator of its parts seeded
// with derive_seed(seed, seat). The seat is checked before the bot spec is
// read; then the reader's error, the bid strategy's, the play method's (in
// that order) end the call. Models go through the process-wide caches;
// DUVREL_PLAYGEN_GPU_URL is read once, here.
std::expected<AgentPayload, BuildError> build_agent(std::string_view spec, std::uint8_t seat,
                                                    std::uint64_t seed);

// The play methods built on the IS-DD player.
bool is_isdd_method(std::string_view word);

// The strategy that plays candidate bids out, whose label shows its settings.
bool is_rollout_strategy(std::string_view word);

} // namespace duvrel::agent
