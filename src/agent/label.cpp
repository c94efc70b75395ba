/*
 * Composes a bot's label from the spec alone, without opening a model file. model_label shortens a
 * path by its text, and bot_label joins the bid and play halves, asking the factory's tables which
 * methods and strategies carry extra suffixes.
 */
#include "agent/label.hpp"

#include <vector>

#include <fmt/format.h>

#include "agent/factory.hpp"
#include "agent/vocabulary.hpp"
#include "platform/float_text.hpp"

namespace duvrel::agent {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive such as "C:", which names no folder of its own.
bool is_drive(std::string_view component, bool first) {
    return first && component.size() == 2 && component[1] == ':' &&
           ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// The name without its last extension; a name whose only dot leads keeps it.
std::string_view file_stem(std::string_view name) {
    // Only the last extension goes: "dmc.v6.bin" gives "dmc.v6", while ".bin" stays whole.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

} // namespace

std::string model_label(std::string_view path) {
    // The components between separators, without empty ones and ".".
    std::vector<std::string_view> parts;
    bool first = true;
    // The bound includes path.size(), so an empty path or a trailing separator gives one last
    // empty part, which is dropped.
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        // Removes the drive just pushed: "C:\runs\exp7\dmc.bin" leaves runs, exp7 and dmc.bin,
        // hence "exp7/dmc".
        if (!part.empty() && is_drive(part, first)) parts.pop_back();
        first = false;
        i = j + 1;
    }
    if (parts.empty() || parts.back() == "..") return std::string(path);
    const std::string_view stem = file_stem(parts.back());
    if (parts.size() >= 2) {
        const std::string_view parent = parts[parts.size() - 2];
        // A ".." parent says nothing about the model, so "../dmc.bin" gives plain "dmc".
        if (parent != ".." && parent != "models") return fmt::format("{}/{}", parent, stem);
    }
    return std::string(stem);
}

std::string bot_label(const BotSpec& spec) {
    const BidSpec& b = spec.bid;
    const PlaySpec& p = spec.play;
    const std::string_view source = WORLD_SOURCES.suffix(spec.worlds.source);
    std::string bid = b.model ? fmt::format("{}:{}", b.strategy, model_label(*b.model)) : b.strategy;
    if (b.temperature > 0.0f) bid += "@T" + platform::float_text(b.temperature);
    if (is_rollout_strategy(b.strategy)) {
        bid += fmt::format("@{}x{}", b.sims, b.candidates);
        bid += CANDIDATE_MODES.suffix(b.candidate_mode);
        bid += source;
        bid += BID_OBJECTIVES.suffix(b.objective);
    }
    // A model hides the time budget, and a time budget hides the world count. With no model, time
    // 0 and 20 determinizations, "isdd" becomes "isdd:20d".
    std::string play = p.model          ? fmt::format("{}:{}", p.method, model_label(*p.model))
                       : p.time_ms != 0 ? fmt::format("{}:{}ms", p.method, p.time_ms)
                                        : fmt::format("{}:{}d", p.method, p.determinizations);
    const bool isdd = is_isdd_method(p.method);
    if (isdd) play += source;
    if (spec.belief.model) play += "+bel";
    if (isdd) play += PLAY_OBJECTIVES.suffix(p.objective);
    // Rounded to one decimal, so close values of cred_alpha can share a label.
    if (p.cred_alpha > 0.0f) play += fmt::format("+cred{:.1f}", p.cred_alpha);
    return bid + "/" + play;
}

} // namespace duvrel::agent
