/*
 * Chooses a card by solving the position double-dummy and then narrowing the equally good cards by
 * the configured tie-break. The GameState act goes through act_at_door with the Playing phase; the
 * CheckedPosition act does the solving. Two things outlive a decision: the transposition table,
 * made once and passed to later solves, and the tie state, which advances under the two random
 * rules alone.
 */
#include "agent/oracle_dd.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "engine/types.hpp"

namespace duvrel::agent {

using engine::Card;

std::optional<OracleTiebreak> oracle_tiebreak(std::string_view word) {
    if (const auto* row = ORACLE_TIEBREAKS.find(word)) return row->value;
    return std::nullopt;
}

std::uint64_t OracleDdPlayer::next_tie() {
    std::uint64_t x = tie_state_;
    // Each shift-and-xor step is invertible, so a nonzero state never becomes zero, the one value
    // this generator could not leave. TIE_STATE_START is nonzero.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    tie_state_ = x;
    return x;
}

AgentResult<Decision> OracleDdPlayer::act(const GameState& position, const DealContext& ctx) {
    return act_at_door(*this, position, ctx, engine::Phase::Playing);
}

AgentResult<Decision> OracleDdPlayer::act(const CheckedPosition& checked, const DealContext&) {
    if (auto refusal = phase_refusal(checked, engine::Phase::Playing)) return std::unexpected(std::move(*refusal));
    if (!table_) table_.emplace();
    const search::RootMoves rm = search::solve_root_moves(checked, *table_);
    const GameState& position = checked.state();

    Decision d;
    d.source = "oracle";
    d.action = rm.best;
    for (unsigned i = 0; i < rm.count; ++i)
        d.candidates.emplace_back(rm.moves[i].card, static_cast<float>(rm.moves[i].score));
    // An empty move list must leave here, since moves[0] and cards[0] are read below.
    if (tiebreak_ == OracleTiebreak::Order || rm.count == 0) return d;

    // The cards of the best score for the mover's side, in root order.
    const bool ns = (position.current_player & 1) == 0;
    std::int16_t best = rm.moves[0].score;
    // Scores count for North-South, so even seats maximise and odd seats minimise: from 90, 110,
    // 90, seat 0 keeps the 110 alone while seat 1 ties both 90s.
    for (unsigned i = 1; i < rm.count; ++i)
        best = ns ? std::max(best, rm.moves[i].score) : std::min(best, rm.moves[i].score);
    std::array<Card, 8> tied{};
    unsigned n = 0;
    for (unsigned i = 0; i < rm.count; ++i)
        if (rm.moves[i].score == best) tied[n++] = rm.moves[i].card;
    const auto points = [&](Card c) { return engine::card_points(c, position.contract.trump); };
    const std::span<Card> cards(tied.data(), n);

    switch (tiebreak_) {
    case OracleTiebreak::Lowest: d.action = *std::min_element(cards.begin(), cards.end()); break;
    case OracleTiebreak::Highest: d.action = *std::max_element(cards.begin(), cards.end()); break;
    case OracleTiebreak::Cheapest:
    case OracleTiebreak::Dearest: {
        const bool cheap = tiebreak_ == OracleTiebreak::Cheapest;
        Card pick = cards[0];
        for (const Card c : cards) {
            const bool better = cheap ? points(c) < points(pick) : points(c) > points(pick);
            // Equal points go to the lower card under both rules, so the pick does not depend on
            // root order.
            if (better || (points(c) == points(pick) && c < pick)) pick = c;
        }
        d.action = pick;
        break;
    }
    case OracleTiebreak::Random:
    case OracleTiebreak::RandomCheap: {
        std::span<Card> pool = cards;
        if (tiebreak_ == OracleTiebreak::RandomCheap) {
            const auto fewest = points(*std::min_element(
                cards.begin(), cards.end(), [&](Card a, Card b) { return points(a) < points(b); }));
            // The partition is stable, so the pool keeps root order and a given draw names the
            // same card.
            const auto end = std::stable_partition(cards.begin(), cards.end(),
                                                   [&](Card c) { return points(c) == fewest; });
            pool = cards.first(static_cast<std::size_t>(end - cards.begin()));
        }
        // Drawn even for a pool of one card: the state advances once per random decision that has
        // a move.
        const std::uint64_t x = next_tie();
        d.action = pool.empty() ? rm.best : pool[x % pool.size()];
        break;
    }
    case OracleTiebreak::Order: break;
    }
    return d;
}

} // namespace duvrel::agent
