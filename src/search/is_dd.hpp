// Information-set double-dummy search: the value of one solved world.
#pragma once

#include <array>
#include <cstdint>

#include "engine/game.hpp"

namespace duvrel::search::is_dd {

// The North-South minus East-West deal score (signed 16-bit) of a world
// whose double-dummy North-South card points are v: East-West take the rest
// of 162 (of 252 after a capot either way), belote is counted for a team
// when one of its seats holds the trump queen and king among its world hand
// and the cards it has played (`played_by`).
std::int16_t world_value(const engine::GameState& world, std::int16_t v,
                         const std::array<engine::CardMask, 4>& played_by);

// East-West card points implied by v: 252 - v after a capot line, else 162 - v.
int total_points(const engine::GameState& world, std::int16_t v);

} // namespace duvrel::search::is_dd
