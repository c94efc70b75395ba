// The Env record: one deal and everything that travels with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bid/bid_net.hpp"
#include "dmc/dmc_net.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/bidding.hpp"
#include "engine/deal_context.hpp"
#include "engine/game.hpp"
#include "interfaces/checked_position.hpp"
#include "lib/frame.hpp"
#include "platform/rng.hpp"
#include "search/mcts.hpp"
#include "search/smart_ismcts.hpp"

namespace duvrel::lib {

using engine::BidAction;
using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;

struct Env {
    GameState game;
    platform::Rng rng;
    // The moves since the deal began and the match score; its dealer is the
    // game's at the deal start (the game's own is the one the encoders read).
    engine::DealContext deal;
    bool smart_ready = false;
    // Loaded by load_dmc_model / load_bid_model; kept across deals.
    std::optional<dmc::DmcNet> dmc_model;
    std::optional<bid::BidNet> bid_model;
    bool bid_canonical = false;
    // The tree of the naive IS-MCTS methods and the smart IS-MCTS state of
    // each seat: built on first use, kept across deals.
    std::optional<search::MctsTree> mcts_tree;
    std::optional<std::array<search::SmartIsmctsState, 4>> smart_states;

    Env(GameState g, platform::Rng r) : game(g), rng(std::move(r)) { deal.start_deal(g); }

    // A new deal in this object: histories cleared, the rest kept.
    void start_deal(const GameState& g) {
        game = g;
        deal.start_deal(g);
        smart_ready = false;
    }

    // What the play observation reads besides the position.
    dmc::PlayHistory history() const {
        return {deal.played_by, deal.play_order, deal.bid_history, game.dealer};
    }
};

// ValueError "Invalid dealer: {} (expected 0-3)" above 3.
void check_dealer(std::uint8_t dealer);
// A fresh deal from four hands given as card lists (duplicates collapse),
// checked: the dealer, "Need exactly 4 hands", "Invalid card index: {}".
GameState deal_from_hands(std::uint8_t dealer, const py::U8Lists& hands);

// Env.step: the move recorded in the histories, then `observe` (when given)
// told of it with the position before the move, then applied; the result
// tuple (observation, reward, done, legal_actions).
py::Ref step_env(Env& env, std::uint8_t action, void (*observe)(Env&, std::uint8_t) = nullptr);

// RuntimeError "{who}: seat {s} holds too few cards to play the deal out"
// when a seat lacks a card it still has to play.
void check_playable_to_end(const GameState& g, const char* who);

// RuntimeError "{method}: invalid position: bad {field}" for a byte of the
// position that the engine cannot index with.
void check_position_fields(const GameState& g, const char* method);

// ValueError for a code the engine cannot represent in the position's phase:
// "Invalid bid action: {} (expected 0-42)" in the auction, "Invalid card: {}
// (expected 0-31)" in the play. Legality is not checked.
void check_action_range(const GameState& g, std::uint8_t action);

// Applies `actions` in turn to `g`, each after observe(position before it,
// action): ValueError "Invalid action {} at index {}: not legal in this
// position" for one that is not legal where it comes (past the end of the
// deal included), so no replay goes on into an undefined position.
template <class Observe>
GameState replay_actions(GameState g, const py::U8List& actions, Observe&& observe);

// Worlds or deals sampled in one call, at most: the result is built in
// memory whole, and the sampling cannot be interrupted once the lock is
// released. ValueError "n_worlds must be at most {}, got {}" above it.
inline constexpr std::uint64_t MAX_SAMPLED_WORLDS = 100'000;
void check_world_count(std::uint64_t n_worlds);

// The check of every method that solves or searches a position, made while
// the lock is held: RuntimeError "{method}: invalid position: bad {field}"
// for a byte the engine cannot index with, "{method}: a card is in two
// hands" (or another card held in two places, over which a search would not
// end, or a hand of more than 8 cards: engine::unsearchable_hands).
// Positions that deal_with_hands and set_state_bytes accept may fail it.
// checked_search_position also hands the checked position on.
void check_search_position(const GameState& g, const char* method);
search::CheckedPosition checked_search_position(const GameState& g, const char* method);

// Each file of Env methods adds its rows to the class's table.
void add_env_lifecycle_methods(std::vector<PyMethodDef>& table);
void add_env_step_methods(std::vector<PyMethodDef>& table);
void add_env_cfn_methods(std::vector<PyMethodDef>& table);
void add_env_query_methods(std::vector<PyMethodDef>& table);
void add_env_net_methods(std::vector<PyMethodDef>& table);
void add_env_solve_methods(std::vector<PyMethodDef>& table);
void add_env_rules_methods(std::vector<PyMethodDef>& table);
void add_env_search_methods(std::vector<PyMethodDef>& table);

void invalid_replayed_action(std::uint8_t action, std::size_t index);

template <class Observe>
GameState replay_actions(GameState g, const py::U8List& actions, Observe&& observe) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const std::uint8_t a = actions[i];
        if (a >= 64 || !(engine::legal_actions(g) >> a & 1)) invalid_replayed_action(a, i);
        observe(static_cast<const GameState&>(g), a);
        g.step(a);
    }
    return g;
}

} // namespace duvrel::lib

template <> struct duvrel::py::Class<duvrel::lib::Env> {
    static constexpr const char* name = "Env";
    static PyTypeObject* create();
};
