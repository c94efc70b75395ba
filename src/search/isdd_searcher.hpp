// What an information-set double-dummy player remembers between decisions:
// the deal as its seat has seen it (auction and play logs, the cards each
// seat has played, the position at the start of the deal), the heuristic
// card-belief tracker, an optional belief network with its own deal record,
// optional credibility judges, the transposition table, the world cache and
// the world-source averages. Also the belief matrix that steers weighted
// dealing and the credibility weight of a world.
//
// Use, per owner (the IS-DD player, the Python Beliefs class):
//   IsddSearcher s;                      // 2 MiB table, nothing else yet
//   s.set_belief_net(...);               // optional, once, before the first deal
//   s.set_bid_judge(...); s.set_play_judge(...);   // optional credibility judges
//   s.init_deal(position, seat, soft);   // at every deal start
//   s.observe(before, actor, action);    // for every action of every seat, in order
//   belief_matrix(s, position, use_net, observer);  // the card-location matrix
//   is_dd_search(config, s, position, source, rng); // a card (is_dd.hpp)
//
// The networks, the table and the two averages survive deal starts; the
// logs, the tracker, the belief record, the played-by masks, the deal start
// and the world cache are per deal. One thread at a time: the networks keep
// scratch buffers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "belief/belief_net.hpp"
#include "belief/belief_obs.hpp"
#include "belief/card_beliefs.hpp"
#include "bid/bid_net.hpp"
#include "dd/solver.hpp"
#include "dmc/dmc_net.hpp"
#include "engine/game.hpp"
#include "interfaces/interfaces.hpp"

namespace duvrel::search {

using belief::CardBeliefs;
using belief::CardWeights;
using engine::BidAction;
using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;

// A world fetched from a source; `uniform` when a wrapper dealt it uniformly
// in place of the failing source.
struct CachedWorld {
    World world;
    bool uniform = false;
};

class IsddSearcher {
  public:
    using BidLog = std::vector<std::pair<Seat, BidAction>>;
    using PlayLog = std::vector<std::pair<Seat, Card>>;

    // A fresh zero-filled table of TranspositionTable::DEFAULT_ENTRIES, no
    // network, no tracker, no deal (deal_start().phase is 255).
    IsddSearcher();

    // The belief network; the belief record exists from the next deal start.
    void set_belief_net(belief::BeliefNet net);
    // Credibility judges of the other seats' bids and cards (the card judge
    // is read in the canonical 411 layout; a wider one sees zeros past it).
    void set_bid_judge(bid::BidNet net);
    void set_play_judge(dmc::DmcNet net);

    // A new deal for `seat` (0..3, fatal otherwise): the tracker from the
    // seat's view with its soft rules on when `soft` is non-zero, an empty
    // belief record when a network is held, empty logs, the deal start, and
    // the world cache emptied.
    void init_deal(const GameState& position, Seat seat, std::uint8_t soft);

    // One action of `seat`, `before` the position before it: the tracker
    // observes it; a bid is logged in the auction, a card in the play; a
    // finished position logs nothing. A card above 31 or a seat above 3 in
    // the play is not recorded (it can carry no evidence).
    void observe(const GameState& before, Seat seat, std::uint8_t action);

    const BidLog& bid_log() const { return bid_log_; }
    const PlayLog& play_log() const { return play_log_; }
    const std::array<CardMask, 4>& played_by() const { return played_by_; }
    const GameState& deal_start() const { return deal_start_; }
    bool deal_started() const { return static_cast<std::uint8_t>(deal_start_.phase) != 255; }

    const std::optional<CardBeliefs>& tracker() const { return tracker_; }
    std::optional<CardBeliefs>& tracker() { return tracker_; }
    // The deal as the belief encoders read it; present exactly when a belief
    // network is held and a deal has started since it was set.
    const std::optional<DealContext>& belief_record() const { return belief_record_; }

    belief::BeliefNet* belief_net() { return belief_net_ ? &*belief_net_ : nullptr; }
    const belief::BeliefNet* belief_net() const { return belief_net_ ? &*belief_net_ : nullptr; }
    bid::BidNet* bid_judge() { return bid_judge_ ? &*bid_judge_ : nullptr; }
    dmc::DmcNet* play_judge() { return play_judge_ ? &*play_judge_ : nullptr; }

    // Kept across decisions and deals; the search reads and updates them.
    std::vector<CachedWorld> world_cache; // fetched worlds not yet used
    TranspositionTable table;        // for sequential solving
    double latency_avg_us = 0.0;     // world-source answer time
    double yield_avg = 1.0;          // worlds received per world asked

  private:
    friend float credibility_weight(IsddSearcher& s, const GameState& world, Seat observer,
                                    float cred_alpha);

    BidLog bid_log_;
    PlayLog play_log_;
    std::optional<belief::BeliefNet> belief_net_;
    std::optional<DealContext> belief_record_;
    std::optional<bid::BidNet> bid_judge_;
    std::optional<dmc::DmcNet> play_judge_;
    std::optional<CardBeliefs> tracker_;
    std::array<CardMask, 4> played_by_{};
    GameState deal_start_;

    // Scratch of the credibility replay, reused world after world.
    DealContext replay_record_;
    std::vector<float> bid_obs_;
    std::vector<float> play_obs_;
};

// The 96 cannot-hold floats of the belief observations: for the seats left
// (observer + 1), partner (observer ^ 2) and right (observer + 3), 32 each,
// 1.0 for a card the observer knows (played, on the table, in its hand) or
// whose tracker weight for that seat is exactly 0. All 0.0 without a tracker.
std::array<float, belief::CANNOT_HOLD_DIM> cannot_hold_block(const GameState& position,
                                                             Seat observer,
                                                             const CardBeliefs* tracker);

// The seat-by-card probabilities the weighted sampler follows, or nothing.
// Applies the position's belote facts to the tracker first (kept). With
// `use_net`, a network and a belief record: the network's prediction (the
// 304 layout for a 304-wide network, 380 for a 380-wide one, else the 330
// layout), each unseen card's share zeroed where the tracker rules the seat
// out and renormalised. Else the tracker's weights normalised per card; no
// tracker, no matrix. An observer above 3 is fatal.
std::optional<CardWeights> belief_matrix(IsddSearcher& s, const GameState& position, bool use_net,
                                         Seat observer);

// The credibility factor of a real choice that the judge ranks below k
// others: 1.0, 0.7, 0.7, then 0.35.
float credibility_factor(unsigned k);

// The weight of one world position for the observer: the product of the
// credibility factors of the other seats' logged bids and cards replayed on
// the world's initial hands, raised to `cred_alpha`. 1.0 without a deal
// start or judge, when some seat's played cards and world hand do not make
// its 8 initial cards, or when the logs cannot be replayed on the world.
float credibility_weight(IsddSearcher& s, const GameState& world, Seat observer, float cred_alpha);

} // namespace duvrel::search
