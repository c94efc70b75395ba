#include "search/is_dd.hpp"

#include "engine/scoring.hpp"

namespace duvrel::search::is_dd {

using namespace engine;

int total_points(const GameState& world, std::int16_t v) {
    return v == 252 || (v == 0 && world.tricks_won[0] == 0) ? 252 : 162;
}

std::int16_t world_value(const GameState& world, std::int16_t v,
                         const std::array<CardMask, 4>& played_by) {
    const int total = total_points(world, v);
    const Suit trump = world.contract.trump;
    const CardMask pair = bit(make_card(trump, 4)) | bit(make_card(trump, 5));
    std::array<std::int16_t, 2> belote{};
    for (Seat s = 0; s < 4; ++s)
        if (((world.hands[s] | played_by[s]) & pair) == pair) belote[team_of(s)] = 20;
    const std::array<std::int16_t, 2> points = {v, static_cast<std::int16_t>(total - v)};
    const bool capot = points[world.contract.team & 1] == 252;
    const Score s = deal_score(world.contract, points, belote, capot);
    return static_cast<std::int16_t>(s[0] - s[1]);
}

} // namespace duvrel::search::is_dd
