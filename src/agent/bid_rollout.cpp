#include "agent/bid_rollout.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include "dd/determinize.hpp"
#include "engine/bidding.hpp"
#include "engine/scoring.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "playgen/auction_deals.hpp"

namespace duvrel::agent {

using engine::CardMask;
using engine::Phase;

namespace {

// Whole deals: every hand 8 cards, all 32 cards dealt, the seat's own hand.
bool whole_deal_for(const World& w, const GameState& position, Seat seat) {
    // The union catches what the counts miss: a card held by two hands leaves another card out, so
    // the mask falls short of the full deck.
    CardMask all = 0;
    for (const CardMask h : w.hands) {
        if (std::popcount(h) != 8) return false;
        all |= h;
    }
    return all == engine::ALL_CARDS && w.hands[seat] == position.hands[seat];
}

bool is_suit_bid(std::uint8_t a) { return a >= 1 && a <= 36; }
// Suit bids run four to a level, so the low two bits of bid - 1 name the suit: 6 and 10 both give
// 1, one level apart.
std::uint8_t suit_of(std::uint8_t bid) { return static_cast<std::uint8_t>((bid - 1) & 3); }

} // namespace

std::vector<std::uint8_t> rollout_candidates(
    const std::vector<std::pair<std::uint8_t, float>>& sorted, std::uint64_t legal,
    CandidateMode mode, std::size_t max) {
    std::vector<std::uint8_t> list;
    // The range test has to come before the shift, because shifting by a negative count or by 64
    // and more is undefined.
    const auto is_legal = [&](int a) { return a >= 0 && a < 64 && ((legal >> a) & 1); };
    // Illegal and repeated bids are dropped silently, so the probes below may overlap. The order
    // of the pushes is the priority when the list is cut to max.
    const auto push = [&](int a) {
        if (is_legal(a) && std::find(list.begin(), list.end(), a) == list.end())
            list.push_back(static_cast<std::uint8_t>(a));
    };
    if (mode == CandidateMode::Probe) {
        // An empty proposal list counts as a pass.
        const int top = sorted.empty() ? 0 : sorted.front().first;
        push(top);
        if (top != 0) push(0);
        if (is_suit_bid(static_cast<std::uint8_t>(top))) {
            // The list is sorted best first, so the first match is the highest-scored bid in
            // another suit.
            const auto other = std::find_if(sorted.begin(), sorted.end(), [&](const auto& c) {
                return is_suit_bid(c.first) && suit_of(c.first) != suit_of(static_cast<std::uint8_t>(top));
            });
            if (other != sorted.end()) push(other->first);
            // The neighbouring levels of the network's suit.
            if (top >= 5 && top <= 32 && is_legal(top + 4)) {
                // With top 10 and 14 legal, the probes are 6 and 14 if 6 is still legal, otherwise
                // 14 and 18. The limit of 28 below keeps top + 8 at 36 or less, inside the suit
                // bids.
                if (is_legal(top - 4)) {
                    push(top - 4);
                    push(top + 4);
                } else {
                    push(top + 4);
                    if (top <= 28) push(top + 8);
                }
            } else if (top >= 33 || !is_legal(top + 4)) {
                // No higher level can be probed here, so only the level below is offered; a top of
                // 1 to 4 has none.
                if (top >= 5) push(top - 4);
            } else { // 1..4 with the next level legal
                // A top of 3 probes 7 and 11.
                push(top + 4);
                push(top + 8);
            }
        }
        for (const auto& c : sorted) {
            if (max != 0 && list.size() >= max) break;
            push(c.first);
        }
    } else {
        for (const auto& c : sorted) push(c.first);
    }
    // The probes ignore max while they are pushed and can number five. A max of 3 may cut the
    // neighbouring levels, but the network's bid stays because it was pushed first.
    if (max != 0 && list.size() > max) list.resize(max);
    return list;
}

namespace {

template <class Position>
std::vector<World> uniform_worlds_of(const Position& position, Seat seat, std::uint32_t n,
                                     platform::RandomSource& rng) {
    std::vector<World> out;
    out.reserve(std::min<std::uint32_t>(n, 1024));
    for (std::uint32_t i = 0; i < n; ++i)
        if (auto w = search::sample_uniform_world(position, seat, rng)) out.push_back(*w);
    return out;
}

} // namespace

std::vector<World> uniform_worlds(const GameState& position, Seat seat, std::uint32_t n,
                                  platform::RandomSource& rng) {
    return uniform_worlds_of(position, seat, n, rng);
}

std::vector<World> uniform_worlds(const CheckedPosition& position, Seat seat, std::uint32_t n,
                                  platform::RandomSource& rng) {
    return uniform_worlds_of(position, seat, n, rng);
}

std::int32_t rollout_world(BidRolloutBidder::RolloutState& state, const World& world,
                           const GameState& position, const DealContext& ctx,
                           std::uint8_t candidate, unsigned team) {
    GameState g = search::apply_world(position, world);
    DealContext& c = state.ctx;
    c = ctx; // the vectors keep their storage
    // The record is made before the step, here and in the loop, because it is given the position
    // in which the action is taken.
    c.record(g, candidate);
    g.step(candidate);
    while (g.phase != Phase::Done) {
        const std::uint8_t a =
            g.phase == Phase::Bidding ? state.bidder->greedy_bid(g, c) : state.player.card(g, c);
        c.record(g, a);
        g.step(a);
    }
    const engine::Score s = engine::final_deal_score(g);
    // Seats 0 and 2 form team 0, seats 1 and 3 team 1. Casting first keeps the subtraction signed:
    // 40 against 120 gives -80.
    return static_cast<std::int32_t>(s[team & 1]) - static_cast<std::int32_t>(s[(team & 1) ^ 1]);
}

AgentResult<std::unique_ptr<BidRolloutBidder>> BidRolloutBidder::create(RolloutNets nets,
                                                                        BidWorlds worlds,
                                                                        BidRolloutConfig config,
                                                                        Seat seat,
                                                                        std::uint64_t seed) {
    if (!nets.bid || !nets.dmc) fatal("a rollout bidder needs its bid and DMC weights");
    // Cleared before any network is built and then stored in nets_, so the workers' bidders are
    // greedy too, as greedy_bid expects.
    nets.bid_settings.temperature = 0.0f;
    auto proposer = BidNnBidder::create(*nets.bid, nets.bid_path, nets.bid_settings, seed);
    if (!proposer) return std::unexpected(std::move(proposer.error()));
    auto bidder = BidNnBidder::create(*nets.bid, nets.bid_path, nets.bid_settings, seed);
    if (!bidder) return std::unexpected(std::move(bidder.error()));
    // Built before nets is moved into the bidder, since it reads the DMC weights from it.
    RolloutState own{std::move(*bidder), DmcPlayer(*nets.dmc, nets.residual), {}};
    return std::unique_ptr<BidRolloutBidder>(new BidRolloutBidder(
        std::move(nets), std::move(worlds), config, seat, seed, std::move(*proposer), std::move(own)));
}

BidRolloutBidder::BidRolloutBidder(RolloutNets nets, BidWorlds worlds, BidRolloutConfig config,
                                   Seat seat, std::uint64_t seed,
                                   std::unique_ptr<BidNnBidder> proposer, RolloutState own)
    : worlds_(std::move(worlds)), proposer_(std::move(proposer)), own_(std::move(own)),
      rng_(platform::Rng::from_seed(seed)), config_(config), nets_(std::move(nets)), seed_(seed),
      seat_(seat) {
    if (seat_ > 3) fatal("a rollout bidder needs a seat 0-3");
}

// Only one source is fed, with the sidecar preferred as in gather_worlds, so the source asked for
// worlds is the one that followed the deal.
void BidRolloutBidder::init_deal(const GameState& position) {
    if (auto* s = worlds_.sidecar()) s->begin(position, seat_);
    else if (auto* p = worlds_.playgen()) p->begin(position, seat_);
}

void BidRolloutBidder::observe(const GameState& before, Seat actor, std::uint8_t action) {
    if (auto* s = worlds_.sidecar()) s->observe(before, actor, action);
    else if (auto* p = worlds_.playgen()) p->observe(before, actor, action);
}

std::unique_ptr<BidRolloutBidder::RolloutState> BidRolloutBidder::worker_state() const {
    auto bidder = BidNnBidder::create(*nets_.bid, nets_.bid_path, nets_.bid_settings, seed_);
    // create has already built two bidders from the same weights and settings, so a failure here
    // is not an input error to report.
    if (!bidder) fatal("bid weights validated at load time");
    return std::make_unique<RolloutState>(RolloutState{std::move(*bidder), own_.player, {}});
}

AgentResult<std::pair<std::vector<World>, std::size_t>> BidRolloutBidder::gather_worlds(
    const CheckedPosition& checked) {
    const GameState& position = checked.state();
    const std::uint32_t sims = config_.sims;
    std::vector<World> got;
    if (auto* sidecar = worlds_.sidecar()) {
        for (int request = 0; request < 64 && got.size() < sims; ++request) {
            auto answer = sidecar->fetch("/auction_deals", seat_,
                                         static_cast<unsigned>(sims - got.size()));
            if (!answer) {
                if (!config_.fallback) return std::unexpected(std::move(answer.error()));
                got.clear();
                break;
            }
            if (answer->empty()) break;
            got.insert(got.end(), answer->begin(), answer->end());
        }
        if (got.size() > sims) got.resize(sims);
    } else if (auto* context = worlds_.playgen()) {
        // Bids and cards drawn at temperature 1, whatever worlds.temperature.
        if (auto deals = playgen::sample_auction_deals(*context, position, sims, 1.0f, rng_))
            for (const playgen::Deal& hands : *deals) got.push_back(World{hands});
    } else {
        got = uniform_worlds(checked, seat_, sims, rng_);
    }
    std::erase_if(got, [&](const World& w) { return !whole_deal_for(w, position, seat_); });
    const std::size_t injected = worlds_.uniform() ? 0 : got.size();
    if (got.size() < sims) {
        auto more = uniform_worlds(checked, seat_, static_cast<std::uint32_t>(sims - got.size()), rng_);
        got.insert(got.end(), more.begin(), more.end());
    }
    return std::pair{std::move(got), injected};
}

AgentResult<Decision> BidRolloutBidder::act(const GameState& position, const DealContext& ctx) {
    return act_at_door(*this, position, ctx, Phase::Bidding);
}

AgentResult<Decision> BidRolloutBidder::act(const CheckedPosition& checked, const DealContext& ctx) {
    if (auto refusal = phase_refusal(checked, Phase::Bidding)) return std::unexpected(std::move(*refusal));
    const GameState& position = checked.state();
    auto proposed = proposer_->act(checked, ctx);
    if (!proposed) return std::unexpected(std::move(proposed.error()));
    Decision network = std::move(*proposed);
    network.source = "bid_rollout";

    const std::uint64_t legal = engine::legal_actions(position);
    // A deal whose hands cannot be played to its end (hands dealt short)
    // has no world to play out.
    if (std::popcount(legal) <= 1 || config_.sims == 0 || engine::short_hand_seat(position) != 4)
        return network;
    const std::vector<std::uint8_t> cands =
        rollout_candidates(network.candidates, legal, config_.candidate_mode, config_.candidates);
    if (cands.size() < 2) return network;

    const platform::Instant start = platform::now();
    auto gathered = gather_worlds(checked);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    const auto& [worlds, from_source] = *gathered;
    if (worlds.empty()) return network;

    const unsigned team = seat_ & 1u;
    const std::size_t k = cands.size();
    std::vector<std::int64_t> sums(k, 0);
    std::vector<std::uint32_t> wins(k, 0);
    std::size_t n = 0;
    const auto add = [&](std::size_t c, std::int32_t margin) {
        sums[c] += margin;
        if (margin > 0) ++wins[c];
    };
    if (config_.parallel) {
        // Every world is evaluated; each worker plays with its own state,
        // built once per worker for the decision.
        std::vector<std::int32_t> margins(worlds.size() * k);
        std::vector<std::unique_ptr<RolloutState>> states(
            static_cast<std::size_t>(platform::pool_threads()));
        platform::parallel_for(worlds.size(), [&](std::size_t begin, std::size_t end) {
            const std::size_t slot = platform::worker_slot();
            std::unique_ptr<RolloutState> local;
            RolloutState* state;
            if (slot < states.size()) {
                if (!states[slot]) states[slot] = worker_state();
                state = states[slot].get();
            } else {
                local = worker_state();
                state = local.get();
            }
            for (std::size_t w = begin; w < end; ++w)
                for (std::size_t c = 0; c < k; ++c)
                    margins[w * k + c] = rollout_world(*state, worlds[w], position, ctx, cands[c], team);
        });
        n = worlds.size();
        for (std::size_t w = 0; w < n; ++w)
            for (std::size_t c = 0; c < k; ++c) add(c, margins[w * k + c]);
    } else {
        for (const World& w : worlds) {
            for (std::size_t c = 0; c < k; ++c)
                add(c, rollout_world(own_, w, position, ctx, cands[c], team));
            ++n;
            if (config_.time_ms != 0 &&
                std::chrono::duration_cast<std::chrono::milliseconds>(platform::now() - start)
                        .count() >= config_.time_ms)
                break;
        }
    }

    Decision d;
    d.source = "bid_rollout";
    const float denom = static_cast<float>(std::max<std::size_t>(n, 1));
    std::size_t best = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const float value = config_.objective == BidObjective::WinRate
                                ? static_cast<float>(wins[c])
                                : static_cast<float>(sums[c]);
        d.candidates.emplace_back(cands[c], value / denom);
        if (d.candidates[c].second > d.candidates[best].second) best = c;
    }
    d.action = cands[best];
    std::stable_sort(d.candidates.begin(), d.candidates.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    const std::size_t injected = std::min(from_source, n);
    d.worlds.injected = static_cast<std::uint32_t>(injected);
    d.worlds.uniform = static_cast<std::uint32_t>(n - injected);
    d.determinizations = static_cast<std::uint32_t>(n);
    d.elapsed_ms = platform::elapsed_ms(start);
    return d;
}

} // namespace duvrel::agent
