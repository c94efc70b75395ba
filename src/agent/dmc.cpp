/*
 * Chooses cards without sampling any hidden hands. DmcPlayer encodes the position into a scratch
 * buffer it owns, runs its network and takes the best legal value; act reports every candidate,
 * while card gives only the choice and skips the network when a single card is legal.
 * OracleDdPlayer solves the true position for each root move, then applies its tie-break rule to
 * the cards sharing the best score. Both players keep state between calls (the observation buffer,
 * or the solver table and tie generator), so one instance must not decide on two threads at once.
 */
#include "agent/dmc.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "agent/bot.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/play.hpp"
#include "suit_perm/suit_perm.hpp"

namespace duvrel::agent {

using engine::Card;
using engine::CardMask;

// The observation form follows from the width of the weights, not from a setting, so encoder and
// network cannot disagree.
DmcPlayer::DmcPlayer(const SharedDmcWeights& weights, bool residual)
    : net_(dmc_net_from(weights)), canonical_(weights.arch.obs_dim == dmc::CANONICAL_DMC_OBS_DIM) {
    net_.residual = residual;
    // Sized once for the network's input; act and card both encode into this buffer and overwrite
    // what the last decision left there.
    obs_.assign(dmc::dmc_buffer_floats(net_.obs_dim()), 0.0f);
}

AgentResult<Decision> DmcPlayer::act(const GameState& position, const DealContext& ctx) {
    if (auto refusal = phase_refusal(position, engine::Phase::Playing)) return std::unexpected(std::move(*refusal));
    auto choice = dmc::dmc_act(
        [&](std::span<const float> obs, CardMask legal) { return net_.decide(obs, legal); }, obs_,
        canonical_, position, ctx);
    Decision d;
    d.source = "dmc";
    d.action = choice.best_action;
    // A network that gives no legal card a value (every one NaN or -inf)
    // plays the lowest legal card, whatever order it visits them in.
    const bool any_value = std::any_of(choice.q_values.begin(), choice.q_values.end(), [](auto& e) {
        // A comparison with NaN is false, so this one test rejects both NaN and -infinity.
        return e.second > -std::numeric_limits<float>::infinity();
    });
    // card falls back in the same way when its pick stays negative; the two must change together,
    // or they would choose different cards for one position.
    if (!any_value) d.action = engine::lowest_card(engine::legal_moves(position));
    d.candidates = std::move(choice.q_values);
    return d;
}

// Unlike act, this makes no phase check, so the caller must pass a position with at least one
// legal card.
engine::Card DmcPlayer::card(const GameState& position, const DealContext& ctx) {
    const CardMask legal = engine::legal_moves(position);
    // A card's number is its bit position in the mask: a mask of 0x10 is card 4.
    if (std::has_single_bit(legal)) return static_cast<Card>(std::countr_zero(legal));
    // The first strictly greatest value in visiting order (ascending real
    // cards, or ascending canonical cards); the lowest legal card when none
    // is a number above -infinity.
    CardMask offered = legal;
    suit_perm::SuitPerm perm{};
    if (canonical_) {
        perm = dmc::encode_dmc_obs_canonical(obs_, position, ctx);
        // In canonical form the values are indexed by renamed cards, so the legal mask has to be
        // renamed with the same permutation before it selects among them.
        offered = suit_perm::canonical_cards(perm, legal);
    } else {
        dmc::encode_dmc_obs(obs_, position, ctx);
    }
    const dmc::DmcNet::QValues q = net_.forward(obs_);
    float best = -std::numeric_limits<float>::infinity();
    int pick = -1;
    // Clearing the lowest set bit walks the cards in ascending order: 0b10110 visits 1, 2, then 4.
    for (CardMask m = offered; m; m &= m - 1) {
        const int c = std::countr_zero(m);
        // The strict test keeps the earlier of two equal values and never accepts NaN.
        if (q[c] > best) {
            best = q[c];
            pick = c;
        }
    }
    if (pick < 0) return engine::lowest_card(legal);
    // A canonical pick is mapped back through the permutation of this very encoding; perm is left
    // unset in the other case and is not read.
    return canonical_ ? suit_perm::real_card(perm, static_cast<Card>(pick)) : static_cast<Card>(pick);
}

// Words must match exactly, case included. The factory turns an empty result into a configuration
// error.
std::optional<OracleTiebreak> oracle_tiebreak(std::string_view word) {
    if (word.empty() || word == "order") return OracleTiebreak::Order;
    if (word == "lowest") return OracleTiebreak::Lowest;
    if (word == "highest") return OracleTiebreak::Highest;
    if (word == "cheapest") return OracleTiebreak::Cheapest;
    if (word == "dearest") return OracleTiebreak::Dearest;
    if (word == "random") return OracleTiebreak::Random;
    if (word == "random_cheap") return OracleTiebreak::RandomCheap;
    return std::nullopt;
}

// Each shift-and-xor step is invertible, so a non-zero state never becomes zero, where the
// generator would stick. Every player starts from the same constant, so players making the same
// number of draws are at the same point of the sequence.
std::uint64_t OracleDdPlayer::next_tie() {
    std::uint64_t x = tie_state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    tie_state_ = x;
    return x;
}

AgentResult<Decision> OracleDdPlayer::act(const GameState& position, const DealContext&) {
    if (auto refusal = phase_refusal(position, engine::Phase::Playing)) return std::unexpected(std::move(*refusal));
    // The table is created at the first decision and kept for later ones, so a player that never
    // plays never pays for it.
    if (!table_) table_.emplace();
    const search::RootMoves rm = search::solve_root_moves(position, *table_);

    Decision d;
    d.source = "oracle";
    d.action = rm.best;
    for (unsigned i = 0; i < rm.count; ++i)
        d.candidates.emplace_back(rm.moves[i].card, static_cast<float>(rm.moves[i].score));
    // Candidates are already filled in, so Order reports them too. Leaving on a zero count also
    // protects the read of moves[0] below.
    if (tiebreak_ == OracleTiebreak::Order || rm.count == 0) return d;

    // The cards of the best score for the mover's side, in root order.
    const bool ns = (position.current_player & 1) == 0;
    // Scores are North-South points, so seats 0 and 2 want the highest and seats 1 and 3 the
    // lowest. With scores 90, 70, 90 the first side ties the two 90s, the other has only the 70.
    std::int16_t best = rm.moves[0].score;
    for (unsigned i = 1; i < rm.count; ++i)
        best = ns ? std::max(best, rm.moves[i].score) : std::min(best, rm.moves[i].score);
    // Eight slots are enough because a hand holds at most eight cards.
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
            // Equal points go to the lower card number, so the result does not depend on root
            // order.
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
            // Moves the cards with the fewest points to the front in their root order, so a given
            // draw always selects the same card. Points 4, 0, 0 leave a pool of the last two.
            const auto end = std::stable_partition(cards.begin(), cards.end(),
                                                   [&](Card c) { return points(c) == fewest; });
            pool = cards.first(static_cast<std::size_t>(end - cards.begin()));
        }
        // One draw is taken per decision even if the pool has a single card, so the state advances
        // with the number of decisions, not of real ties.
        const std::uint64_t x = next_tie();
        d.action = pool.empty() ? rm.best : pool[x % pool.size()];
        break;
    }
    // Already returned above; listed so that the switch names every rule.
    case OracleTiebreak::Order: break;
    }
    return d;
}

} // namespace duvrel::agent
