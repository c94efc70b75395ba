// Env queries (seat to act, hands, trick, points, contract, legal actions,
// rewards), the contract and match-score setters, the display names of
// cards and actions, and the deal-score step.
#include <fmt/format.h>

#include "engine/bidding.hpp"
#include "engine/scoring.hpp"
#include "lib/env.hpp"

namespace duvrel::lib {
namespace {

using engine::Phase;

// Indexed by engine::rank_of, so the order has to follow the card numbering. The 10 stands between
// K and A, which is the plain-suit order of belote and not the trump order.
constexpr const char* RANK_NAMES[8] = {"7", "8", "9", "J", "Q", "K", "10", "A"};
// Spades, hearts, diamonds, clubs, in suit index order. Card names and bid names both read this
// table, so reordering it would rename the cards and the trump suits together.
constexpr const char* SUIT_SYMBOLS[4] = {"♠", "♥", "♦", "♣"};

// Turns any two-element team array into ints in the same order, Nord-Sud first, so every per-team
// getter returns one type. The brace initialisation makes the compiler refuse an element type that
// would narrow to int.
template <class T> std::array<int, 2> pair_of(const std::array<T, 2>& a) { return {a[0], a[1]}; }

// Builds one Python list per seat, in seat order, by expanding each 32-bit hand mask into its card
// indices. An empty hand still keeps its place in the outer list.
py::Ref hand_lists(const std::array<CardMask, 4>& hands) {
    return py::list_of(hands.begin(), hands.end(), [](CardMask m) { return py::cards_of(m); });
}

int env_current_player(const Env& env) { return env.game.current_player; }
int env_get_dealer(const Env& env) { return env.game.dealer; }
int env_get_trick_lead(const Env& env) { return env.game.trick_leader; }
bool env_is_terminal(const Env& env) { return env.game.phase == Phase::Done; }
std::array<int, 2> env_get_points(const Env& env) { return pair_of(env.game.points); }
std::array<int, 2> env_get_tricks_won(const Env& env) { return pair_of(env.game.tricks_won); }
std::array<int, 2> env_get_belote(const Env& env) { return pair_of(env.game.belote); }

// No trump during the auction, so no belote yet.
std::array<int, 2> env_belote_final(const Env& env) {
    if (env.game.phase == Phase::Bidding) return {0, 0};
    // played_by goes along with the game because a card leaves its hand once played: without it, a
    // trump queen or king already on the table could no longer be credited to its holder.
    return pair_of(engine::standing_belote(env.game, env.deal.played_by));
}

py::Ref env_get_hands(const Env& env) { return hand_lists(env.game.hands); }

// Undoes the play seat by seat: cards still held are OR-ed with cards that seat has played. A seat
// left with mask 0110 that has played 1000 started with 1110. Before the first card is played the
// result equals get_hands.
py::Ref env_get_initial_hands(const Env& env) {
    std::array<CardMask, 4> initial;
    for (int s = 0; s < 4; ++s) initial[s] = env.game.hands[s] | env.deal.played_by[s];
    return hand_lists(initial);
}

py::Ref env_get_played_cards(const Env& env) { return py::cards_of(env.game.played); }
// Keeps the sequence of play, which the mask behind get_played_cards cannot express. It is a
// reference into the deal, so no copy is made at this point.
const std::vector<Card>& env_get_play_order(const Env& env) { return env.deal.play_order; }

std::array<int, 4> env_get_current_trick(const Env& env) {
    std::array<int, 4> out;
    for (int s = 0; s < 4; ++s) {
        const Card c = env.game.current_trick[s];
        // Slots are indexed by seat, not by order of play, and 0 is a real card index, so an empty
        // slot needs a value outside 0-31. If only seats 2 and 3 have played cards 5 and 9, the
        // result is [-1, -1, 5, 9].
        out[s] = c == engine::NO_CARD ? -1 : c;
    }
    return out;
}

const std::vector<std::pair<Seat, BidAction>>& env_get_bid_history(const Env& env) {
    return env.deal.bid_history;
}

// The meaning of the numbers depends on the phase: bid actions during the auction, card indices
// during play.
py::Ref env_legal_actions(const Env& env) { return py::set_bits(engine::legal_actions(env.game)); }

// The 43 entries of the legal set as 0.0 / 1.0.
std::array<float, engine::NUM_BID_ACTIONS> mask_floats(std::uint64_t set) {
    std::array<float, engine::NUM_BID_ACTIONS> out{};
    // The shift binds tighter than the &, so entry i is bit i of the set: a set of 101 in binary
    // gives 1.0, 0.0, 1.0 and then zeros. The set has to be 64 bits wide because 43 entries do not
    // fit in 32.
    for (int i = 0; i < engine::NUM_BID_ACTIONS; ++i) out[i] = (set >> i & 1) ? 1.0f : 0.0f;
    return out;
}

// Gives a plain Python list of floats, where legal_action_mask gives a numpy array of the same
// length.
py::Ref env_get_bid_mask(const Env& env) {
    const auto mask = mask_floats(engine::legal_actions(env.game));
    return py::float_list(mask.data(), mask.size());
}

py::Ref env_legal_action_mask(const Env& env) {
    std::uint64_t set = engine::legal_actions(env.game);
    // Outside the auction the actions are the 32 card indices, so only the low 32 bits count. The
    // array still has 43 entries, with entries 32 to 42 at 0.0, so its shape does not change with
    // the phase.
    if (env.game.phase != Phase::Bidding) set &= 0xFFFFFFFFu;
    const auto mask = mask_floats(set);
    return py::numpy_f32(mask.data(), mask.size());
}

py::Ref env_get_contract(const Env& env) {
    const GameState& g = env.game;
    py::Dict d;
    // The dict is empty only while the auction runs without a bid. Once the auction is over all
    // four keys are present, even if the contract value is 0, so callers should test the value as
    // well as the dict.
    if (g.bid_value == 0 && g.phase == Phase::Bidding) return d.take();
    d.set("trump", int{g.contract.trump});
    // The engine stores contract values in tens, so 8 reads as 80 and 16 as 160. The product is
    // already an int by promotion, while the neighbouring fields are widened explicitly.
    d.set("value", g.contract.value * 10);
    d.set("team", int{g.contract.team});
    d.set("coinche", int{g.contract.coinche});
    return d.take();
}

// Has no phase test of its own: it scores whatever position it is given. env_deal_outcome checks
// for a finished deal before relying on it.
std::array<double, 2> env_rewards(const Env& env) {
    const engine::Score s = engine::final_deal_score(env.game);
    return {static_cast<double>(s[0]), static_cast<double>(s[1])};
}

std::array<double, 2> env_deal_outcome(const Env& env) {
    // An unfinished deal answers [0, 0], whose sum of 0 tells it apart from a finished one, where
    // the two outcomes sum to 1.
    if (env.game.phase != Phase::Done) return {0.0, 0.0};
    const auto [ns, ew] = env_rewards(env);
    // Only the order of the two scores matters, not their gap: scores of 0 and 250 give [0, 1],
    // and so would 100 and 110.
    if (ns > ew) return {1.0, 0.0};
    if (ew > ns) return {0.0, 1.0};
    return {0.5, 0.5}; // no score on either side, or a tie
}

// The values are held to what the scoring and the rule tables can index.
void env_set_contract(Env& env, std::uint8_t trump, std::uint16_t value, std::uint8_t team,
                      std::uint8_t coinche) {
    if (trump > 3) py::value_error(fmt::format("Invalid trump: {} (expected 0-3)", trump));
    // Contracts are kept in tens. The range test works on this wider number before it is cast to 8
    // bits: 2560 gives 256, which would wrap to 0 if the cast came first.
    const unsigned tenth = value / 10u;
    // Accepts three separate ranges: 0, the ordinary bids 8 to 16, and the capot. The values
    // between 16 and the capot are refused, so 170 is an error.
    if (!(tenth == 0 || (tenth >= 8 && tenth <= 16) || tenth == engine::CAPOT_VALUE))
        py::value_error(
            fmt::format("Invalid contract value: {} (expected 0, 80-160 or 250)", value));
    if (team > 1) py::value_error(fmt::format("Invalid team: {} (expected 0-1)", team));
    if (coinche > 2) py::value_error(fmt::format("Invalid coinche: {} (expected 0-2)", coinche));
    // Reached only when all four tests have passed, so a refused call leaves the old contract in
    // place. Nothing but the contract changes: phase and bid_value stay as they were, so in an
    // auction without a bid get_contract still returns an empty dict.
    env.game.contract = {trump, static_cast<std::uint8_t>(tenth), team, coinche};
}

// Stored on the deal rather than in the game state, as given and without a range test. bid_a_dd
// hands the pair to the bidding network, so the order Nord-Sud, Est-Ouest matters.
void env_set_match_scores(Env& env, std::int32_t ns, std::int32_t ew) { env.deal.match_scores = {ns, ew}; }

std::string card_name(std::uint8_t card) {
    // Both tables cover 32 cards only. A larger index is answered with its number, such as "?40",
    // instead of an error, so that naming a card does not raise on an odd index.
    if (card >= 32) return fmt::format("?{}", card);
    return fmt::format("{}{}", RANK_NAMES[engine::rank_of(card)], SUIT_SYMBOLS[engine::suit_of(card)]);
}

std::string env_card_name(std::uint8_t card_idx) { return card_name(card_idx); }

std::string env_action_name(std::uint8_t action, std::uint8_t phase) {
    // The phase comes from the caller because this is a static method with no Env to ask. Any
    // non-zero phase is treated as card play.
    if (phase != 0) return card_name(action);
    if (action == engine::PASS) return "Pass";
    if (action == engine::COINCHE) return "Coinche";
    if (action == engine::SURCOINCHE) return "Surcoinche";
    // The three special actions are handled first and anything above the last one is rejected
    // here, so decode_bid receives only actions that carry a value and a suit.
    if (action > engine::SURCOINCHE) return fmt::format("?{}", action);
    const auto [value, suit] = engine::decode_bid(action);
    if (value == engine::CAPOT_VALUE) return fmt::format("Capot{}", SUIT_SYMBOLS[suit]);
    // decode_bid gives the value in tens like the stored contract: value 8 with suit 1 reads
    // "80♥". The capot has its own branch because it is named by word and not by number.
    return fmt::format("{}{}", value * 10, SUIT_SYMBOLS[suit]);
}

std::uint16_t env_deal_score_step(const Env& env) {
    return engine::deal_score_step(env.game, env.deal.played_by);
}

} // namespace

// Appends to a table the caller owns and adds no terminating entry itself. Each doc string opens
// with the signature and a "--" line, the form from which CPython builds __text_signature__, so
// that layout must be kept in new entries.
void add_env_query_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::method<&env_deal_score_step>(
        "deal_score_step",
        "deal_score_step($self)\n--\n\n"
        "La **marche** du barème : le plus grand saut d'un écart de score de donne\n"
        "entre deux totaux voisins de points de cartes de Nord–Sud, sous le contrat, la\n"
        "belote et les plis de la position. C'est l'unité dans laquelle se lit un écart\n"
        "entre scores de donne : un seuil s'exprime en fraction de cette marche."));
    t.push_back(py::method<&env_set_match_scores>(
        "set_match_scores",
        "set_match_scores($self, ns, ew)\n--\n\n"
        "Cumulative match score `[NS, EW]` fed to score-aware bid nets (obs 110/113/117).\n"
        "\n"
        "Without this, `action_bid_nn` always observed 0-0 — so every measurement made\n"
        "through `Env` described v6 at the start of a match only, and the score half of\n"
        "its observation was untestable from Python. `Agent.set_scores` is the equivalent\n"
        "on the production path; this one keeps the Q-values, which `Agent.decide` does\n"
        "not return for bidding."));
    t.push_back(py::method<&env_current_player>(
        "current_player", "current_player($self)\n--\n\nGet current player index (0-3)."));
    t.push_back(py::method<&env_is_terminal>("is_terminal",
                                             "is_terminal($self)\n--\n\nIs the game over?"));
    t.push_back(py::method<&env_legal_actions>(
        "legal_actions", "legal_actions($self)\n--\n\nGet legal actions as a list of action indices."));
    t.push_back(py::method<&env_legal_action_mask>(
        "legal_action_mask", "legal_action_mask($self)\n--\n\nGet legal actions as a binary mask."));
    t.push_back(py::method<&env_rewards>("rewards",
                                         "rewards($self)\n--\n\nGet rewards for both teams [NS, EW]."));
    t.push_back(py::method<&env_deal_outcome>(
        "deal_outcome",
        "deal_outcome($self)\n--\n\n"
        "Get binary deal outcome [NS_outcome, EW_outcome].\n"
        "1.0/0.0 for win/loss, 0.5/0.5 for void/tie."));
    t.push_back(py::method<&env_get_hands>(
        "get_hands", "get_hands($self)\n--\n\nGet all 4 hands as lists of card indices."));
    t.push_back(py::method<&env_get_initial_hands>(
        "get_initial_hands",
        "get_initial_hands($self)\n--\n\n"
        "Initial (pre-play) hands: current hand plus every card the seat has\n"
        "already played. After `from_cfn` this reconstructs the full deal."));
    t.push_back(py::method<&env_get_play_order>(
        "get_play_order",
        "get_play_order($self)\n--\n\nPlay actions (card indices) in the order they were played."));
    t.push_back(py::method<&env_get_contract>(
        "get_contract",
        "get_contract($self)\n--\n\nGet contract info as a dict. Empty if no contract yet."));
    t.push_back(py::method<&env_get_current_trick>(
        "get_current_trick",
        "get_current_trick($self)\n--\n\nGet current trick as 4 elements (-1 if seat hasn't played)."));
    t.push_back(py::method<&env_get_played_cards>(
        "get_played_cards", "get_played_cards($self)\n--\n\nGet list of all played card indices."));
    t.push_back(py::method<&env_get_points>("get_points",
                                            "get_points($self)\n--\n\nGet points per team [NS, EW]."));
    t.push_back(py::method<&env_get_tricks_won>(
        "get_tricks_won", "get_tricks_won($self)\n--\n\nGet tricks won per team [NS, EW]."));
    t.push_back(py::method<&env_get_belote>(
        "get_belote",
        "get_belote($self)\n--\n\nGet belote state per team [NS, EW]. 0=none, 1=belote, 2=rebelote."));
    t.push_back(py::method<&env_belote_final>(
        "belote_final",
        "belote_final($self)\n--\n\n"
        "Belote **finale** par camp (0 ou 20), cartes pas encore jouées comprises.\n"
        "\n"
        "[`get_belote`] compte ce qui a déjà été posé et sous-estime donc en cours\n"
        "de donne. Celle-ci regarde `hands | played_by` : la belote est acquise dès\n"
        "qu'un joueur détient Dame **et** Roi d'atout, puisqu'il finira par jouer\n"
        "les deux. C'est la version qui décide de la réussite du contrat — elle\n"
        "**déplace le seuil** au lieu d'ajouter 20 points au bout."));
    t.push_back(py::method<&env_get_dealer>("get_dealer",
                                            "get_dealer($self)\n--\n\nGet dealer seat (0-3)."));
    t.push_back(py::method<&env_get_trick_lead>(
        "get_trick_lead", "get_trick_lead($self)\n--\n\nGet trick lead seat (0-3)."));
    // Static entries pass the class name as well, and their signature line has no $self, since
    // they are called without an Env instance.
    t.push_back(py::static_method<&env_card_name>(
        "Env", "card_name",
        "card_name(card_idx)\n--\n\nGet card name from index (e.g. \"7♠\", \"J♥\", \"A♦\")."));
    t.push_back(py::static_method<&env_action_name>(
        "Env", "action_name",
        "action_name(action, phase)\n--\n\nGet action name. Phase 0=bidding, 1=playing."));
    t.push_back(py::method<&env_set_contract>(
        "set_contract",
        "set_contract($self, trump, value, team, coinche)\n--\n\n"
        "Set contract manually (for analysis mode). trump: 0-3, value: e.g. 80/90/.../160/250, "
        "team: 0-1, coinche: 0-2."));
    t.push_back(py::method<&env_get_bid_history>(
        "get_bid_history",
        "get_bid_history($self)\n--\n\nGet bidding history as list of (player, action) tuples."));
    t.push_back(py::method<&env_get_bid_mask>(
        "get_bid_mask", "get_bid_mask($self)\n--\n\nGet the 43-float legal bid action mask."));
}

} // namespace duvrel::lib
