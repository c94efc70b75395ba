// Bot-spec text as Agent reads it: the reader stops only with the errors of
// its vocabulary and its schedule, and what it stores keeps its rules; the
// label of what it read, which is UTF-8 when the text is (the Python door
// passes only UTF-8); the factory over specs that name no file and no
// server, whose agent carries that label; and the text given whole to the
// readers of its values (counts, reals, the trimming of Unicode white
// space), each checked against a reading of its own.
//
// The seat the factory is given (4 is refused) follows from the text's
// length. The harness clears DUVREL_PLAYGEN_GPU_URL, so that no spec reaches
// a server.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "agent/bot_spec.hpp"
#include "agent/factory.hpp"
#include "harness.hpp"

using namespace duvrel;

namespace {

constexpr std::string_view ERRORS[] = {
    "unknown fallback '",        "unknown world source '", "unknown play objective '",
    "unknown bid objective '",   "unknown bid candidate_mode '", "play.dets_schedule: "};

void read_spec(std::string_view text) {
    const auto spec = agent::parse_bot_spec(text);
    if (!spec) {
        bool known = false;
        for (const std::string_view e : ERRORS) known = known || spec.error().message.starts_with(e);
        fuzz::expect(spec.error().kind == search::AgentError::Kind::Config && known,
                     "a bot spec refused with an error of no key");
        return;
    }
    if (const auto& schedule = spec->play.dets_schedule) {
        fuzz::expect((*schedule)[0] == 0, "a schedule with worlds for an empty hand");
        for (std::size_t cards = 1; cards <= 8; ++cards)
            fuzz::expect((*schedule)[cards] > 0, "a schedule with a rung of zero worlds");
    }
    if (spec->play.playgen_model)
        fuzz::expect(spec->worlds.model.has_value(), "an older playgen model name not carried over");

    const bool utf8 = fuzz::valid_utf8(text);
    const std::string label = agent::bot_label(*spec);
    fuzz::expect(label.find('/') != std::string::npos, "a label without its two parts");
    if (utf8) fuzz::expect(fuzz::valid_utf8(label), "a label that is not UTF-8 from a text that is");
    const std::optional<std::string>* paths[] = {
        &spec->bid.model,          &spec->bid.play_model,      &spec->play.model,
        &spec->play.cred_bid_model, &spec->play.cred_play_model, &spec->play.playgen_model,
        &spec->worlds.model,       &spec->belief.model,        &spec->worlds.url};
    bool names_outside = false;
    for (const auto* p : paths) {
        if (!p->has_value()) continue;
        names_outside = true;
        if (utf8) fuzz::expect(fuzz::valid_utf8(agent::model_label(**p)), "a model label that is not UTF-8");
    }
    if (names_outside) return;
    const auto seat = static_cast<std::uint8_t>(text.size() % 5);
    const auto built = agent::build_agent(text, seat, text.size());
    if (!built) {
        fuzz::expect(seat > 3 || !std::holds_alternative<agent::SeatError>(built.error()),
                     "a seat refused that is one");
        return;
    }
    fuzz::expect(seat <= 3 && built->seat == seat, "an agent for another seat");
    fuzz::expect(built->label == label && built->bot->name() == label,
                 "an agent that carries another label than its spec's");
}

// A count: "+"? digits, at most 4294967295.
void read_count(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9' || v > UINT32_MAX) {
            ok = false;
            break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    ok = ok && v <= UINT32_MAX;
    const auto got = agent::parse_count(s);
    fuzz::expect(got.has_value() == ok && (!ok || *got == v), "a count read otherwise than written");
}

// A real, against the C library's reading of the same text where the text
// holds only the characters of the grammar (no blanks, no hexadecimal, no
// "nan(...)"): strtof reads it whole exactly when the reader accepts it,
// and to the same float; a value that underflows may also read as zero.
void read_real(std::string_view s) {
    const auto got = agent::parse_real(s);
    if (s.empty() || s.find_first_not_of("0123456789+-.eEiInNfFaAtTyY") != std::string_view::npos)
        return;
    const std::string text(s);
    errno = 0;
    char* end = nullptr;
    const float want = std::strtof(text.c_str(), &end);
    const bool whole = end == text.c_str() + text.size();
    fuzz::expect(got.has_value() == whole, "a real accepted otherwise than the C library accepts it");
    if (!whole) return;
    const bool underflow = errno == ERANGE && std::fabs(want) < FLT_MIN;
    const bool same = (std::isnan(*got) && std::isnan(want)) ||
                      std::memcmp(&*got, &want, sizeof want) == 0 || (underflow && std::fabs(*got) < FLT_MIN);
    fuzz::expect(same, "a real read as another float than the C library reads it");
}

void read_trim(std::string_view s) {
    const std::string_view t = agent::trim_unicode(s);
    fuzz::expect(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(),
                 "trimming gave text from outside the text");
    fuzz::expect(agent::trim_unicode(t) == t, "trimming twice trims more");
    if (!t.empty())
        fuzz::expect(t.front() != ' ' && t.back() != ' ' && t.front() != '\t' && t.back() != '\t',
                     "trimming left a blank at an end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool no_server = ::unsetenv("DUVREL_PLAYGEN_GPU_URL") == 0;
    (void)no_server;
    const std::string_view text = fuzz::as_text({data, size});
    read_spec(text);
    read_count(text);
    read_real(text);
    read_trim(text);
    return 0;
}
