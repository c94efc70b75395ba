/*
 * Deals the cards an observer cannot see to the other seats in three ways that differ in how they
 * meet a dead end. The uniform dealer makes one pass over the suits, weighing seats by their free
 * places, and reports failure if cards or places are left over. The weighted dealer multiplies
 * those places by a matrix and starts again after a dead end. The world sampler cuts a shuffled
 * pool into hands and rejects deals that break a constraint. Both dealers prepare their tables in
 * the constructor, so a const deal() can be repeated on one object.
 */
#include "dd/determinize.hpp"

#include <fmt/format.h>

#include "engine/play.hpp"
#include "platform/fatal.hpp"

namespace duvrel::search {

using engine::ALL_CARDS;
using engine::bit;
using engine::popcount;
using engine::suit_mask;
using engine::suit_of;

namespace {

// Has to run before the observer indexes the four-entry hands; `who` puts the public entry point
// into the message.
Seat checked_observer(Seat observer, const char* who) {
    if (observer > 3) fatal(fmt::format("{}: observer {} is not a seat", who, observer));
    return observer;
}

// Returns its argument so the check can sit in a constructor's delegation and finish before the
// private constructor reads the state.
const GameState& checked_input(const GameState& g, Seat observer, const char* who) {
    checked_observer(observer, who);
    if (const char* field = engine::unplayable_field(g))
        fatal(fmt::format("{}: position has an out-of-range {}", who, field));
    return g;
}

bool void_in(const GameState& g, Seat s, engine::Suit u) { return (g.voids[s] >> u) & 1; }

// Only the phase changes and the hands stay those of the input, so callers have to test
// sample_failed before using the result.
GameState failure(GameState g) {
    g.phase = static_cast<engine::Phase>(engine::PHASE_FAILED);
    return g;
}

bool sizes_match(const GameState& g, const std::array<CardMask, 4>& hands) {
    for (Seat s = 0; s < 4; ++s)
        if (popcount(hands[s]) != popcount(g.hands[s])) return false;
    return true;
}

} // namespace

// Needs start at the public hand sizes and shrink by the cards inference fixes: a seat with 5
// cards, 2 of them placed, still needs 3.
DealConstraints determinize_constraints(const GameState& g, Seat observer, CardMask pool) {
    DealConstraints c;
    const engine::BeloteInference bi = engine::belote_inference(g);
    c.must_hold = bi.must_hold;
    c.cannot_hold = bi.cannot_hold;
    c.pool = pool;
    for (Seat s = 0; s < 4; ++s) c.need[s] = static_cast<std::uint8_t>(popcount(g.hands[s]));
    c.need[observer & 3] = 0;
    bool any = false;
    for (Seat s = 0; s < 4; ++s) any = any || c.must_hold[s] || c.cannot_hold[s];
    if (!any) return c;
    for (Seat s = 0; s < 4; ++s) {
        if (s == observer) continue;
        // The mask drops held cards that are no longer in the pool, such as those already played.
        const CardMask w = c.pool & c.must_hold[s];
        if (!w) continue;
        c.placed[s] = w;
        c.pool &= ~w;
        const int n = popcount(w);
        // The floor of 0 keeps the unsigned byte from wrapping when more cards are placed than the
        // hand has; sizes_match then turns the deal down.
        c.need[s] = static_cast<std::uint8_t>(c.need[s] > n ? c.need[s] - n : 0);
    }
    return c;
}

UniformDealer::UniformDealer(const GameState& g, Seat observer)
    : UniformDealer(checked_input(g, observer, "determinize_uniform"), observer, InputsChecked{}) {}

UniformDealer::UniformDealer(const CheckedPosition& p, Seat observer)
    : UniformDealer(p.state(), checked_observer(observer, "determinize_uniform"), InputsChecked{}) {}

UniformDealer::UniformDealer(const GameState& g, Seat observer, InputsChecked)
    : g_(g), observer_(observer) {
    const CardMask own = g.hands[observer];
    // When the own hand and the played cards cover the deck, nothing is left to sample; the tables
    // stay empty and deal() returns before reading them.
    known_ = (own | g.played) == ALL_CARDS;
    if (known_) return;
    c_ = determinize_constraints(g, observer, ~(own | g.played));
    for (engine::Suit u = 0; u < 4; ++u) {
        lens_[u] = 0;
        for (Card x : engine::cards(c_.pool & suit_mask(u))) lists_[u][lens_[u]++] = x;
        std::uint8_t n = 0;
        // Skipping the observer leaves at most three seats, which is the capacity of open_.
        for (Seat s = 0; s < 4; ++s)
            if (s != observer && !void_in(g, s, u)) open_[u][n++] = s;
        open_count_[u] = n;
    }
    any_cannot_ = false;
    for (Seat s = 0; s < 4; ++s) any_cannot_ = any_cannot_ || c_.cannot_hold[s];
}

GameState UniformDealer::deal(platform::RandomSource& rng) const {
    if (known_) return g_;
    // Shuffling a copy lets each deal start from the same ascending lists, so the result depends
    // on the generator alone and not on earlier deals.
    std::array<std::array<Card, 8>, 4> lists = lists_;
    for (engine::Suit u = 0; u < 4; ++u)
        platform::shuffle(rng, lists[u].data(), static_cast<std::size_t>(lens_[u]));

    std::array<CardMask, 4> hands = c_.placed;
    hands[observer_] = g_.hands[observer_];
    std::array<int, 4> need{};
    for (Seat s = 0; s < 4; ++s) need[s] = c_.need[s];
    bool leftover = false;
    for (engine::Suit u = 0; u < 4; ++u) {
        std::array<Seat, 4> eligible;
        int ne = 0;
        // The void test was done in the constructor; full seats are dropped here because need
        // carries over from the suits dealt before.
        for (int k = 0; k < open_count_[u]; ++k)
            if (need[open_[u][k]] > 0) eligible[ne++] = open_[u][k];
        for (int i = 0; i < lens_[u]; ++i) {
            const Card x = lists[u][i];
            const auto holds = [&](Seat s) { return !any_cannot_ || !(c_.cannot_hold[s] & bit(x)); };
            std::uint32_t total = 0;
            for (int e = 0; e < ne; ++e)
                if (holds(eligible[e])) total += need[eligible[e]];
            // No number is drawn for such a card, and the pass goes on, but the flag already
            // decides that the deal fails.
            if (total == 0) { // also when no seat is eligible
                leftover = true;
                continue;
            }
            // With needs 3, 2 and 1 the total is 6; a draw of 4 passes the first seat, leaves 1,
            // and lands on the second because 1 is below 2.
            std::uint32_t r = platform::below_small(rng, total);
            for (int e = 0; e < ne; ++e) {
                const Seat s = eligible[e];
                if (!holds(s)) continue;
                const auto ns = static_cast<std::uint32_t>(need[s]);
                if (r < ns) {
                    hands[s] |= bit(x);
                    if (--need[s] == 0) {
                        // Closing the gap keeps the seats in order, and that order decides which
                        // seat a given draw selects.
                        for (int f = e; f + 1 < ne; ++f) eligible[f] = eligible[f + 1];
                        --ne;
                    }
                    break;
                }
                r -= ns;
            }
        }
    }
    // The flag catches cards without a place even if all hands are full; the size check catches
    // hands left short or overfilled by placed cards.
    if (leftover || !sizes_match(g_, hands)) return failure(g_);
    GameState out = g_;
    out.hands = hands;
    return out;
}

GameState determinize_uniform(const GameState& g, Seat observer, platform::RandomSource& rng) {
    return UniformDealer(g, observer).deal(rng);
}

WeightedDealer::WeightedDealer(const GameState& g, Seat observer, const CardWeights& weights)
    : WeightedDealer(checked_input(g, observer, "determinize_weighted"), observer, weights,
                     InputsChecked{}) {}

WeightedDealer::WeightedDealer(const CheckedPosition& p, Seat observer, const CardWeights& weights)
    : WeightedDealer(p.state(), checked_observer(observer, "determinize_weighted"), weights,
                     InputsChecked{}) {}

WeightedDealer::WeightedDealer(const GameState& g, Seat observer, const CardWeights& weights,
                               InputsChecked)
    : g_(g), observer_(observer), m_(weights) {
    const CardMask own = g.hands[observer];
    known_ = (own | g.played) == ALL_CARDS;
    if (known_) return;
    const CardMask unseen = ~(own | g.played);
    const DealConstraints c = determinize_constraints(g, observer, unseen);

    // A seat that cannot hold a card gets no weight for it.
    for (Seat s = 0; s < 4; ++s)
        for (Card x : engine::cards(c.cannot_hold[s])) m_[s][x] = 0.0f;

    // Most constrained card first: by possible holders, then by card.
    std::array<std::uint8_t, 32> holders{};
    // This count has to follow the zeroing above, since may_hold reads the cleaned matrix.
    for (Card x : engine::cards(unseen))
        for (Seat s = 0; s < 4; ++s) holders[x] += may_hold(s, x);
    // A card without a holder comes first, so an attempt in deal() ends on it before drawing a
    // number.
    for (int count = 0; count <= 4; ++count)
        for (Card x : engine::cards(unseen))
            if (holders[x] == count) order_[n_++] = x;
}

bool WeightedDealer::may_hold(Seat s, Card x) const {
    return s != observer_ && !void_in(g_, s, suit_of(x)) && m_[s][x] > 0.0f;
}

GameState WeightedDealer::deal(platform::RandomSource& rng) const {
    if (known_) return g_;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::array<CardMask, 4> hands{};
        hands[observer_] = g_.hands[observer_];
        std::array<int, 4> need{};
        // Full hand sizes are used here, not DealConstraints::need, because order_ covers the
        // whole unseen set and not just the pool left after placing.
        for (Seat s = 0; s < 4; ++s) need[s] = s == observer_ ? 0 : popcount(g_.hands[s]);
        bool ok = true;
        for (int i = 0; i < n_ && ok; ++i) {
            const Card x = order_[i];
            std::array<float, 4> w{};
            float sum = 0.0f;
            for (Seat s = 0; s < 4; ++s) {
                // Free places scale the weight: needs 4 and 2 with weights 0.25 and 0.5 both give
                // 1.0, an even chance.
                if (need[s] > 0 && may_hold(s, x)) w[s] = static_cast<float>(need[s]) * m_[s][x];
                sum += w[s];
            }
            // Written as a negation so that a NaN sum also ends the attempt.
            if (!(sum > 0.0f)) {
                ok = false;
                break;
            }
            float t = sum * platform::uniform_float(rng);
            // Rounding can leave t just above zero after the last subtraction; the last seat with
            // a positive weight then takes the card.
            int chosen = -1, last = -1;
            for (Seat s = 0; s < 4; ++s) {
                if (!(w[s] > 0.0f)) continue;
                last = s;
                t -= w[s];
                if (t <= 0.0f) {
                    chosen = s;
                    break;
                }
            }
            if (chosen < 0) chosen = last;
            // A positive sum has a positive weight unless the product
            // overflowed to NaN; such a card cannot be placed.
            if (chosen < 0) {
                ok = false;
                break;
            }
            hands[chosen] |= bit(x);
            --need[chosen];
        }
        if (!ok) continue;
        bool all = true;
        // Seats can still be short here if there were fewer unseen cards than free places.
        for (Seat s = 0; s < 4; ++s) all = all && need[s] == 0;
        if (!all) continue;
        GameState out = g_;
        out.hands = hands;
        return out;
    }
    return failure(g_);
}

GameState determinize_weighted(const GameState& g, Seat observer, const CardWeights& weights,
                               platform::RandomSource& rng) {
    return WeightedDealer(g, observer, weights).deal(rng);
}

namespace {

// Rejecting the whole deal, rather than repairing it, keeps the consistent deals equally likely
// under an even shuffle.
std::optional<World> sample_world(const GameState& g, Seat observer, platform::RandomSource& rng) {
    const CardMask own = g.hands[observer];
    if ((own | g.played) == ALL_CARDS) return World{g.hands};
    const DealConstraints c = determinize_constraints(g, observer, ~(own | g.played));
    std::array<Card, 32> list;
    int len = 0;
    for (Card x : engine::cards(c.pool)) list[len++] = x;

    for (int attempt = 0; attempt < 100; ++attempt) {
        platform::shuffle(rng, list.data(), static_cast<std::size_t>(len));
        World w;
        w.hands[observer] = own;
        int p = 0;
        bool ok = true;
        for (Seat s = 0; s < 4 && ok; ++s) {
            if (s == observer) continue;
            w.hands[s] |= c.placed[s];
            // Seats take consecutive slices of the list: needs 3, 2 and 3 use indices 0-2, 3-4 and
            // 5-7. A slice past the end means too few cards.
            if (p + c.need[s] > len) {
                ok = false;
                break;
            }
            for (int i = p; i < p + c.need[s]; ++i) {
                const Card x = list[i];
                if (void_in(g, s, suit_of(x)) || (c.cannot_hold[s] & bit(x))) {
                    ok = false;
                    break;
                }
                w.hands[s] |= bit(x);
            }
            // Once the slices are dealt, p has to equal len, or some pool cards went to nobody.
            p += c.need[s];
        }
        // Every unseen card dealt and every hand at its public size.
        if (ok && p == len && sizes_match(g, w.hands)) return w;
    }
    return std::nullopt;
}

} // namespace

std::optional<World> sample_uniform_world(const GameState& g, Seat observer,
                                          platform::RandomSource& rng) {
    return sample_world(checked_input(g, observer, "sample_uniform_world"), observer, rng);
}

std::optional<World> sample_uniform_world(const CheckedPosition& p, Seat observer,
                                          platform::RandomSource& rng) {
    return sample_world(p.state(), checked_observer(observer, "sample_uniform_world"), rng);
}

} // namespace duvrel::search
