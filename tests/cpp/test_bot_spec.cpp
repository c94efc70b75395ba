// The bot-spec reader: defaults, the line rules (CRLF, comments even inside
// quotes, headers taken verbatim, a byte-order mark, quoted keys), every
// word and alias, numbers that do not parse, the schedule and each error.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "agent/bot_spec.hpp"

using namespace duvrel::agent;
using duvrel::search::AgentError;

namespace {

// Reads text that must parse. A failure is recorded with the text and the message, and a default
// spec comes back so that the calling test runs on without touching an empty result. The streamed
// message is evaluated only when the check fails, so r.error() is never read on success.
BotSpec parse(const std::string& text) {
    auto r = parse_bot_spec(text);
    EXPECT_TRUE(r) << text << " -> " << r.error().message;
    return r ? *r : BotSpec{};
}

// Gives the message of a text that must fail. A text that parses answers "(parsed)", which matches
// no expected message, so the caller's comparison fails and shows it. Each failure must also carry
// the Config kind.
std::string error_of(const std::string& text) {
    auto r = parse_bot_spec(text);
    if (r) return "(parsed)";
    EXPECT_EQ(r.error().kind, AgentError::Kind::Config);
    return r.error().message;
}

} // namespace

TEST(BotSpec, EmptyTextGivesEveryDefault) {
    const BotSpec s = parse("");
    EXPECT_EQ(s.bid.strategy, "improved_v2");
    EXPECT_FALSE(s.bid.model);
    EXPECT_EQ(s.bid.hidden, 256u);
    EXPECT_EQ(s.bid.sims, 20u);
    EXPECT_EQ(s.bid.candidates, 5u);
    EXPECT_EQ(s.bid.candidate_mode, CandidateMode::Probe);
    EXPECT_EQ(s.bid.objective, BidObjective::Margin);
    EXPECT_FALSE(s.bid.parallel);
    EXPECT_EQ(s.play.method, "isdd");
    EXPECT_EQ(s.play.tiebreak, "order");
    EXPECT_EQ(s.play.switch_at, 5);
    EXPECT_EQ(s.play.oracle_iters, 2000u);
    EXPECT_EQ(s.play.determinizations, 20u);
    EXPECT_FALSE(s.play.dets_schedule);
    EXPECT_FALSE(s.play.early_termination);
    EXPECT_TRUE(s.play.parallel);
    EXPECT_EQ(s.play.objective, duvrel::search::PlayObjective::DealScore);
    EXPECT_EQ(s.play.belief_frac, 1.0f);
    EXPECT_EQ(s.worlds.source, WorldSourceKind::Sidecar);
    EXPECT_FALSE(s.worlds.fallback_to_uniform);
    EXPECT_EQ(s.worlds.temperature, 0.8f);
    EXPECT_EQ(s.worlds.timeout.count(), 6000);
    EXPECT_EQ(s.worlds.batch, 128u);
    EXPECT_FALSE(s.belief.model);
}

TEST(BotSpec, LineRules) {
    struct Case {
        const char* text;
        const char* model; // belief.model, or nullptr for absent
    };
    // Some rows traced: the comment is cut before quotes are looked at, so "runs/x#1.bin" shrinks
    // to an opening quote and runs/x, and the unmatched quote is then stripped. Three quotes strip
    // down to nothing. [] and [ belief ] are headers of other tables, so the model line after them
    // does not set belief.model. After a byte-order mark the first line is no header, and keys
    // belong to no table until the next header.
    const Case cases[] = {
        {"[belief]\nmodel = \"a.bin\"", "a.bin"},
        {"[belief]\r\nmodel = a.bin\r\n", "a.bin"},
        {"[belief]\nmodel = a.bin\r", "a.bin"},             // a last line without "\n"
        {"[belief]\nmodel = \"runs/x#1.bin\"", "runs/x"},   // the comment rule inside quotes
        {"[belief] # the beliefs\nmodel = b", "b"},          // a header with a comment
        {"  [belief]  \n\tmodel\t=\tb\t", "b"},             // trimmed lines and keys
        {"\u3000[belief]\u00a0\nmodel =\u2003b\u2028", "b"}, // Unicode white space
        {"[belief]\nmodel = ", ""},                          // present and empty
        {"[belief]\nmodel = \"\"\"", ""},
        {"[belief]\nmodel = 'q'", "'q'"},                    // single quotes stay
        {"[belief]\nmodel = \"a\\\"b\"", "a\\\"b"},          // inner quotes and backslashes stay
        {"[belief]\nmodel = a = b", "a = b"},                // split at the first "="
        {"[belief]\nmodel = a\nmodel = c", "c"},             // the last line wins
        {"model = a", nullptr},                              // before any header
        {"[ belief ]\nmodel = a", nullptr},                  // a header is taken verbatim
        {"[Belief]\nmodel = a", nullptr},
        {"[]\nmodel = a", nullptr},
        {"\xef\xbb\xbf[belief]\nmodel = a", nullptr},        // a byte-order mark is not space
        {"\xef\xbb\xbf[belief]\nmodel = a\n[belief]\nmodel = b", "b"},
        {"[belief]\n\"model\" = a", nullptr},                // the key keeps its quotes
        {"[belief]\nModel = a", nullptr},
        {"[belief]\nmodel a", nullptr},                      // no "="
        {"[belief]\n[\nmodel = a", "a"},                     // "[" alone is no header
        {"[play]\nmodel = a", nullptr},
        {"[belief]\nmodel = a # note\n[bid]\nmodel = b", "a"},
    };
    for (const Case& c : cases) {
        const BotSpec s = parse(c.text);
        // A null model means the key must be absent; an empty string means present with an empty
        // value. The reader keeps these two results apart.
        if (c.model) {
            ASSERT_TRUE(s.belief.model) << c.text;
            EXPECT_EQ(*s.belief.model, c.model) << c.text;
        } else {
            EXPECT_FALSE(s.belief.model) << c.text;
        }
    }
}

TEST(BotSpec, WordsAndAliases) {
    struct Case {
        const char* line;
        // A predicate over the parsed spec. The rows use auto& lambdas, which deduce const BotSpec
        // here, so a row can test more than one field.
        std::function<bool(const BotSpec&)> holds;
    };
    using duvrel::search::PlayObjective;
    // Rows for a default word, such as probe or strict, first set the other word, so that the last
    // line is what restores it. Where a default stands alone, as with margin, the row rests on
    // parse recording a failure for an unknown word. playgen_model switches the source to
    // LocalPlaygen and fills the model when [worlds] names no model; with model = w.bin there,
    // both source and model stay as [worlds] set them.
    const Case cases[] = {
        {"[worlds]\nsource = sidecar", [](auto& s) { return s.worlds.source == WorldSourceKind::Sidecar; }},
        {"[worlds]\nsource = gpu", [](auto& s) { return s.worlds.source == WorldSourceKind::Sidecar; }},
        {"[worlds]\nsource = playgen", [](auto& s) { return s.worlds.source == WorldSourceKind::LocalPlaygen; }},
        {"[worlds]\nsource = \"playgen\"", [](auto& s) { return s.worlds.source == WorldSourceKind::LocalPlaygen; }},
        {"[worlds]\nsource = cpu", [](auto& s) { return s.worlds.source == WorldSourceKind::LocalPlaygen; }},
        {"[worlds]\nsource = local", [](auto& s) { return s.worlds.source == WorldSourceKind::LocalPlaygen; }},
        {"[worlds]\nsource = uniform", [](auto& s) { return s.worlds.source == WorldSourceKind::Uniform; }},
        {"[worlds]\nsource = none", [](auto& s) { return s.worlds.source == WorldSourceKind::Uniform; }},
        {"[worlds]\nfallback = uniform", [](auto& s) { return s.worlds.fallback_to_uniform; }},
        {"[worlds]\nfallback = uniform\nfallback = strict", [](auto& s) { return !s.worlds.fallback_to_uniform; }},
        {"[play]\nobjective = deal_score", [](auto& s) { return s.play.objective == PlayObjective::DealScore; }},
        {"[play]\nobjective = score", [](auto& s) { return s.play.objective == PlayObjective::DealScore; }},
        {"[play]\nobjective = card_points", [](auto& s) { return s.play.objective == PlayObjective::CardPoints; }},
        {"[play]\nobjective = cards", [](auto& s) { return s.play.objective == PlayObjective::CardPoints; }},
        {"[bid]\nobjective = margin", [](auto& s) { return s.bid.objective == BidObjective::Margin; }},
        {"[bid]\nobjective = score", [](auto& s) { return s.bid.objective == BidObjective::Margin; }},
        {"[bid]\nobjective = winrate", [](auto& s) { return s.bid.objective == BidObjective::WinRate; }},
        {"[bid]\nobjective = win", [](auto& s) { return s.bid.objective == BidObjective::WinRate; }},
        {"[bid]\ncandidate_mode = top", [](auto& s) { return s.bid.candidate_mode == CandidateMode::Top; }},
        {"[bid]\ncandidate_mode = top\ncandidate_mode = probe", [](auto& s) { return s.bid.candidate_mode == CandidateMode::Probe; }},
        {"[bid]\ncandidate_mode = top\ncandidate_mode = sondage", [](auto& s) { return s.bid.candidate_mode == CandidateMode::Probe; }},
        {"[bid]\ncandidate_mode = top\ncandidate_mode = around", [](auto& s) { return s.bid.candidate_mode == CandidateMode::Probe; }},
        // Texts are stored as given and checked by the factory.
        {"[bid]\nstrategy = Whatever", [](auto& s) { return s.bid.strategy == "Whatever"; }},
        {"[play]\nmethod = \"dmc\"\ntiebreak =", [](auto& s) { return s.play.method == "dmc" && s.play.tiebreak.empty(); }},
        // Flags: exactly "true".
        {"[play]\nparallel = True", [](auto& s) { return !s.play.parallel; }},
        {"[play]\nparallel = 1", [](auto& s) { return !s.play.parallel; }},
        {"[play]\nparallel = \"true\"", [](auto& s) { return s.play.parallel; }},
        {"[bid]\nscore_aware = true\ncanonical = yes\nparallel = true",
         [](auto& s) { return s.bid.score_aware && !s.bid.canonical && s.bid.parallel; }},
        {"[play]\nearly_termination = true", [](auto& s) { return s.play.early_termination == true; }},
        {"[play]\nearly_termination = TRUE", [](auto& s) { return s.play.early_termination == false; }},
        {"[bid]\nplay_residual = no", [](auto& s) { return s.bid.play_residual == false; }},
        // The older playgen keys.
        {"[play]\nplaygen_temp = 0.25", [](auto& s) { return s.worlds.temperature == 0.25f; }},
        {"[worlds]\nsource = uniform\n[play]\nplaygen_model = p.bin",
         [](auto& s) { return s.worlds.source == WorldSourceKind::LocalPlaygen && s.worlds.model == "p.bin"; }},
        {"[worlds]\nsource = uniform\nmodel = w.bin\n[play]\nplaygen_model = p.bin",
         [](auto& s) { return s.worlds.source == WorldSourceKind::Uniform && s.worlds.model == "w.bin"; }},
        // Unlisted keys and tables pass.
        {"[bid]\nfoo = bar\n[zzz]\nsource = nowhere", [](auto& s) { return s.bid.strategy == "improved_v2"; }},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.holds(parse(c.line))) << c.line;
}

TEST(BotSpec, Numbers) {
    // Counts: digits with an optional "+", at most 2^32 - 1; anything else the
    // default, even after an earlier valid line.
    struct CountCase {
        const char* value;
        std::uint32_t sims;
    };
    // 4294967295 is 2^32 - 1 and the last value that fits; one more falls back to 20. Quotes are
    // stripped before the digits are read, so a quoted 40 counts.
    const CountCase counts[] = {
        {"30", 30}, {"+30", 30}, {"0030", 30}, {"4294967295", 4294967295u}, {"4294967296", 20},
        {"-1", 20}, {"++3", 20}, {"3 0", 20}, {"1_000", 20}, {"3.0", 20}, {"0x10", 20},
        {"", 20}, {"abc", 20}, {"\"40\"", 40},
    };
    for (const CountCase& c : counts) {
        // The valid 30 on the line before separates two outcomes: a rejected value must give the
        // default 20, not leave the 30 in place.
        const BotSpec s = parse(std::string("[bid]\nsims = 30\nsims = ") + c.value);
        EXPECT_EQ(s.bid.sims, c.sims) << c.value;
    }
    // 260 is accepted as a count but comes back as 260 - 256 = 4: the field keeps the low eight
    // bits.
    EXPECT_EQ(parse("[play]\nswitch_at = 260").play.switch_at, 4);
    EXPECT_EQ(parse("[play]\nmax_worlds = lots").play.max_worlds, 0u);
    EXPECT_EQ(parse("[play]\nmin_worlds = 7").play.min_worlds, 7u);
    EXPECT_EQ(parse("[worlds]\ntimeout_ms = 250").worlds.timeout.count(), 250);
    // The largest count stays positive as milliseconds; a signed 32-bit value would turn it into
    // -1.
    EXPECT_EQ(parse("[worlds]\ntimeout_ms = 4294967295").worlds.timeout.count(), 4294967295ll);
    EXPECT_EQ(parse("[worlds]\nbatch = 4294967295").worlds.batch, 4294967295u);
    // Above 2^32 - 1, so the value is dropped and not wrapped.
    EXPECT_EQ(parse("[bid]\nhidden = 99999999999").bid.hidden, 256u);

    // Reals: the decimal grammar without the locale.
    const float inf = std::numeric_limits<float>::infinity();
    struct RealCase {
        const char* value;
        float want; // NaN stands for a NaN
    };
    // A number out of float's range is still a number: 1e39 is above the largest float, about
    // 3.4e38, and gives infinity, not the default. Digits and exponent count together:
    // 0.0000000000001e60 is 1e47, hence infinity, and 123456789e-70 is about 1.2e-62, hence 0.
    // 1e-40 lies below the smallest normal float yet is kept as a subnormal.
    const RealCase reals[] = {
        {"0.5", 0.5f}, {"+0.5", 0.5f}, {"-2", -2.0f}, {".25", 0.25f}, {"3.", 3.0f},
        {"1e-3", 1e-3f}, {"1E+2", 100.0f}, {"inf", inf}, {"-Infinity", -inf}, {"+INF", inf},
        {"1e39", inf}, {"-1e999999999999", -inf}, {"1e-60", 0.0f}, {"0.000001e-50", 0.0f},
        {"123456789e-70", 0.0f}, {"0.0000000000001e60", inf}, {"1e-40", 1e-40f},
        {"nan", NAN}, {"NaN", NAN},
        // Not numbers: the default 1.0.
        {"0,5", 1.0f}, {"0x1p3", 1.0f}, {"nan(1)", 1.0f}, {"+-1", 1.0f}, {"++1", 1.0f},
        {"1e", 1.0f}, {".", 1.0f}, {"", 1.0f}, {"infinit", 1.0f}, {"1.5f", 1.0f}, {"- 1", 1.0f},
    };
    for (const RealCase& c : reals) {
        // 0.1 differs from the default 1.0, so a rejected second line shows whether the default
        // came back or the first value stayed.
        const BotSpec s = parse(std::string("[play]\nbelief_frac = 0.1\nbelief_frac = ") + c.value);
        // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(s.play.belief_frac)) << c.value;
        } else {
            EXPECT_EQ(s.play.belief_frac, c.want) << c.value;
            // EXPECT_EQ takes -0.0 and 0.0 as equal; the sign bit tells them apart.
            EXPECT_EQ(std::signbit(s.play.belief_frac), std::signbit(c.want)) << c.value;
        }
    }
    // Called directly on a value too small for a float: the result is a zero that keeps its minus
    // sign.
    EXPECT_TRUE(std::signbit(*parse_real("-1e-99")));
}

TEST(BotSpec, Schedule) {
    // Returns the optional by value, so it outlives the temporary spec it is taken from.
    const auto schedule = [](const char* v) {
        return parse(std::string("[play]\ndets_schedule = ") + v).play.dets_schedule;
    };
    using Table = std::array<std::uint32_t, 9>;
    // The first number goes to index 8, the next to index 7 and so on down. The last one given is
    // repeated to index 1, and index 0 stays 0. Here 40 lands on 8, 30 on 7 and 20 on 6 to 1.
    EXPECT_EQ(schedule("40, 30, 20"), (Table{0, 20, 20, 20, 20, 20, 20, 30, 40}));
    EXPECT_EQ(schedule("40,30"), (Table{0, 30, 30, 30, 30, 30, 30, 30, 40}));
    EXPECT_EQ(schedule("\"+7\""), (Table{0, 7, 7, 7, 7, 7, 7, 7, 7}));
    EXPECT_EQ(schedule("8,7,6,5,4,3,2,1"), (Table{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BotSpec, ErrorsStopTheReader) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Words are compared with their case, so Uniform and Playgen are refused, and the message
    // shows the value without its quotes. A schedule is checked in three steps: each piece must be
    // a number, then at most eight may be given, then none may be 0. So the list ending in 9,x
    // reports x, and the one ending in 8,0,1 reports ten values and not its zero.
    const Case cases[] = {
        {"[worlds]\nfallback = Uniform", "unknown fallback 'Uniform' (strict|uniform)"},
        {"[worlds]\nsource = Playgen", "unknown world source 'Playgen' (sidecar|playgen|uniform)"},
        {"[worlds]\nsource = \"\"", "unknown world source '' (sidecar|playgen|uniform)"},
        {"[play]\nobjective = points",
         "unknown play objective 'points' (expected 'deal_score' or 'card_points')"},
        {"[bid]\nobjective = \"max\"", "unknown bid objective 'max' (expected 'margin' or 'winrate')"},
        {"[bid]\ncandidate_mode = all",
         "unknown bid candidate_mode 'all' (expected 'probe' or 'top')"},
        {"[play]\ndets_schedule = 40, x", "play.dets_schedule: « x » n'est pas un entier"},
        {"[play]\ndets_schedule = 40,,30", "play.dets_schedule: «  » n'est pas un entier"},
        {"[play]\ndets_schedule =", "play.dets_schedule: «  » n'est pas un entier"},
        {"[play]\ndets_schedule = -4", "play.dets_schedule: « -4 » n'est pas un entier"},
        {"[play]\ndets_schedule = 1,2,3,4,5,6,7,8,9",
         "play.dets_schedule: 9 valeurs pour 8 échelons au plus"},
        {"[play]\ndets_schedule = 1,2,3,4,5,6,7,8,9,x", // parsing comes first
         "play.dets_schedule: « x » n'est pas un entier"},
        {"[play]\ndets_schedule = 1,2,3,4,5,6,7,8,0,1",
         "play.dets_schedule: 10 valeurs pour 8 échelons au plus"},
        {"[play]\ndets_schedule = 20, 0", "play.dets_schedule: un échelon à zéro ne chercherait aucun monde"},
        // The first bad line wins, whatever follows.
        {"[worlds]\nsource = x\nfallback = y", "unknown world source 'x' (sidecar|playgen|uniform)"},
        {"[bid]\nunknown_key = x\nobjective = y\n[worlds]\nsource = z",
         "unknown bid objective 'y' (expected 'margin' or 'winrate')"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
    // A word under an unlisted table is no error.
    EXPECT_TRUE(parse_bot_spec("[world]\nsource = Playgen"));
}

TEST(BotSpec, TrimUnicode) {
    // Both ends lose mixed ASCII and Unicode white space, while the space between x and y stays.
    EXPECT_EQ(trim_unicode("\u0085\u2000 x y\u205f\t"), "x y");
    EXPECT_EQ(trim_unicode("\xef\xbb\xbfx"), "\xef\xbb\xbfx"); // U+FEFF is not white space
    // 0xC0 0xA0 would decode to a plain space if the overlong form were accepted, so the bytes
    // must stay.
    EXPECT_EQ(trim_unicode("\xc0\xa0x\xff"), "\xc0\xa0x\xff"); // invalid bytes are kept
    // The start of a three-byte character such as U+2003, cut short: it must not be taken for
    // white space or read past the end.
    EXPECT_EQ(trim_unicode("\xe2\x80"), "\xe2\x80");
    EXPECT_EQ(trim_unicode(" \xe3\x80\x80 "), "");
}
