// The bot-spec vocabularies: every table sound (each word in one row, each
// value in one row, the canonical word named by the message, the values the
// label shows told apart), every word of a reader key read as its row's
// value over another one, a word outside refused with that key's message;
// every play-method and bid-strategy word labelled as what it builds.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include <fmt/format.h>

#include "agent/factory.hpp"
#include "agent/oracle_dd.hpp"
#include "agent/vocabulary.hpp"

using namespace duvrel::agent;
using duvrel::search::AgentError;

namespace {

template <class Value> void expect_sound(const Vocabulary<Value>& v) {
    std::set<std::string> words;
    std::set<Value> values;
    std::set<std::string_view> suffixes;
    bool labelled = false;
    for (const WordRow<Value>& row : v.rows) {
        ASSERT_NE(row.words[0], nullptr) << "a row without its canonical word";
        EXPECT_NE(std::string_view(v.unknown).find(row.words[0]), std::string_view::npos)
            << "the message does not name " << row.words[0];
        for (const char* w : row.words) {
            if (!w) continue;
            EXPECT_TRUE(words.insert(w).second) << "'" << w << "' in two rows";
            EXPECT_EQ(v.find(w), &row) << w;
        }
        EXPECT_TRUE(values.insert(row.value).second) << "a value in two rows: " << row.words[0];
        labelled = labelled || !row.suffix.empty();
        suffixes.insert(row.suffix);
        EXPECT_EQ(v.suffix(row.value), row.suffix) << row.words[0];
    }
    if (labelled) {
        EXPECT_EQ(suffixes.size(), v.rows.size()) << "two values labelled alike";
    }
}

// Each word of a reader key, given after the canonical word of another row,
// is read as its own row's value; the first canonical word with a capital
// stops the reader with the key's message.
template <class Value, class Field>
void expect_read(const Vocabulary<Value>& v, const std::string& table, const std::string& key,
                 Field field) {
    const std::string head = "[" + table + "]\n" + key + " = ";
    for (std::size_t r = 0; r < v.rows.size(); ++r) {
        const WordRow<Value>& row = v.rows[r];
        const char* other = v.rows[(r + 1) % v.rows.size()].words[0];
        for (const char* w : row.words) {
            if (!w) continue;
            const auto spec = parse_bot_spec(head + other + "\n" + key + " = " + w);
            ASSERT_TRUE(spec) << spec.error().message;
            EXPECT_EQ(field(*spec), row.value) << key << " = " << w;
        }
    }
    std::string odd = v.rows[0].words[0];
    odd[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(odd[0])));
    const auto refused = parse_bot_spec(head + odd);
    ASSERT_FALSE(refused) << odd;
    EXPECT_EQ(refused.error().kind, AgentError::Kind::Config);
    EXPECT_EQ(refused.error().message, fmt::format(fmt::runtime(v.unknown), odd));
}

} // namespace

TEST(Vocabulary, EveryTableIsSound) {
    expect_sound(WORLD_SOURCES);
    expect_sound(FALLBACKS);
    expect_sound(PLAY_OBJECTIVES);
    expect_sound(BID_OBJECTIVES);
    expect_sound(CANDIDATE_MODES);
    expect_sound(ORACLE_TIEBREAKS);
    EXPECT_EQ(oracle_tiebreak(""), OracleTiebreak::Order);
}

TEST(Vocabulary, ReaderKeysReadTheirOwnTables) {
    expect_read(WORLD_SOURCES, "worlds", "source", [](const BotSpec& s) { return s.worlds.source; });
    expect_read(FALLBACKS, "worlds", "fallback",
                [](const BotSpec& s) { return s.worlds.fallback_to_uniform; });
    expect_read(PLAY_OBJECTIVES, "play", "objective", [](const BotSpec& s) { return s.play.objective; });
    expect_read(BID_OBJECTIVES, "bid", "objective", [](const BotSpec& s) { return s.bid.objective; });
    expect_read(CANDIDATE_MODES, "bid", "candidate_mode",
                [](const BotSpec& s) { return s.bid.candidate_mode; });
}

TEST(Vocabulary, MethodAndStrategyWordsLabelWhatTheyBuild) {
    // Only the methods built on the IS-DD player show the world source and
    // the objective; only the rollout strategy shows its settings and the
    // source.
    const std::pair<const char*, bool> methods[] = {
        {"isdd", true},          {"is_dd", true},         {"smart_is_dd", true},
        {"dmc_then_dd", true},   {"dmc_then_isdd", true}, {"dmc", false},
        {"rule", false},         {"heuristic", false},    {"oracle", false},
        {"oracle_dd", false},    {"naive_ismcts", false}, {"ismcts", false},
        {"smart_ismcts", false},
    };
    for (const auto& [method, isdd] : methods) {
        const auto spec = parse_bot_spec(
            std::string("[worlds]\nsource = none\n[play]\nobjective = cards\nmethod = ") + method);
        ASSERT_TRUE(spec);
        EXPECT_EQ(is_isdd_method(method), isdd) << method;
        EXPECT_EQ(bot_label(*spec), fmt::format("improved_v2/{}:20d{}", method, isdd ? "+unif+cardpts" : ""));
    }
    const char* strategies[] = {"heuristic", "smart", "improved", "improved_v2", "improved_v3",
                                "maxi",      "nn",    "playgen",  "rollout"};
    for (const std::string strategy : strategies) {
        const auto spec =
            parse_bot_spec("[worlds]\nsource = cpu\n[play]\nmethod = rule\n[bid]\nstrategy = " + strategy);
        ASSERT_TRUE(spec);
        const bool rollout = strategy == "rollout";
        EXPECT_EQ(is_rollout_strategy(strategy), rollout) << strategy;
        EXPECT_EQ(bot_label(*spec), strategy + (rollout ? "@20x5+pgcpu" : "") + "/rule:20d");
    }
    EXPECT_FALSE(is_isdd_method("ISDD"));
    EXPECT_FALSE(is_rollout_strategy("Rollout"));
}
