#include "engine/scoring.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::engine {
namespace {

// The scale in 16-bit arithmetic: scores wrap like the unsigned results.
std::array<std::uint16_t, 2> scale(const Contract& ct, std::array<std::int16_t, 2> points,
                                   std::array<std::int16_t, 2> belote, bool capot) {
    if (ct.team > 1) fatal(fmt::format("contract team out of range: {}", ct.team));
    if (ct.coinche > 2) fatal(fmt::format("coinche level out of range: {}", ct.coinche));
    const int t = ct.team, o = 1 - t;
    const int k = ct.coinche + 1;
    const int b = belote[0] + belote[1];
    int st = 0, so = 0;
    if (ct.value == CAPOT_VALUE) {
        if (!capot) so = 162 + k * 250 + b;
        else if (ct.coinche == 0) {
            st = 250 + points[t] + belote[t];
            so = belote[o];
        } else {
            st = 252 + k * 250 + b;
        }
    } else {
        const int c = ct.value * 10;
        const bool made = static_cast<std::int16_t>(points[t] + belote[t]) >= c;
        if (!made) so = 162 + k * c + b;
        else if (ct.coinche == 0) {
            st = c + points[t] + belote[t];
            so = points[o] + belote[o];
        } else {
            st = (capot ? 252 : 162) + k * c + b;
        }
    }
    std::array<std::uint16_t, 2> out{};
    out[t] = static_cast<std::uint16_t>(st);
    out[o] = static_cast<std::uint16_t>(so);
    return out;
}

} // namespace

Score deal_score(const Contract& contract, std::array<std::int16_t, 2> points,
                 std::array<std::int16_t, 2> belote, bool capot) {
    return scale(contract, points, belote, capot);
}

Score final_deal_score(const GameState& g) {
    if (g.phase != Phase::Done || g.contract.value == 0) return {0, 0};
    const std::array<std::int16_t, 2> belote = {static_cast<std::int16_t>(g.belote[0] == 2 ? 20 : 0),
                                                static_cast<std::int16_t>(g.belote[1] == 2 ? 20 : 0)};
    const bool capot = g.tricks_won[g.contract.team & 1] == 8;
    return deal_score(g.contract, {g.points[0], g.points[1]}, belote, capot);
}

std::uint16_t deal_score_step(const GameState& g, const std::array<CardMask, 4>& played_by) {
    const Contract& ct = g.contract;
    if (ct.value == 0) return 0;
    const CardMask pair = bit(make_card(ct.trump, 4)) | bit(make_card(ct.trump, 5));
    auto holds_both = [&](Seat s) { return ((g.hands[s] | played_by[s]) & pair) == pair; };
    const std::array<std::int16_t, 2> belote = {
        static_cast<std::int16_t>(holds_both(0) || holds_both(2) ? 20 : 0),
        static_cast<std::int16_t>(holds_both(1) || holds_both(3) ? 20 : 0)};
    auto margin = [&](int l) {
        const int e = l == 0 ? (g.tricks_won[0] == 0 ? 252 : 162) : (l == 252 ? 0 : 162 - l);
        const std::array<std::int16_t, 2> points = {static_cast<std::int16_t>(l),
                                                    static_cast<std::int16_t>(e)};
        const bool capot = points[ct.team & 1] == 252;
        const Score s = deal_score(ct, points, belote, capot);
        return static_cast<std::int16_t>(s[0] - s[1]);
    };
    int best = 0;
    std::int16_t prev = margin(0);
    for (int l = 1; l <= 252; ++l) {
        const std::int16_t d = margin(l);
        best = std::max(best, std::abs(d - prev));
        prev = d;
    }
    return static_cast<std::uint16_t>(best);
}

} // namespace duvrel::engine
