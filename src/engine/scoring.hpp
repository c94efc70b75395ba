// Deal scoring: the scale from contract, card points, belote and capot, and
// the rules that feed it: the belote that will stand, the card points of
// both teams at the end of a deal, whether the contract is made and the
// deal margin.
#pragma once

#include <array>
#include <cstdint>

#include "engine/game.hpp"

namespace duvrel::engine {

using Score = std::array<std::uint16_t, 2>;  // [NS, EW]
using Points = std::array<std::int16_t, 2>;  // card points or belote, [NS, EW]

// points and belote are [NS, EW]; capot: the declaring team took every trick.
Score deal_score(const Contract& contract, Points points, Points belote, bool capot);

// The score of a finished deal; [0, 0] without a contract or before the end.
Score final_deal_score(const GameState& g);

// The belote each team will score at the end of the deal, counted before it
// is played: 20 for a team one of whose seats holds, in its hand or among
// the cards it has played (`played_by`), both the trump queen and king;
// partners holding one each score nothing.
Points standing_belote(const GameState& g, const std::array<CardMask, 4>& played_by);

// The card points [NS, EW] at the end of the deal of `g` when North-South
// finish with `ns`: East-West take the rest of 162, or of 252 when one team
// takes every trick (ns is 252, or 0 while North-South have won no trick).
// East-West's share is a signed 16-bit value (negative for ns above 162).
Points final_points(const GameState& g, std::int16_t ns);

// Whether the declaring team makes its contract: its card points plus its
// own belote reach the contract's value; a capot contract needs all 252.
constexpr bool contract_made(const Contract& ct, Points points, Points belote) {
    const int t = ct.team & 1;
    if (ct.value == CAPOT_VALUE) return points[t] == CAPOT_POINTS;
    return static_cast<std::int16_t>(points[t] + belote[t]) >= ct.value * 10;
}

// North-South minus East-West deal score (16-bit arithmetic) when the deal
// ends on these card points and belote; a team with 252 took every trick.
std::int16_t deal_margin(const Contract& contract, Points points, Points belote);

// The largest jump of the NS - EW margin between neighbouring NS card-point
// totals under the state's contract, belote and tricks.
std::uint16_t deal_score_step(const GameState& g, const std::array<CardMask, 4>& played_by);

} // namespace duvrel::engine
