// Bot-spec vocabularies: the words a key accepts, grouped by the value each
// group stands for (the first word of a group is the canonical one, the
// others its aliases), with the suffix the value adds to a bot's label and
// the message for a word outside the vocabulary. Here are the tables of the
// reader's word keys, which the reader and the label read; the play methods
// and bid strategies (factory.cpp) and the oracle tie-breaks (oracle_dd.hpp)
// are tables of the same kind beside what they build.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "agent/bot_spec.hpp"

namespace duvrel::agent {

// One value and its words; unused word slots are null (the empty text is a
// word like any other).
template <class Value> struct WordRow {
    std::array<const char*, 3> words;
    Value value;
    std::string_view suffix = {}; // what a bot's label adds for the value
};

template <class Value> struct Vocabulary {
    std::span<const WordRow<Value>> rows;
    // The message for a word outside the rows, "{}" standing for the word.
    const char* unknown = nullptr;

    // The row of `word`, compared exactly and case-sensitively, or null.
    constexpr const WordRow<Value>* find(std::string_view word) const {
        for (const WordRow<Value>& row : rows)
            for (const char* w : row.words)
                if (w && word == w) return &row;
        return nullptr;
    }

    // The label suffix of `value` (empty when it adds none).
    constexpr std::string_view suffix(Value value) const {
        for (const WordRow<Value>& row : rows)
            if (row.value == value) return row.suffix;
        return {};
    }
};

inline constexpr WordRow<WorldSourceKind> WORLD_SOURCE_ROWS[] = {
    {{"sidecar", "gpu"}, WorldSourceKind::Sidecar, "+pg"},
    {{"playgen", "cpu", "local"}, WorldSourceKind::LocalPlaygen, "+pgcpu"},
    {{"uniform", "none"}, WorldSourceKind::Uniform, "+unif"},
};
inline constexpr Vocabulary<WorldSourceKind> WORLD_SOURCES{
    WORLD_SOURCE_ROWS, "unknown world source '{}' (sidecar|playgen|uniform)"};

// worlds.fallback: whether a failing world source gives way to uniform worlds.
inline constexpr WordRow<bool> FALLBACK_ROWS[] = {
    {{"strict"}, false},
    {{"uniform"}, true},
};
inline constexpr Vocabulary<bool> FALLBACKS{FALLBACK_ROWS, "unknown fallback '{}' (strict|uniform)"};

inline constexpr WordRow<PlayObjective> PLAY_OBJECTIVE_ROWS[] = {
    {{"deal_score", "score"}, PlayObjective::DealScore},
    {{"card_points", "cards"}, PlayObjective::CardPoints, "+cardpts"},
};
inline constexpr Vocabulary<PlayObjective> PLAY_OBJECTIVES{
    PLAY_OBJECTIVE_ROWS, "unknown play objective '{}' (expected 'deal_score' or 'card_points')"};

inline constexpr WordRow<BidObjective> BID_OBJECTIVE_ROWS[] = {
    {{"margin", "score"}, BidObjective::Margin},
    {{"winrate", "win"}, BidObjective::WinRate, "+win"},
};
inline constexpr Vocabulary<BidObjective> BID_OBJECTIVES{
    BID_OBJECTIVE_ROWS, "unknown bid objective '{}' (expected 'margin' or 'winrate')"};

inline constexpr WordRow<CandidateMode> CANDIDATE_MODE_ROWS[] = {
    {{"probe", "sondage", "around"}, CandidateMode::Probe},
    {{"top"}, CandidateMode::Top, "+top"},
};
inline constexpr Vocabulary<CandidateMode> CANDIDATE_MODES{
    CANDIDATE_MODE_ROWS, "unknown bid candidate_mode '{}' (expected 'probe' or 'top')"};

} // namespace duvrel::agent
