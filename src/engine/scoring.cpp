/*
 * Turns card points, contract and belote into the two teams' deal scores, with deal_score as the
 * single scale behind every path. A finished deal reaches it with the belote recorded in the
 * state. A search instead supplies a North-South total, which final_points completes for both
 * teams and deal_margin reduces to one signed difference. deal_score_step scans that difference
 * over the possible totals.
 */
#include "engine/scoring.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::engine {

// The scale in 16-bit arithmetic: scores wrap like the unsigned results.
Score deal_score(const Contract& ct, Points points, Points belote, bool capot) {
    if (ct.team > 1) fatal(fmt::format("contract team out of range: {}", ct.team));
    if (ct.coinche > 2) fatal(fmt::format("coinche level out of range: {}", ct.coinche));
    const int t = ct.team, o = 1 - t;
    // The multiplier applies to the contract value alone, so a coinched 100 won without capot or
    // belote scores 162 + 2 * 100 = 362.
    const int k = ct.coinche + 1;
    const int b = belote[0] + belote[1];
    int st = 0, so = 0;
    if (ct.value == CAPOT_VALUE) {
        if (!capot) so = DEAL_POINTS + k * 250 + b;
        else if (ct.coinche == 0) {
            st = 250 + points[t] + belote[t];
            so = belote[o];
        } else {
            st = CAPOT_POINTS + k * 250 + b;
        }
    } else {
        const int c = ct.value * 10;
        if (!contract_made(ct, points, belote)) so = DEAL_POINTS + k * c + b;
        else if (ct.coinche == 0) {
            // Without a coinche both sides keep their own points: 80 made with 90 against 72 gives
            // 170 to 72.
            st = c + points[t] + belote[t];
            so = points[o] + belote[o];
        } else {
            st = (capot ? CAPOT_POINTS : DEAL_POINTS) + k * c + b;
        }
    }
    Score out{};
    out[t] = static_cast<std::uint16_t>(st);
    out[o] = static_cast<std::uint16_t>(so);
    return out;
}

Score final_deal_score(const GameState& g) {
    if (g.phase != Phase::Done || g.contract.value == 0) return {0, 0};
    // Belote counts only at 2, once the same seat has played both cards.
    const Points belote = {static_cast<std::int16_t>(g.belote[0] == 2 ? 20 : 0),
                           static_cast<std::int16_t>(g.belote[1] == 2 ? 20 : 0)};
    const bool capot = g.tricks_won[g.contract.team & 1] == 8;
    return deal_score(g.contract, {g.points[0], g.points[1]}, belote, capot);
}

Points standing_belote(const GameState& g, const std::array<CardMask, 4>& played_by) {
    const Suit trump = g.contract.trump;
    const CardMask pair = bit(make_card(trump, QUEEN)) | bit(make_card(trump, KING));
    Points belote{};
    // Joining hand and played cards keeps the result stable as the pair is played.
    for (Seat s = 0; s < 4; ++s)
        if (((g.hands[s] | played_by[s]) & pair) == pair) belote[team_of(s)] = 20;
    return belote;
}

Points final_points(const GameState& g, std::int16_t ns) {
    // Zero points alone do not prove a sweep, since a trick can be worth nothing.
    const bool capot = ns == CAPOT_POINTS || (ns == 0 && g.tricks_won[0] == 0);
    return {ns, static_cast<std::int16_t>((capot ? CAPOT_POINTS : DEAL_POINTS) - ns)};
}

std::int16_t deal_margin(const Contract& contract, Points points, Points belote) {
    const bool capot = points[contract.team & 1] == CAPOT_POINTS;
    const Score s = deal_score(contract, points, belote, capot);
    // A negative share wrapped to unsigned in the score comes back correctly through this
    // narrowing.
    return static_cast<std::int16_t>(s[0] - s[1]);
}

std::uint16_t deal_score_step(const GameState& g, const std::array<CardMask, 4>& played_by) {
    const Contract& ct = g.contract;
    if (ct.value == 0) return 0;
    const Points belote = standing_belote(g, played_by);
    auto margin = [&](int l) {
        return deal_margin(ct, final_points(g, static_cast<std::int16_t>(l)), belote);
    };
    int best = 0;
    std::int16_t prev = margin(0);
    for (int l = 1; l <= CAPOT_POINTS; ++l) {
        const std::int16_t d = margin(l);
        // The peak is usually where the contract turns: for North-South at 80 without coinche or
        // belote, 79 gives -242 and 80 gives 78, a jump of 320.
        best = std::max(best, std::abs(d - prev));
        prev = d;
    }
    return static_cast<std::uint16_t>(best);
}

} // namespace duvrel::engine
