// Env solver methods: the double-dummy solver on the Env's true position
// (every root card's value, the best card, the deal under each trump), and
// whole deals sampled during the auction from a belief network's card
// probabilities. The interpreter lock is released while they solve or
// sample; the Env stays borrowed for the whole call.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "belief/belief_net.hpp"
#include "belief/belief_obs.hpp"
#include "dd/determinize.hpp"
#include "dd/solver.hpp"
#include "engine/scoring.hpp"
#include "lib/env.hpp"
#include "platform/clock.hpp"
#include "search/is_dd.hpp"

namespace duvrel::lib {
namespace {

using engine::Phase;
using Hands = std::array<CardMask, 4>;

// The position a root solve starts from, checked while the lock is held:
// the solver takes an unplayable position, a card held twice or an
// empty-handed mover as a broken invariant.
GameState root_position(const Env& env, const char* phase_error, const char* who) {
    const GameState& g = env.game;
    if (g.phase != Phase::Playing) py::runtime_error(phase_error);
    check_search_position(g, who);
    if (g.hands[g.current_player] == 0)
        py::runtime_error(fmt::format("{}: the player to move (seat {}) holds no card", who,
                                      g.current_player));
    // Returned by value: the caller solves on its own copy once the lock is released, and nothing
    // done there reaches env.game.
    return g;
}

py::Dict env_solve_scores(const Env& env) {
    const GameState g = root_position(env, "solve_scores only valid during play phase",
                                      "solve_scores");
    const Hands played_by = env.deal.played_by;
    const search::RootMoves root = py::without_gil([&] { return search::solve_root_moves(g); });

    // The lock is held again here, as the Python objects below need. The belote does not depend on
    // the root card, so it is worked out once.
    const engine::Points belote = engine::standing_belote(g, played_by);
    std::vector<std::array<int, 2>> scores, deal_scores;
    std::vector<std::pair<int, bool>> made;
    // The three lists grow together, so index i means the same card in each. v counts
    // North-South's points, whoever is to move; final_points turns it into both sides' points.
    for (unsigned i = 0; i < root.count; ++i) {
        const auto [c, v] = root.moves[i];
        scores.push_back({c, v});
        deal_scores.push_back({c, search::is_dd::world_value(g, v, played_by)});
        made.emplace_back(c, engine::contract_made(g.contract, engine::final_points(g, v), belote));
    }
    py::Dict d;
    d.set("scores", scores);
    d.set("deal_scores", deal_scores);
    d.set("contract_made", made);
    // Best for the side to move, while scores are North-South's: with East-West to play and two
    // cards at 90 and 110, the one at 90 is the better.
    d.set("best_card", static_cast<int>(root.best));
    return d;
}

int env_action_oracle_dd(const Env& env) {
    const GameState g = root_position(env, "Oracle DD only valid during play phase",
                                      "action_oracle_dd");
    return py::without_gil([&] { return search::best_move(g); });
}

// The four hands as a whole deal under each trump: the hands must be
// disjoint and of one size (fewer than 8 cards each: the solve covers only
// the tricks they make, and no last-trick bonus is reached).
py::Dict env_solve_all_suits(const Env& env) {
    // The clock starts before the checks, so elapsed_ms takes in these, the four solves and the
    // wait to take the interpreter lock back.
    const platform::Instant start = platform::now();
    // Only the hands and the dealer enter the solves; the Env's own contract and the tricks
    // already made do not.
    const Hands hands = env.game.hands;
    const Seat dealer = env.game.dealer;
    const int size = engine::popcount(hands[0]);
    for (Seat s = 1; s < 4; ++s)
        if (engine::popcount(hands[s]) != size)
            py::runtime_error(fmt::format(
                "solve_all_suits needs four hands of one size, got {}, {}, {} and {} cards",
                size, engine::popcount(hands[1]), engine::popcount(hands[2]),
                engine::popcount(hands[3])));
    if (size == 0) py::runtime_error("solve_all_suits: the hands hold no card");
    check_search_position(env.game, "solve_all_suits");

    const auto suits = py::without_gil([&] {
        // One table serves the four solves and is dropped when the lambda ends. Nothing inside may
        // touch a Python object, as the lock is not held.
        search::TranspositionTable table;
        std::array<std::array<int, 2>, 4> out{};
        for (engine::Suit s = 0; s < 4; ++s) {
            GameState g = GameState::from_hands(dealer, hands);
            engine::start_play(g);
            // The contract is written straight onto the state, with no auction. Only its suit
            // changes from one pass to the next, so the rows differ by the trump alone, and row s
            // of the result belongs to suit s.
            g.contract = {s, 8, 0, 0};
            const engine::Points points = engine::final_points(g, search::solve_position(g, table));
            out[s] = {points[0], points[1]};
        }
        return out;
    });
    py::Dict d;
    d.set("suits", suits);
    d.set("elapsed_ms", platform::elapsed_ms(start));
    return d;
}

[[noreturn]] void belief_load_failed(const std::string& message) {
    py::raise(PyExc_OSError, fmt::format("Failed to load belief net: {}", message));
}

belief::BeliefNet load_belief_net(const std::string& path) {
    auto net = belief::BeliefNet::load(path, 512);
    // A failure with 512 leads to a second attempt with 256, which overwrites the first error, so
    // the message raised is the last attempt's. belief_load_failed never returns: net is
    // dereferenced below only after a successful load.
    if (!net) net = belief::BeliefNet::load(path, 256);
    if (!net) belief_load_failed(net.error().message);
    // The auction is encoded in the 108-float layout only.
    if (net->obs_dim() != belief::BELIEF_OBS_108)
        belief_load_failed(fmt::format("input width {} is not the {}-float belief observation",
                                       net->obs_dim(), belief::BELIEF_OBS_108));
    return std::move(*net);
}

// The sampler's matrix: the network's probabilities for the cards the
// observer does not hold, certainty in its own row for those it does.
search::CardWeights sampling_matrix(belief::BeliefNet& net, const GameState& g,
                                    bid::BidHistory history, Seat observer) {
    std::array<float, belief::BELIEF_OBS_108> obs;
    belief::encode_belief_obs_108(obs, g, history, observer);
    const belief::BeliefNet::Logits logits = net.forward(obs);
    search::CardWeights w =
        belief::card_weights_from_logits(logits, net.num_classes(), g, observer);
    for (Card c = 0; c < 32; ++c) {
        const bool own = (g.hands[observer] >> c) & 1;
        // w is indexed by seat, then card. With observer 2 holding card 5, column 5 is cleared in
        // every row and w[2][5] is then set to 1, so the clearing must come first. For a card 6
        // not held, only w[2][6] becomes 0 and the other three seats keep the network's weights.
        if (own)
            for (auto& row : w) row[c] = 0.0f;
        w[observer][c] = own ? 1.0f : 0.0f;
    }
    return w;
}

py::Ref env_bid_belief_sample_deals(Env& env, std::uint8_t observer, std::uint64_t n_worlds,
                                    py::Path model_path) {
    if (observer > 3) py::value_error("observer must be 0-3");
    check_world_count(n_worlds);
    if (env.game.phase != Phase::Bidding) py::runtime_error("state must be in bidding phase");
    // The model is loaded on every call, with the interpreter lock held; the argument and phase
    // tests come first, so a call they reject never gets as far as loading.
    belief::BeliefNet net = load_belief_net(model_path.text);
    const GameState g = env.game;
    check_search_position(g, "bid_belief_sample_deals");
    const std::vector<std::pair<Seat, BidAction>> history = env.deal.bid_history;
    // A reference, unlike the copies above: the draws must advance the Env's own generator. The
    // non-const parameter borrows the Env exclusively, so another thread calling one of its
    // methods meanwhile gets a borrow error.
    platform::Rng& rng = env.rng;

    const std::vector<Hands> deals = py::without_gil([&] {
        const search::CardWeights matrix = sampling_matrix(net, g, history, observer);
        std::vector<Hands> out;
        out.reserve(static_cast<std::size_t>(n_worlds));
        for (std::uint64_t i = 0; i < n_worlds; ++i) {
            GameState w = search::determinize_weighted(g, observer, matrix, rng);
            // A failed weighted draw falls back on uniform dealing, which does not take the
            // matrix, tried at most twice. A world that fails all three is left out, so the list
            // can be short: 100 asked with 3 lost gives 97.
            if (search::sample_failed(w)) w = search::determinize_uniform(g, observer, rng);
            if (search::sample_failed(w)) w = search::determinize_uniform(g, observer, rng);
            if (!search::sample_failed(w)) out.push_back(w.hands);
        }
        return out;
    });
    // None, not an empty list, when no world could be dealt. Otherwise each deal is a list of four
    // hands in seat order.
    if (deals.empty()) return py::none();
    return py::list_of(deals.begin(), deals.end(), [](const Hands& h) {
        return py::list_of(h.begin(), h.end(), [](CardMask m) { return py::cards_of(m); });
    });
}

constexpr const char* SOLVE_SCORES_DOC =
    "solve_scores($self)\n--\n\n"
    "DD scores for every legal root move of the current player.\n"
    "Returns dict: `{scores, deal_scores, best_card}`.\n\n"
    "  scores        : liste de [carte, points], les points de cartes de Nord-Sud en fin\n"
    "                  de donne, sur l'échelle historique 0-252 (252 pour un capot).\n"
    "  deal_scores   : liste de [carte, marge], la marge au score de la donne (Nord-Sud\n"
    "                  moins Est-Ouest : contrat, belote, capot et coinche compris). Cette\n"
    "                  échelle est un escalier, plate sous le seuil du contrat : les deux\n"
    "                  échelles ne sont pas comparables.\n"
    "  contract_made : liste de (carte, réussi) : le contrat est-il rempli après cette\n"
    "                  carte ? Le signe de deal_scores ne permet pas de le dire.\n"
    "  best_card     : inchangée : la meilleure carte du joueur au trait, qui est aussi\n"
    "                  la meilleure sur les deux échelles.\n\n"
    "Only valid during play phase on a non-terminal state.";

} // namespace

void add_env_solve_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::method<&env_solve_scores>("solve_scores", SOLVE_SCORES_DOC));
    t.push_back(py::method<&env_action_oracle_dd>("action_oracle_dd",
                                                  "action_oracle_dd($self)\n--\n\n"));
    t.push_back(py::method<&env_solve_all_suits>(
        "solve_all_suits",
        "solve_all_suits($self)\n--\n\n"
        "Solve all 4 trump suits with the DD solver.\n"
        "Returns dict: {suits: [[ns_pts, ew_pts], ...4], elapsed_ms: f64}"));
    // No argument has a default: one written in this text would also need std::optional or py::Opt
    // in the C++ parameter, or bind reports a mismatch.
    t.push_back(py::method<&env_bid_belief_sample_deals>(
        "bid_belief_sample_deals",
        "bid_belief_sample_deals($self, observer, n_worlds, model_path)\n--\n\n"));
}

} // namespace duvrel::lib
