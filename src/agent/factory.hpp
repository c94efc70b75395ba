// The bot factory: a bot-spec text, a seat and a seed become everything an
// Agent holds (a fresh deal record, the bot's label and one seated bot with
// its bid strategy and play method), and the label that names a bot by what
// it is made of.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent/bot.hpp"
#include "agent/bot_spec.hpp"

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

// The short name of a model file in labels: the file stem, after the name
// of the folder that holds it unless that folder is "models" ("runs/exp7/
// dmc.bin" gives "exp7/dmc", "models/dmc_v6.bin" "dmc_v6"). "/" and "\"
// both separate; trailing separators are ignored; a path without a file
// name gives its whole text.
std::string model_label(std::string_view path);

// The play methods built on the IS-DD player.
bool is_isdd_method(std::string_view word);

// "{bid}/{play}": the strategy (with its model, temperature and the rollout's
// settings), then the method with its model, time or world count and the
// world source, belief network, objective and credibility suffixes.
std::string bot_label(const BotSpec& spec);

} // namespace duvrel::agent
