// The double-dummy oracle player: a play method that reads every hand,
// solves the true position and breaks ties among equally good cards by a
// configured rule, and the words of that rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/bot.hpp"
#include "agent/vocabulary.hpp"
#include "dd/solver.hpp"

namespace duvrel::agent {

enum class OracleTiebreak : std::uint8_t {
    Order = 0,
    Lowest = 1,
    Highest = 2,
    Cheapest = 3,
    Dearest = 4,
    Random = 5,
    RandomCheap = 6,
};

// The words of play.tiebreak; the factory's message for another word gets
// the word quoted with its escapes.
inline constexpr WordRow<OracleTiebreak> ORACLE_TIEBREAK_ROWS[] = {
    {{"order", ""}, OracleTiebreak::Order},
    {{"lowest"}, OracleTiebreak::Lowest},
    {{"highest"}, OracleTiebreak::Highest},
    {{"cheapest"}, OracleTiebreak::Cheapest},
    {{"dearest"}, OracleTiebreak::Dearest},
    {{"random"}, OracleTiebreak::Random},
    {{"random_cheap"}, OracleTiebreak::RandomCheap},
};
inline constexpr Vocabulary<OracleTiebreak> ORACLE_TIEBREAKS{
    ORACLE_TIEBREAK_ROWS,
    "unknown oracle tiebreak {} (order|lowest|highest|cheapest|dearest|random|random_cheap)"};

// The tie-break of a play.tiebreak word ("" and "order" are Order), or none.
std::optional<OracleTiebreak> oracle_tiebreak(std::string_view word);

class OracleDdPlayer final : public PlayMethod {
  public:
    static constexpr std::uint64_t TIE_STATE_START = 0x2545f4914f6cdd1dull;

    explicit OracleDdPlayer(OracleTiebreak tiebreak) : tiebreak_(tiebreak) {}

    // Every legal card of the true position solved double-dummy (candidates
    // in the root order with their North-South card points); Order plays the
    // driver's best card, the other rules choose among the cards of the best
    // score for the mover's side. Source "oracle". A finished deal has no card.
    AgentResult<Decision> act(const GameState& position, const DealContext& ctx) override;
    AgentResult<Decision> act(const CheckedPosition& position, const DealContext& ctx) override;

    OracleTiebreak tiebreak() const { return tiebreak_; }
    std::uint64_t tie_state() const { return tie_state_; }
    bool has_table() const { return table_.has_value(); }

  private:
    std::uint64_t next_tie();

    std::optional<search::TranspositionTable> table_; // made at the first decision
    std::uint64_t tie_state_ = TIE_STATE_START;       // xorshift64, independent of the seed
    OracleTiebreak tiebreak_;
};

} // namespace duvrel::agent
