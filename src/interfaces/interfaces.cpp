/*
 * Words an AgentError in two forms: a plain one that puts a prefix for its kind before the
 * message, and a debug one that names the kind and quotes the message with its control characters
 * escaped. It also builds the refusal for a position in which a seat lacks the cards to finish the
 * deal.
 */
#include "interfaces/interfaces.hpp"

#include <fmt/format.h>

namespace duvrel::search {
namespace {

const char* prefix(AgentError::Kind k) {
    switch (k) {
    case AgentError::Kind::Model: return "model error: ";
    case AgentError::Kind::WorldSource: return "world source error: ";
    case AgentError::Kind::Unsupported: return "unsupported: ";
    case AgentError::Kind::Config: return "config error: ";
    }
    return "";
}

const char* variant_name(AgentError::Kind k) {
    switch (k) {
    case AgentError::Kind::Model: return "Model";
    case AgentError::Kind::WorldSource: return "WorldSource";
    case AgentError::Kind::Unsupported: return "Unsupported";
    case AgentError::Kind::Config: return "Config";
    }
    return "";
}

} // namespace

std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned char so that UTF-8 bytes from 0x80 up pass through unchanged; as negative
    // values they would fall under the 0x20 test.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
            else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string AgentError::display() const { return prefix(kind) + message; }

std::optional<AgentError> short_hand_refusal(const GameState& position, const char* search) {
    const engine::Seat s = engine::short_hand_seat(position);
    // A seat of 4 or more means that no seat is short.
    if (s >= 4) return std::nullopt;
    return AgentError::unsupported(
        fmt::format("{}: seat {} holds too few cards to play the deal out", search, s));
}

std::string AgentError::debug(bool alternate) const {
    if (alternate) return fmt::format("{}(\n    {},\n)", variant_name(kind), quoted(message));
    return fmt::format("{}({})", variant_name(kind), quoted(message));
}

} // namespace duvrel::search
