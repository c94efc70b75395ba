// Bot-spec text: the short description of one computer player (its bid
// strategy, its play method, where its searches get worlds from, an optional
// belief network) and its reader. The format looks like a small subset of
// TOML but is read line by line by its own rules: what they do not accept is
// skipped silently, and only a word outside a key's vocabulary
// (vocabulary.hpp) or a bad play.dets_schedule is an error. The reader opens
// no file and loads nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/interfaces.hpp"

namespace duvrel::agent {

using search::AgentResult;
using search::PlayObjective;

enum class WorldSourceKind : std::uint8_t { Sidecar = 0, LocalPlaygen = 1, Uniform = 2 };
enum class BidObjective : std::uint8_t { Margin = 0, WinRate = 1 };
enum class CandidateMode : std::uint8_t { Top = 0, Probe = 1 };

struct BidSpec {
    std::string strategy = "improved_v2";
    std::optional<std::string> model;
    std::size_t hidden = 256;
    float penalty = 0.0f;
    float temperature = 0.0f;
    bool score_aware = false;
    bool canonical = false;
    std::uint32_t sims = 20;
    std::size_t candidates = 5;
    std::uint32_t time_ms = 0;
    CandidateMode candidate_mode = CandidateMode::Probe;
    BidObjective objective = BidObjective::Margin;
    bool parallel = false;
    std::optional<std::string> play_model;
    std::optional<bool> play_residual;
};

struct PlaySpec {
    std::string method = "isdd";
    std::string tiebreak = "order";
    std::optional<std::string> model;
    bool residual = false;
    std::uint8_t switch_at = 5;
    std::uint32_t oracle_iters = 2000;
    std::uint32_t time_ms = 0;
    std::uint32_t determinizations = 20;
    // Worlds by cards in the mover's hand, 0..8 (entry 0 is 0).
    std::optional<std::array<std::uint32_t, 9>> dets_schedule;
    std::optional<std::uint32_t> max_worlds;
    std::optional<std::uint32_t> min_worlds;
    float dominance_factor = 1.0f;
    float belief_frac = 1.0f;
    float cred_alpha = 0.0f;
    std::optional<std::string> cred_bid_model;
    std::optional<std::string> cred_play_model;
    PlayObjective objective = PlayObjective::DealScore;
    bool parallel = true;
    std::optional<bool> early_termination; // absent means true
    std::optional<std::string> playgen_model; // older name of worlds.model
};

struct WorldsSpec {
    WorldSourceKind source = WorldSourceKind::Sidecar;
    std::optional<std::string> url; // comma-separated sidecar addresses
    std::optional<std::string> model;
    float temperature = 0.8f; // also set by play.playgen_temp
    std::chrono::milliseconds timeout{6000};
    std::size_t batch = 128;
    bool fallback_to_uniform = false; // "uniform"; "strict" is false
};

struct BeliefSpec {
    std::optional<std::string> model;
};

struct BotSpec {
    BidSpec bid;
    PlaySpec play;
    WorldsSpec worlds;
    BeliefSpec belief;
};

// The settings of a spec text (UTF-8); every key not given keeps its
// default. Errors are AgentError::Config with the key's message; the reader
// stops at the first one.
AgentResult<BotSpec> parse_bot_spec(std::string_view text);

// Both ends of `s` without Unicode white space (the White_Space characters;
// bytes that are not valid UTF-8 are kept).
std::string_view trim_unicode(std::string_view s);

// A count: decimal digits with an optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_count(std::string_view s);

// A real: optional sign, digits with an optional point, optional exponent,
// or inf, infinity, nan in any letter case; hexadecimal and "nan(...)" are
// refused. Read without the locale; a value beyond the float range is an
// infinity, one below it a zero.
std::optional<float> parse_real(std::string_view s);

} // namespace duvrel::agent
