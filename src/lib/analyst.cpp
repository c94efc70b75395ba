/*
 * Lets Python query what a playgen model infers about a deal from one observer's seat. The context
 * is begun with a position and an observer, then fed each action with the position before it, and
 * only then queried; replay performs that whole sequence in one call. Three of the queries sample
 * hands and advance the analyst's own random generator, so their results depend on the queries
 * made earlier, while the bid policy just turns logits into probabilities. A query that gets
 * nothing from the model answers None instead of raising.
 */
#include "lib/analyst.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "agent/models.hpp"
#include "engine/bidding.hpp"
#include "lib/agent_error.hpp"
#include "lib/env.hpp"
#include "playgen/auction_deals.hpp"
#include "playgen/play_worlds.hpp"

namespace duvrel::lib {
namespace {

using Hands = std::array<CardMask, 4>;

constexpr const char* ANALYST_DOC =
    "Analyst(model_path, seed=0)\n--\n\n"
    "What the playgen model *believes*, as opposed to what an agent *does*.\n"
    "\n"
    "Kept separate from [`Agent`] on purpose: the analysis pages cannot change\n"
    "how a bot plays, and a bot carries no code it never runs. Same lifecycle:\n"
    "`init_deal`, then `observe` for every action, then query.";

// Worlds of the marginals asked for per batch: a batch cache holds every
// row's keys and values.
constexpr std::uint64_t MARGINAL_BATCH = 16;

// Shared by the constructor and replay. A failed load is raised as a RuntimeError. The generator
// is seeded here once and not reset by init_deal, so repeating a result takes the same seed and
// the same order of sampling queries.
Analyst make_analyst(const std::string& path, std::uint64_t seed) {
    auto model = agent::load_playgen_model_cached(path);
    if (!model) agent_error_to_py(model.error());
    // A version-3 model is refused here with a fatal error.
    playgen::PlaygenContext context(std::move(*model));
    return Analyst{platform::Rng::from_seed(seed), std::move(context)};
}

// The env's position, copied; the env is borrowed only while it is read, so
// it stays usable while the analyst samples with the lock released.
GameState position_of(const py::Lent<Env>& env, const char* method) {
    const GameState g = env.read([](const Env& e) { return e.game; });
    check_position_fields(g, method);
    return g;
}

// Each world or deal as four ascending card lists, seats N, E, S, W.
py::Ref hands_lists(const std::vector<Hands>& all) {
    return py::list_of(all.begin(), all.end(), [](const Hands& h) {
        return py::list_of(h.begin(), h.end(), [](CardMask m) { return py::cards_of(m); });
    });
}

Analyst analyst_new(py::Path model_path, py::Opt<std::uint64_t> seed) {
    return make_analyst(model_path.text, seed.value_or(0));
}

py::Ref analyst_replay(py::Path model_path, std::uint8_t dealer, py::U8Lists hands,
                       py::U8List actions, std::uint8_t observer, py::Opt<std::uint64_t> seed) {
    // Tested before the model is loaded, so a wrong observer fails without that cost.
    if (observer > 3) py::value_error("observer must be 0-3");
    Analyst a = make_analyst(model_path.text, seed.value_or(0));
    const GameState start = deal_from_hands(dealer, hands);
    // The context must be begun on the dealt position before any action reaches it. The callback
    // then gets the position before each action, which is what observe passes when a deal is
    // followed live.
    a.context.begin(start, observer);
    replay_actions(start, actions, [&](const GameState& before, std::uint8_t action) {
        a.context.observe(before, before.current_player, action);
    });
    return py::new_object(std::move(a));
}

void analyst_init_deal(Analyst& a, py::Lent<Env> env, std::uint8_t observer) {
    if (observer > 3) py::value_error("observer must be 0-3");
    // The observer is fixed here for the whole deal; observe and the queries take no observer of
    // their own.
    a.context.begin(position_of(env, "init_deal"), observer);
}

void analyst_observe(Analyst& a, py::Lent<Env> env, std::uint8_t action) {
    const GameState g = position_of(env, "observe");
    check_action_range(g, action);
    // The action is credited to the position's current player, so the env must not have been
    // stepped yet. Stepping first would assign the move to the next seat to act.
    a.context.observe(g, g.current_player, action);
}

// Estimates each card's location by counting: sample worlds, count how often each seat holds each
// card, and divide by the number of worlds. If a seat holds a card in 20 of 50 worlds, its weight
// is 0.4.
py::Ref analyst_marginals(Analyst& a, py::Lent<Env> env, py::Opt<std::uint64_t> n_worlds,
                          py::Opt<float> temperature) {
    const std::uint64_t n = n_worlds.value_or(50);
    check_world_count(n);
    const float t = temperature.value_or(1.0f);
    const GameState g = position_of(env, "marginals");
    struct Counts {
        std::array<std::array<std::uint64_t, 32>, 4> seat_card{};
        std::uint64_t total = 0;
    };
    // The lambda touches no Python objects, which is what allows it to run with the lock released.
    // The counts become Python lists only after it returns.
    const Counts counts = py::without_gil([&] {
        Counts k;
        while (k.total < n) {
            // Asks for the remainder, capped at one batch: with n = 50 and full batches the
            // requests are 16, 16, 16 and 2.
            const auto worlds = playgen::sample_play_worlds(
                a.context, g, std::min(n - k.total, MARGINAL_BATCH), t, a.rng);
            // An empty batch would leave the total unchanged and the loop would never end.
            // Stopping here keeps the worlds counted so far.
            if (worlds.empty()) break;
            for (const search::World& w : worlds)
                for (Seat s = 0; s < 4; ++s)
                    for (const Card c : engine::cards(w.hands[s])) ++k.seat_card[s][c];
            // Adds what was returned, not what was requested, so a short batch still gives the
            // right divisor.
            k.total += worlds.size();
        }
        return k;
    });
    // Without a single world there is nothing to estimate, and the division below would be by
    // zero.
    if (counts.total == 0) return py::none();
    std::array<std::array<float, 32>, 4> weights{};
    const auto total = static_cast<float>(counts.total);
    // A card found in no sampled hand keeps weight 0 for all four seats, so its column does not
    // add up to 1.
    for (Seat s = 0; s < 4; ++s)
        for (Card c = 0; c < 32; ++c)
            weights[s][c] = static_cast<float>(counts.seat_card[s][c]) / total;
    return py::to_py(weights);
}

py::Ref analyst_bid_policy(Analyst& a, py::Lent<Env> env, py::Opt<float> temperature) {
    const float t = temperature.value_or(1.0f);
    // Zero, negative and NaN temperatures all fail the comparison and become 0.001. With a divisor
    // of zero, the best bid's 0 / 0 would turn the whole result into NaN.
    const float floor_t = t > 0.001f ? t : 0.001f; // NaN too
    const GameState g = position_of(env, "bid_policy");
    // Only the seat and phase come from the env here; the auction so far is what the context has
    // observed. The legal mask below comes from the env, so both must stand at the same point of
    // the deal.
    const auto logits = a.context.query_bid_logits(g.current_player, g.phase);
    if (!logits) return py::none();
    const std::uint64_t legal = engine::legal_bid_mask(g);
    // The maximum is taken over legal bids only. An illegal bid with a larger logit would push all
    // the legal exponents down, possibly to zero.
    float top = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < logits->size(); ++i)
        if ((legal >> i & 1) && (*logits)[i] > top) top = (*logits)[i];
    std::array<float, playgen::BID_LOGITS> p{};
    float sum = 0.0f;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (legal >> i & 1) {
            // Subtracting the top logit leaves the distribution unchanged but keeps every exponent
            // at or below 0, so exp cannot overflow. Legal logits 2 and 1 at temperature 1 give 1
            // and 0.368, which normalise to about 0.73 and 0.27. Illegal bids keep their initial
            // 0.
            p[i] = std::exp(((*logits)[i] - top) / floor_t);
            sum += p[i];
        }
    // The sum stays 0 when no bid is legal; the result is then all zeros instead of NaN.
    if (sum > 0.0f)
        for (float& x : p) x /= sum;
    return py::to_py(p);
}

py::Ref analyst_play_worlds(Analyst& a, py::Lent<Env> env, std::uint64_t n_worlds,
                            py::Opt<float> temperature) {
    check_world_count(n_worlds);
    const float t = temperature.value_or(1.0f);
    const GameState g = position_of(env, "play_worlds");
    // All worlds are requested in one call, unlike the batches in marginals, because each one is
    // returned to the caller and not just counted.
    const std::vector<search::World> worlds = py::without_gil(
        [&] { return playgen::sample_play_worlds(a.context, g, n_worlds, t, a.rng); });
    if (worlds.empty()) return py::none();
    std::vector<Hands> hands;
    hands.reserve(worlds.size());
    // Only the hands are kept; whatever else a world carries does not reach Python.
    for (const search::World& w : worlds) hands.push_back(w.hands);
    return hands_lists(hands);
}

py::Ref analyst_auction_deals(Analyst& a, py::Lent<Env> env, std::uint64_t n_worlds,
                              py::Opt<float> temperature) {
    check_world_count(n_worlds);
    const float t = temperature.value_or(1.0f);
    const GameState g = position_of(env, "auction_deals");
    const auto deals = py::without_gil(
        [&] { return playgen::sample_auction_deals(a.context, g, n_worlds, t, a.rng); });
    // Both a missing result and an empty list become None, so a caller has one case to test.
    if (!deals || deals->empty()) return py::none();
    return hands_lists(*deals);
}

} // namespace
} // namespace duvrel::lib

using namespace duvrel;

PyTypeObject* py::Class<lib::Analyst>::create() {
    py::ClassSpec spec{.name = "Analyst", .doc = lib::ANALYST_DOC};
    // The constructor leaves the context without a deal, so init_deal has to follow. An object
    // from replay already stands at the requested position.
    spec.tp_new = py::constructor<&lib::analyst_new>(lib::ANALYST_DOC);
    spec.methods = {
        py::static_method<&lib::analyst_replay>(
            "Analyst", "replay",
            "replay(model_path, dealer, hands, actions, observer, seed=0)\n--\n\n"
            "Rebuild the sampler state at a position by replaying the deal, so the\n"
            "analysis pages can jump around without keeping a live object per view.\n\n"
            "dealer and hands are the deal as dealt, actions every action from the\n"
            "first bid on, observer the seat whose view is rebuilt. Each action must\n"
            "be legal in the position it is applied to (ValueError naming its index)."),
        py::method<&lib::analyst_init_deal>("init_deal",
                                            "init_deal($self, env, observer)\n--\n\n"),
        py::method<&lib::analyst_observe>("observe", "observe($self, env, action)\n--\n\n"),
        py::method<&lib::analyst_marginals>(
            "marginals",
            "marginals($self, env, n_worlds=50, temperature=1.0)\n--\n\n"
            "Card-location marginals `weights[player][card]`, or `None` if the model\n"
            "cannot sample here (notably mid-auction for v1 models)."),
        py::method<&lib::analyst_bid_policy>(
            "bid_policy",
            "bid_policy($self, env, temperature=1.0)\n--\n\n"
            "Masked-softmax bid probabilities (43) at the current auction point, or\n"
            "`None` for models without a bid head."),
        py::method<&lib::analyst_auction_deals>(
            "auction_deals",
            "auction_deals($self, env, n_worlds, temperature=1.0)\n--\n\n"
            "Full deals sampled from a mid-auction position: the auction is finished\n"
            "with the bid head, then the deal is played out to reveal the hands."),
        py::method<&lib::analyst_play_worlds>(
            "play_worlds",
            "play_worlds($self, env, n_worlds, temperature=1.0)\n--\n\n"
            "Worlds sampled from a mid-**play** position: `worlds[i][seat]` is that\n"
            "seat's *remaining* cards, the observer's own hand being its real one.\n\n"
            "Unlike `auction_deals`, these are not full deals: the cards already played\n"
            "are not repeated, so a caller that needs a solvable position must fold\n"
            "each seat's played cards back in."),
    };
    return py::make_class<lib::Analyst>(std::move(spec));
}
