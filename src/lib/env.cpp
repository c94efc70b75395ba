// The Env class: its record, constructor, dealing and state bytes.
#include "lib/env.hpp"

#include <fmt/format.h>

#include "interfaces/interfaces.hpp"

namespace duvrel::lib {
namespace {

using platform::Rng;

constexpr const char* ENV_DOC = "Env()\n--\n\nSingle environment wrapping a Belote Contrée deal.";

// Seat 0 deals. The generator that shuffled the cards then moves into the Env, so later draws
// continue its stream instead of repeating it.
Env env_new() {
    Rng rng = Rng::from_os();
    const GameState g = GameState::random_deal(0, rng);
    return Env(g, std::move(rng));
}


py::Ref env_deal(std::optional<std::uint8_t> dealer, std::optional<std::uint64_t> seed) {
    // With a seed, the dealer draw, the cards and the Env's later draws all come from this one
    // stream, in that order.
    Rng rng = seed ? Rng::from_seed(*seed) : Rng::from_os();
    Seat d;
    if (dealer) {
        check_dealer(*dealer);
        d = *dealer;
    } else {
        // The top two bits give a seat from 0 to 3: 0xC0000000 >> 30 is 3. This uses up one draw,
        // so a seed with an explicit dealer deals from an earlier point of the stream than the
        // same seed without one, even if the seat comes out the same.
        d = static_cast<Seat>(rng.next_u32() >> 30);
    }
    const GameState g = GameState::random_deal(d, rng);
    return py::new_object(Env(g, std::move(rng)));
}

py::Ref env_deal_with_hands(std::uint8_t dealer, py::U8Lists hands) {
    return py::new_object(Env(deal_from_hands(dealer, hands), Rng::from_os()));
}

// The hands are checked and built before start_deal runs, so a refused list leaves the Env as it
// was. The generator is not reseeded.
void env_redeal_with_hands(Env& env, std::uint8_t dealer, py::U8Lists hands) {
    env.start_deal(deal_from_hands(dealer, hands));
}

int env_phase(const Env& env) { return static_cast<int>(env.game.phase); }

// Play can start only between tricks and with at least one trick left; both refusals come before
// the game is touched.
void env_set_phase_playing(Env& env) {
    GameState& g = env.game;
    if (g.completed_tricks() >= 8)
        py::runtime_error("Cannot start the play: all eight tricks have been played");
    if (g.trick_count != 0)
        py::runtime_error("Cannot start the play: a trick is in progress");
    engine::start_play(g);
}

py::Ref env_get_state_bytes(const Env& env) {
    const auto bytes = engine::to_bytes(env.game);
    return py::numpy_u8(bytes.data(), bytes.size());
}

void env_set_state_bytes(Env& env, py::U8List bytes) {
    // Parsed into a separate value first, so bytes that are refused leave the current game in
    // place.
    const auto g = engine::read_state_bytes(bytes);
    if (!g) py::value_error(g.error());
    env.game = *g;
}

std::string env_repr(const Env& env) { return engine::display_state(env.game); }

} // namespace

// Covers the fields alone, with the same wording as the field fault of checked_search_position;
// the hands are not looked at.
void check_position_fields(const GameState& g, const char* method) {
    if (const char* field = engine::unplayable_field(g))
        py::runtime_error(fmt::format("{}: invalid position: bad {}", method, field));
}

// The limit depends on the phase: code 32 is refused as a card but lies within the range for bids.
// In any other phase nothing is refused.
void check_action_range(const GameState& g, std::uint8_t action) {
    if (g.phase == engine::Phase::Bidding && action > engine::SURCOINCHE)
        py::value_error(fmt::format("Invalid bid action: {} (expected 0-42)", action));
    if (g.phase == engine::Phase::Playing && action > 31)
        py::value_error(fmt::format("Invalid card: {} (expected 0-31)", action));
}

// Called by replay_actions, which goes on to apply the action, so this must not return. The index
// counts from 0: a bad third action is reported at index 2.
void invalid_replayed_action(std::uint8_t action, std::size_t index) {
    py::value_error(fmt::format("Invalid action {} at index {}: not legal in this position", action,
                                index));
}

void check_world_count(std::uint64_t n_worlds) {
    // The limit itself is allowed: 100000 passes and 100001 is refused.
    if (n_worlds > MAX_SAMPLED_WORLDS)
        py::value_error(fmt::format("n_worlds must be at most {}, got {}", MAX_SAMPLED_WORLDS,
                                    n_worlds));
}

// Both faults raise RuntimeError but read differently: a field fault is only a name and gets
// "invalid position: bad" before it, while a hands fault is already a full phrase and follows the
// method name directly.
search::CheckedPosition checked_search_position(const GameState& g, const char* method) {
    auto checked = search::CheckedPosition::check(g);
    if (checked) return *checked;
    const search::PositionFault& fault = checked.error();
    if (fault.check == search::PositionFault::Check::Field)
        py::runtime_error(fmt::format("{}: invalid position: bad {}", method, fault.text));
    py::runtime_error(fmt::format("{}: {}", method, fault.text));
}

void check_search_position(const GameState& g, const char* method) {
    // Called for its exception alone; the checked copy is dropped.
    checked_search_position(g, method);
}

void check_dealer(std::uint8_t dealer) {
    if (dealer > 3) py::value_error(fmt::format("Invalid dealer: {} (expected 0-3)", dealer));
}

GameState deal_from_hands(std::uint8_t dealer, const py::U8Lists& hands) {
    check_dealer(dealer);
    if (hands.size() != 4) py::value_error("Need exactly 4 hands");
    std::array<CardMask, 4> masks{};
    for (std::size_t s = 0; s < 4; ++s)
        for (std::uint8_t c : hands[s]) {
            // Has to come before engine::bit, since a card mask has 32 bits and a larger index has
            // no place in it.
            if (c >= 32) py::value_error(fmt::format("Invalid card index: {}", c));
            masks[s] |= engine::bit(c);
        }
    return GameState::from_hands(dealer, masks);
}

void check_playable_to_end(const GameState& g, const char* who) {
    // Passes on the bare message rather than display(), so the Python text opens with `who` and
    // carries no "unsupported: " prefix.
    if (const auto refusal = search::short_hand_refusal(g, who)) py::runtime_error(refusal->message);
}

// Appends to the table it is given and never clears it, so the groups of Env methods can share one
// table. The static rows also name their class, because they are called without an instance.
void add_env_lifecycle_methods(std::vector<PyMethodDef>& t) {
    t.push_back(py::static_method<&env_deal>(
        "Env", "deal",
        "deal(dealer=None, seed=None)\n--\n\n"
        "Deal 8 cards to each seat and return a fresh env, ready to bid.\n\n"
        "seed makes the deal reproducible and seeds the env's own generator, so every later\n"
        "random draw on it (reset, the rollouts, the IS-MCTS searches) follows from it.\n"
        "dealer defaults to a random seat; seat (dealer + 1) % 4 speaks first."));
    t.push_back(py::static_method<&env_deal_with_hands>(
        "Env", "deal_with_hands",
        "deal_with_hands(dealer, hands)\n--\n\n"
        "Create env with specific hands. hands: list of 4 lists of card indices."));
    t.push_back(py::method<&env_redeal_with_hands>(
        "redeal_with_hands",
        "redeal_with_hands($self, dealer, hands)\n--\n\n"
        "Re-deal this env with specific hands, keeping loaded models (DMC/bid/belief)."));
    t.push_back(py::method<&env_phase>(
        "phase", "phase($self)\n--\n\nGet current phase: 0=Bidding, 1=Playing, 2=Done."));
    t.push_back(py::method<&env_set_phase_playing>(
        "set_phase_playing",
        "set_phase_playing($self)\n--\n\nSkip bidding phase and go directly to playing."));
    t.push_back(py::method<&env_get_state_bytes>(
        "get_state_bytes",
        "get_state_bytes($self)\n--\n\nGet a copy of the internal state as bytes (for MCTS)."));
    t.push_back(py::method<&env_set_state_bytes>(
        "set_state_bytes", "set_state_bytes($self, bytes)\n--\n\nRestore state from bytes (for MCTS)."));
}

} // namespace duvrel::lib

// Gathers the rows of every method group into one table before make_class takes the spec over; a
// group left out here would not be visible from Python. Calling Env() goes to env_new, which takes
// no arguments, so a chosen dealer, seed or set of hands comes in through the static methods.
PyTypeObject* duvrel::py::Class<duvrel::lib::Env>::create() {
    using namespace duvrel::lib;
    py::ClassSpec spec{.name = "Env", .doc = ENV_DOC};
    add_env_lifecycle_methods(spec.methods);
    add_env_step_methods(spec.methods);
    add_env_cfn_methods(spec.methods);
    add_env_query_methods(spec.methods);
    add_env_net_methods(spec.methods);
    add_env_solve_methods(spec.methods);
    add_env_rules_methods(spec.methods);
    add_env_search_methods(spec.methods);
    spec.tp_new = py::constructor<&env_new>(ENV_DOC);
    spec.repr = py::repr<&env_repr>();
    return py::make_class<Env>(std::move(spec));
}
