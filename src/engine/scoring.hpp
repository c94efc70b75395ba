// Deal scoring: the scale from contract, card points, belote and capot.
#pragma once

#include <array>
#include <cstdint>

#include "engine/game.hpp"

namespace duvrel::engine {

using Score = std::array<std::uint16_t, 2>; // [NS, EW]

// points and belote are [NS, EW]; capot: the declaring team took every trick.
Score deal_score(const Contract& contract, std::array<std::int16_t, 2> points,
                 std::array<std::int16_t, 2> belote, bool capot);

// The score of a finished deal; [0, 0] without a contract or before the end.
Score final_deal_score(const GameState& g);

// The largest jump of the NS - EW margin between neighbouring NS card-point
// totals under the state's contract, belote and tricks.
std::uint16_t deal_score_step(const GameState& g, const std::array<CardMask, 4>& played_by);

} // namespace duvrel::engine
