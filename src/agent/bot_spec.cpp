/*
 * Reads a text line by line into a BotSpec whose fields start at their defaults. The latest
 * [table] header decides which table reader receives a key and its value, and that reader turns
 * the value into a field through shared helpers for counts, reals, flags and vocabulary words.
 * Unreadable numbers are replaced by a set value, while an unknown word or a bad schedule ends the
 * reading with an error. Once the last line is done, the older playgen_model key is folded into
 * the worlds settings, which therefore does not depend on line order.
 */
#include "agent/bot_spec.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "agent/vocabulary.hpp"

namespace duvrel::agent {

using search::AgentError;

namespace {

// The code point of a UTF-8 sequence of `len` bytes at s, or -1.
long decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    // A sequence that would run past the end is refused before a byte is read, which also covers
    // an empty s.
    if (pos + len > s.size()) return -1;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    // Each byte after the first must have the form 10xxxxxx.
    for (std::size_t i = 1; i < len; ++i)
        if ((b(i) & 0xC0) != 0x80) return -1;
    // Three bytes are enough, as the highest code point is_white_space accepts is 0x3000, written
    // E3 80 80. Longer sequences count as undecodable and so are never trimmed.
    switch (len) {
    case 1: return b(0) < 0x80 ? b(0) : -1;
    case 2: {
        if ((b(0) & 0xE0) != 0xC0) return -1;
        const long cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        // An overlong form is refused: C0 A0 would give 0x20, a space, but lies below 0x80 and
        // yields -1. C2 A0 gives 0xA0 and passes. The three-byte case does the same with 0x800.
        return cp >= 0x80 ? cp : -1;
    }
    case 3: {
        if ((b(0) & 0xF0) != 0xE0) return -1;
        const long cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return cp >= 0x800 ? cp : -1;
    }
    default: return -1;
    }
}

bool is_white_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Bytes of a white-space character starting at the front of s, or 0.
std::size_t space_at_front(std::string_view s) {
    // The first byte admits one length at most, so the first length that decodes settles the
    // answer.
    for (std::size_t len = 1; len <= 3; ++len)
        if (const long cp = decode_at(s, 0, len); cp >= 0) return is_white_space(cp) ? len : 0;
    return 0;
}

// Bytes of a white-space character ending at the back of s, or 0.
std::size_t space_at_back(std::string_view s) {
    // The bound on len keeps s.size() - len from wrapping. For a text ending in E3 80 80, lengths
    // 1 and 2 start on a continuation byte and fail, and length 3 finds the space.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (const long cp = decode_at(s, s.size() - len, len); cp >= 0)
            return is_white_space(cp) ? len : 0;
    return 0;
}

// Whether a real whose magnitude lies beyond the float range is large (an
// overflow) rather than small: the decimal exponent of its first non-zero
// digit, exponent part included, is not negative.
bool beyond_is_large(std::string_view s) {
    // Only the order of magnitude is worked out, with integers: "0.05e3" has its first non-zero
    // digit at exponent -2, and -2 + 3 = 1 makes it large.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    long long integer_digits = 0, fraction_digits = 0;
    std::optional<long long> lead; // decimal exponent of the first non-zero digit
    std::optional<long long> lead_integer_digit;
    bool in_fraction = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (in_fraction) ++fraction_digits;
        else ++integer_digits;
        if (c != '0' && !lead && !lead_integer_digit) {
            if (in_fraction) lead = -fraction_digits;
            else lead_integer_digit = integer_digits;
        }
    }
    // The exponent of an integer digit depends on how many digits follow it, so it waits for the
    // full count: in "0120" the 1 is digit 2 of 4, giving 2.
    if (lead_integer_digit) lead = integer_digits - *lead_integer_digit;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        // Further digits are still consumed once the exponent reaches a thousand million, but no
        // longer added, so a very long exponent cannot overflow.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
        if (negative) exponent = -exponent;
    }
    return lead.value_or(-1) + exponent >= 0;
}

// A key's value: trimmed, then stripped of every leading and trailing '"'.
std::string_view value_text(std::string_view v) {
    // Trimming comes before the quotes are removed, so white space inside the quotes stays part of
    // the value.
    v = trim_unicode(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v;
}

// Builds the table of world counts indexed by cards in hand from a comma-separated list of one to
// eight positive counts.
AgentResult<std::array<std::uint32_t, 9>> parse_schedule(std::string_view value) {
    auto fail = [](std::string m) {
        return std::unexpected(AgentError::config("play.dets_schedule: " + std::move(m)));
    };
    std::vector<std::uint32_t> items;
    for (;;) {
        // Without a comma, substr takes the whole rest and the loop ends after this item. An empty
        // value or a trailing comma leaves an empty item, which parse_count refuses, so items
        // holds at least one count after the loop.
        const std::size_t comma = value.find(',');
        const std::string_view item = trim_unicode(value.substr(0, comma));
        const auto count = parse_count(item);
        if (!count) return fail(fmt::format("« {} » n'est pas un entier", item));
        items.push_back(*count);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (items.size() > 8) return fail(fmt::format("{} valeurs pour 8 échelons au plus", items.size()));
    for (const std::uint32_t v : items)
        if (v == 0) return fail("un échelon à zéro ne chercherait aucun monde");
    // The first count applies with 8 cards in hand, the next with 7, ...; the
    // last one down to a single card.
    std::array<std::uint32_t, 9> table{};
    // With "40,20,10", table[8] is 40, table[7] is 20 and table[6] down to table[1] are 10.
    // Stopping at 1 leaves entry 0 at zero and keeps the unsigned counter from wrapping.
    for (std::size_t cards = 8; cards >= 1; --cards)
        table[cards] = items[std::min<std::size_t>(8 - cards, items.size() - 1)];
    return table;
}

// Exactly "true" in lower case is true. Other texts are false and do not bring back the default,
// so "True" turns off a setting that is on by default.
bool flag(std::string_view v) { return v == "true"; }

// T is normally deduced from the fallback, so the count is converted to the type of the default
// passed in.
template <class T> T count_or(std::string_view v, T fallback) {
    const auto c = parse_count(v);
    return c ? static_cast<T>(*c) : fallback;
}

// The words inf and nan are readable reals, so they are stored and do not trigger the fallback.
float real_or(std::string_view v, float fallback) { return parse_real(v).value_or(fallback); }

// Looks v up in the vocabulary and stores the matching value. The error message is the
// vocabulary's own format string, filled with v, and field keeps its old value in that case.
template <class Value>
AgentResult<void> read_word(const Vocabulary<Value>& vocabulary, std::string_view v, Value& field) {
    const WordRow<Value>* row = vocabulary.find(v);
    if (!row) return std::unexpected(AgentError::config(fmt::format(fmt::runtime(vocabulary.unknown), v)));
    field = row->value;
    return {};
}

AgentResult<void> read_bid(BidSpec& b, std::string_view key, std::string_view v) {
    // Fallbacks come from a fresh spec, not from b: "sims = 50" followed by "sims = x" ends at the
    // default 20, not at 50.
    const BidSpec d;
    if (key == "strategy") b.strategy = std::string(v);
    else if (key == "model") b.model = std::string(v);
    else if (key == "hidden") b.hidden = count_or(v, d.hidden);
    else if (key == "penalty") b.penalty = real_or(v, d.penalty);
    else if (key == "temperature") b.temperature = real_or(v, d.temperature);
    else if (key == "score_aware") b.score_aware = flag(v);
    else if (key == "canonical") b.canonical = flag(v);
    else if (key == "sims") b.sims = count_or(v, d.sims);
    else if (key == "candidates") b.candidates = count_or(v, d.candidates);
    else if (key == "time_ms") b.time_ms = count_or(v, d.time_ms);
    else if (key == "candidate_mode") return read_word(CANDIDATE_MODES, v, b.candidate_mode);
    else if (key == "objective") return read_word(BID_OBJECTIVES, v, b.objective);
    else if (key == "parallel") b.parallel = flag(v);
    else if (key == "play_model") b.play_model = std::string(v);
    else if (key == "play_residual") b.play_residual = flag(v);
    // An unknown key also ends here and counts as success, with nothing stored.
    return {};
}

// Takes the whole spec because playgen_temp writes worlds.temperature. That field has two keys,
// and the later line wins.
AgentResult<void> read_play(BotSpec& spec, std::string_view key, std::string_view v) {
    PlaySpec& p = spec.play;
    const PlaySpec d;
    if (key == "method") p.method = std::string(v);
    else if (key == "tiebreak") p.tiebreak = std::string(v);
    else if (key == "model") p.model = std::string(v);
    else if (key == "residual") p.residual = flag(v);
    else if (key == "switch_at") p.switch_at = static_cast<std::uint8_t>(count_or<std::uint32_t>(v, d.switch_at));
    else if (key == "oracle_iters") p.oracle_iters = count_or(v, d.oracle_iters);
    else if (key == "time_ms") p.time_ms = count_or(v, d.time_ms);
    else if (key == "determinizations") p.determinizations = count_or(v, d.determinizations);
    else if (key == "dets_schedule") {
        // The field is set only from a complete, valid table.
        auto table = parse_schedule(v);
        if (!table) return std::unexpected(std::move(table.error()));
        p.dets_schedule = *table;
    } else if (key == "max_worlds") p.max_worlds = count_or<std::uint32_t>(v, 0);
    else if (key == "min_worlds") p.min_worlds = count_or<std::uint32_t>(v, 0);
    else if (key == "dominance_factor") p.dominance_factor = real_or(v, d.dominance_factor);
    else if (key == "belief_frac") p.belief_frac = real_or(v, d.belief_frac);
    else if (key == "cred_alpha") p.cred_alpha = real_or(v, d.cred_alpha);
    else if (key == "cred_bid_model") p.cred_bid_model = std::string(v);
    else if (key == "cred_play_model") p.cred_play_model = std::string(v);
    else if (key == "objective") return read_word(PLAY_OBJECTIVES, v, p.objective);
    else if (key == "parallel") p.parallel = flag(v);
    else if (key == "early_termination") p.early_termination = flag(v);
    else if (key == "playgen_temp") spec.worlds.temperature = real_or(v, WorldsSpec{}.temperature);
    else if (key == "playgen_model") p.playgen_model = std::string(v);
    return {};
}

// The timeout fallback is written as the number 6000, matching the default in WorldsSpec, because
// the field itself is a duration and count_or returns a count.
AgentResult<void> read_worlds(WorldsSpec& w, std::string_view key, std::string_view v) {
    const WorldsSpec d;
    if (key == "source") return read_word(WORLD_SOURCES, v, w.source);
    else if (key == "url") w.url = std::string(v);
    else if (key == "model") w.model = std::string(v);
    else if (key == "temperature") w.temperature = real_or(v, d.temperature);
    else if (key == "timeout_ms") w.timeout = std::chrono::milliseconds(count_or(v, std::uint32_t{6000}));
    else if (key == "batch") w.batch = count_or(v, d.batch);
    else if (key == "fallback") return read_word(FALLBACKS, v, w.fallback_to_uniform);
    return {};
}

} // namespace

// Each pass removes one whole character, and a helper's 0 ends its loop, on an empty text too.
std::string_view trim_unicode(std::string_view s) {
    while (const std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (const std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

std::optional<std::uint32_t> parse_count(std::string_view s) {
    // from_chars does not accept a leading plus, so it is dropped here. The digit test that
    // follows then refuses "+", "++5" and "+-5".
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // The whole text must be used and fit in 32 bits: "12a" stops early and 4294967296 is out of
    // range, so both give nothing.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<float> parse_real(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        // A second sign must be refused here, since from_chars would read the rest of "+-1" as -1.
        if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
    }
    // from_chars reads "nan(chars)" as a NaN; the grammar has only the word.
    if (body.find('(') != std::string_view::npos) return std::nullopt;
    float v = 0.0f;
    const char* end = body.data() + body.size();
    const auto r = std::from_chars(body.data(), end, v, std::chars_format::general);
    // This test can come before the error code because from_chars still moves ptr past a number
    // that is out of range. Trailing text is thus refused in that case too, while an empty body
    // passes and is caught by the last error test.
    if (r.ptr != end) return std::nullopt;
    // from_chars leaves v unchanged when the number is out of range, so the result is rebuilt from
    // the text: "1e39" becomes infinity and "-1e-60" a negative zero.
    if (r.ec == std::errc::result_out_of_range) {
        const bool negative = !body.empty() && body.front() == '-';
        const float magnitude = beyond_is_large(body) ? std::numeric_limits<float>::infinity() : 0.0f;
        return negative ? -magnitude : magnitude;
    }
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

AgentResult<BotSpec> parse_bot_spec(std::string_view text) {
    BotSpec spec;
    std::string_view table; // none before the first header
    for (;;) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A '#' starts a comment wherever it stands, inside quotes too, so the cut is made before
        // headers and keys are looked for.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim_unicode(line);
        // The length test protects front and back from an empty line. The name between the
        // brackets is not trimmed, so "[ bid ]" selects no known table and the keys below it are
        // skipped.
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            table = line.substr(1, line.size() - 2);
        } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
            // The split is at the first '=', so a value may itself contain that sign.
            const std::string_view key = trim_unicode(line.substr(0, eq));
            const std::string_view value = value_text(line.substr(eq + 1));
            // Starts out as success, so a key under an unknown table, or before the first header,
            // passes without an error.
            AgentResult<void> stored;
            if (table == "bid") stored = read_bid(spec.bid, key, value);
            else if (table == "play") stored = read_play(spec, key, value);
            else if (table == "worlds") stored = read_worlds(spec.worlds, key, value);
            else if (table == "belief" && key == "model") spec.belief.model = std::string(value);
            if (!stored) return std::unexpected(std::move(stored.error()));
        }
        // Must come before the step to the next line: npos + 1 wraps to 0, which would read the
        // same line forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // The older name of worlds.model also chooses the local playgen source.
    if (spec.play.playgen_model && !spec.worlds.model) {
        // A worlds.model given in the text wins and leaves the source alone. Otherwise
        // playgen_model supplies the model and replaces even a source the text has set.
        spec.worlds.model = spec.play.playgen_model;
        spec.worlds.source = WorldSourceKind::LocalPlaygen;
    }
    return spec;
}

} // namespace duvrel::agent
