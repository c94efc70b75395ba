/*
 * Bids by sampling: double_dummy_bid picks the suits worth solving, dd_bid_trials deals random
 * worlds and averages the solver's points by suit, and dd_bid_level turns the best average into a
 * level. The standing bid selects the path: an opening tries the seat's own good suits, partner's
 * contract is solved in its suit alone, and against an opponent the coinche test comes before an
 * overcall. A suit with no average travels on as NaN or minus infinity and ends as a pass.
 */
#include "bid/dd_bid.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "bid/bid_eval/eval_helpers.hpp"
#include "dd/determinize.hpp"
#include "platform/fatal.hpp"
#include "platform/thread_local.hpp"

namespace duvrel::bid {
namespace {

constexpr std::int16_t MARGIN = 15;
constexpr std::uint32_t OPENING_WORLDS = 8;
constexpr std::uint32_t LATER_WORLDS = 4;
constexpr std::uint16_t MIN_STRENGTH = 6;

// One generator per thread, from the operating system's entropy, renewed
// after a number of calls.
platform::Rng& thread_rng() {
    constexpr unsigned RESEED_EVERY = 4096;
    struct Seeded {
        platform::Rng rng = platform::Rng::from_os();
        unsigned calls = 0;
    };
    Seeded& s = platform::per_thread<Seeded>().get();
    // The count is of requests for the generator, not of numbers drawn; double_dummy_bid asks at
    // most once per bid. The 4096th request renews the state in place, so the returned reference
    // stays valid on this thread.
    if (++s.calls >= RESEED_EVERY) {
        s.rng = platform::Rng::from_os();
        s.calls = 0;
    }
    return s.rng;
}

// The first-lead position of a kept world under trump t, turned so that the
// seat's side sits North-South: the solver's North-South value is then that
// side's card points, capots included.
GameState play_start(const std::array<engine::CardMask, 4>& hands, Seat dealer, Seat seat, Suit t) {
    const int turn = seat & 1;
    std::array<engine::CardMask, 4> turned;
    // Hands and dealer turn by the same step, or the first lead would go to the wrong hand. For
    // seat 1 and dealer 0, the hand of seat 1 moves to place 0 and the dealer becomes (0 - 1) & 3
    // = 3.
    for (int s = 0; s < 4; ++s) turned[s] = hands[(s + turn) & 3];
    GameState p = GameState::from_hands(0, turned);
    p.dealer = static_cast<Seat>((dealer - turn) & 3);
    p.phase = engine::Phase::Playing;
    p.trick_leader = p.current_player = engine::next_seat(p.dealer);
    p.contract = {t, 8, 0, 0};
    return p;
}

bool dealable(const std::array<engine::CardMask, 4>& world, const GameState& g) {
    const int n = engine::popcount(world[0]);
    if (n == 0) return false;
    for (int s = 0; s < 4; ++s) {
        const int k = engine::popcount(world[s]);
        if (k != n || k != engine::popcount(g.hands[s])) return false;
    }
    return true;
}

struct Pick {
    Suit suit = 0;
    float value = -std::numeric_limits<float>::infinity();
};

Pick best_value(const DdBidTrials& trials, std::span<const Suit> suits) {
    Pick best;
    for (Suit s : suits) {
        const float v = trials.means[s];
        // The strict comparison keeps the earlier suit on a tie. When no suit has a mean, the pick
        // keeps suit 0 with minus infinity, which dd_bid_level answers with pass.
        if (!std::isnan(v) && v > best.value) best = {s, v};
    }
    return best;
}

// The candidate suits of an opening or an overcall (skip = the suit bid).
std::size_t candidates(engine::CardMask hand, Suit skip, std::array<Suit, 4>& out) {
    std::size_t n = 0;
    for (Suit s = 0; s < 4; ++s)
        if (s != skip && suit_strength(hand, s) >= MIN_STRENGTH && trump_quality(hand, s))
            out[n++] = s;
    return n;
}

} // namespace

DdBidTrials dd_bid_trials(search::TranspositionTable& table, const GameState& g, Seat seat,
                          std::span<const Suit> suits, std::uint32_t n,
                          platform::RandomSource& rng) {
    if (seat > 3) fatal(fmt::format("dd_bid_trials: seat {} out of range", seat));
    for (Suit s : suits)
        if (s > 3) fatal(fmt::format("dd_bid_trials: suit {} out of range", s));
    std::array<double, 4> sum{};
    std::array<std::uint32_t, 4> count{};
    DdBidTrials out;
    for (std::uint32_t i = 0; i < n; ++i) {
        const GameState w = search::determinize_uniform(g, seat, rng);
        if (search::sample_failed(w) || !dealable(w.hands, g)) continue;
        // The suits are solved on the same world, so their means differ by trump suit and not by
        // the luck of the deal.
        for (Suit t : suits) {
            const std::int16_t v = search::solve_position(play_start(w.hands, g.dealer, seat, t), table);
            sum[t] += v;
            ++count[t];
            ++out.solves;
        }
    }
    for (Suit t = 0; t < 4; ++t)
        out.means[t] = count[t] ? static_cast<float>(sum[t] / count[t])
                                : std::numeric_limits<float>::quiet_NaN();
    return out;
}

BidAction dd_bid_level(std::int16_t m, float x, Suit s, std::uint8_t cur, std::uint8_t max_level,
                       std::uint64_t legal) {
    if (s > 3) fatal(fmt::format("dd_bid_level: suit {} out of range", s));
    // Written as a negation so that NaN, for which the comparison is false, passes too.
    if (!(x >= 0.0f)) return engine::PASS;
    for (int level = 13; level >= 8; --level) {
        if (max_level < level) continue;
        if (level < 13 && cur > level - 1) continue;
        // With margin 15, level 9 needs 105 points and level 10 needs 115, so x = 108 supports
        // level 9. An illegal level does not end the search; the next lower one is tried.
        if (x >= static_cast<float>(10 * level + m) && is_legal(bid_of(level, s), legal))
            return bid_of(level, s);
    }
    return engine::PASS;
}

BidAction double_dummy_bid(const GameState& g) {
    const engine::CardMask hand = mover_hand(g, "double_dummy_bid");
    if (g.auction_coinche != 0) return engine::PASS;
    const std::uint64_t legal = engine::legal_actions(g);
    const Seat me = g.current_player;
    auto trials = [&](std::span<const Suit> suits, std::uint32_t n) {
        auto table = std::make_unique<search::TranspositionTable>();
        return dd_bid_trials(*table, g, me, suits, n, thread_rng());
    };
    std::array<Suit, 4> list{};
    if (g.bid_value == 0) {
        const std::size_t k = candidates(hand, 255, list);
        if (k == 0) return engine::PASS;
        const std::span<const Suit> suits(list.data(), k);
        const Pick best = best_value(trials(suits, OPENING_WORLDS), suits);
        return dd_bid_level(MARGIN, best.value, best.suit, 0, 12, legal);
    }
    const int d = bid_distance(g);
    const Suit t = g.bid_suit;
    if (d == 2) {
        if (g.bid_value > 12) return engine::PASS;
        const std::array<Suit, 1> own{t};
        const DdBidTrials r = trials(own, LATER_WORLDS);
        return dd_bid_level(MARGIN, r.means[t], t, g.bid_value, 13, legal);
    }
    // Tested before the deals, since it needs no solving. The odd distance limits it to an
    // opponent's bid: at d = 0 the seat's own bid stands.
    if ((d & 1) && is_legal(engine::COINCHE, legal) && coinche_hand(hand, t, 3))
        return engine::COINCHE;
    // An overcall is capped at level 12, so above 11 no higher level is left and the solves would
    // be wasted.
    if (g.bid_value > 11) return engine::PASS;
    const std::size_t k = candidates(hand, t, list);
    if (k == 0) return engine::PASS;
    const std::span<const Suit> suits(list.data(), k);
    const Pick best = best_value(trials(suits, LATER_WORLDS), suits);
    return dd_bid_level(MARGIN, best.value, best.suit, g.bid_value, 12, legal);
}

} // namespace duvrel::bid
