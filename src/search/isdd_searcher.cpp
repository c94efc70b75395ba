/*
 * Collects what one seat learns during a deal and turns it into two estimates: where the unseen
 * cards lie, and how well a sampled world explains the others' choices. Each observed action feeds
 * the tracker, the logs and, with a belief network, a deal record. The belief matrix comes from
 * network or tracker, with the tracker's zeros always binding. The credibility weight rebuilds the
 * initial hands from played cards plus a world's hands, then replays both logs through the judges.
 * Both therefore rely on a deal start followed by every action in order.
 */
#include "search/isdd_searcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "belief/belief_obs.hpp"
#include "bid/bid_obs.hpp"
#include "dmc/dmc_obs.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "platform/fatal.hpp"
#include "suit_perm/suit_perm.hpp"

namespace duvrel::search {

using engine::bit;
using engine::Phase;

namespace {

constexpr std::size_t BID_OBS_ROOM = 123; // the widest bid layout
constexpr std::size_t PLAY_OBS_DIM = dmc::CANONICAL_DMC_OBS_DIM;

// The phase value 255 marks that no deal has begun; deal_started() tests for it, and
// credibility_weight then returns 1 before any replay.
GameState no_deal() {
    GameState g = GameState::from_hands(0, {});
    g.phase = static_cast<Phase>(255);
    return g;
}

// The complement of this mask is the set of cards whose holder the observer must still infer.
CardMask known_cards(const GameState& g, Seat observer) {
    return g.played | engine::table_cards(g) | g.hands[observer];
}

} // namespace

IsddSearcher::IsddSearcher() : deal_start_(no_deal()) {
    replay_record_.play_order.reserve(32);
    replay_record_.bid_history.reserve(64);
}

void IsddSearcher::set_belief_net(belief::BeliefNet net) { belief_net_.emplace(std::move(net)); }

void IsddSearcher::set_bid_judge(bid::BidNet net) {
    // The buffer holds at least the widest layout even for a narrower network, because the general
    // encoder is handed the whole buffer while the network reads only its first obs_dim() floats.
    bid_obs_.assign(std::max<std::size_t>(net.obs_dim(), BID_OBS_ROOM), 0.0f);
    bid_judge_.emplace(std::move(net));
}

void IsddSearcher::set_play_judge(dmc::DmcNet net) {
    play_obs_.assign(PLAY_OBS_DIM, 0.0f);
    play_judge_.emplace(std::move(net));
}

void IsddSearcher::init_deal(const GameState& position, Seat seat, std::uint8_t soft) {
    if (seat > 3) fatal(fmt::format("IS-DD deal start for seat {}", seat));
    tracker_ = CardBeliefs::create(position, seat);
    tracker_->soft = soft != 0;
    if (belief_net_) {
        DealContext record;
        record.play_order.reserve(32);
        record.start_deal(position);
        belief_record_ = std::move(record);
    }
    bid_log_.clear();
    play_log_.clear();
    deal_start_ = position;
    played_by_ = {};
    // Worlds fetched for the previous deal cannot match the new hands, so none may carry over.
    world_cache.clear();
}

void IsddSearcher::observe(const GameState& before, Seat seat, std::uint8_t action) {
    // The tracker gets the action before the range check below, so it also sees one that the logs
    // then leave out.
    if (tracker_) tracker_->observe(before, seat, action);
    if (before.phase == Phase::Bidding) {
        if (belief_record_) belief_record_->record(before, action);
        bid_log_.emplace_back(seat, action);
    } else if (before.phase == Phase::Playing) {
        // This must come before the mask update: a card above 31 has no bit in the mask, and a
        // seat above 3 would index past the four entries.
        if (action > 31 || seat > 3) return;
        if (belief_record_ && before.current_player < 4) belief_record_->record(before, action);
        played_by_[seat] |= bit(action);
        play_log_.emplace_back(seat, action);
    }
}

std::array<float, belief::CANNOT_HOLD_DIM> cannot_hold_block(const GameState& position,
                                                             Seat observer,
                                                             const CardBeliefs* tracker) {
    std::array<float, belief::CANNOT_HOLD_DIM> out{};
    if (!tracker) return out;
    if (observer > 3) fatal(fmt::format("cannot-hold block for observer {}", observer));
    const CardMask known = known_cards(position, observer);
    const std::array<Seat, 3> seats = {engine::next_seat(observer), engine::partner(observer),
                                       engine::prev_seat(observer)};
    // Blocks follow the order of `seats`, so for observer 1 they describe seats 2, 3 and 0; card 5
    // for the partner, seat 3, lands at 32 * 1 + 5 = 37.
    for (std::size_t j = 0; j < 3; ++j)
        for (Card c = 0; c < 32; ++c)
            if ((known >> c & 1) || tracker->weights[seats[j]][c] == 0.0f) out[32 * j + c] = 1.0f;
    return out;
}

std::optional<CardWeights> belief_matrix(IsddSearcher& s, const GameState& position, bool use_net,
                                         Seat observer) {
    if (observer > 3) fatal(fmt::format("belief matrix for observer {}", observer));
    auto& tracker = s.tracker();
    // Done before the branches, so that both the network's zeroing and the tracker-only matrix
    // take account of the belote facts.
    if (tracker) tracker->apply_belote_constraints(position);

    belief::BeliefNet* net = s.belief_net();
    if (use_net && net && s.belief_record()) {
        const DealContext& record = *s.belief_record();
        // Sized for the widest layout; the network gets a span of exactly
        // the layout it was built for and pads a narrower one with zeros.
        std::array<float, belief::BELIEF_OBS_380> obs{};
        std::span<const float> input;
        const CardBeliefs* t = tracker ? &*tracker : nullptr;
        if (net->obs_dim() == belief::BELIEF_OBS_304) {
            const auto block = cannot_hold_block(position, observer, t);
            belief::encode_belief_obs_304(obs, position, record, observer, block);
            input = std::span<const float>(obs).first(belief::BELIEF_OBS_304);
        } else if (net->obs_dim() == belief::BELIEF_OBS_380) {
            const auto block = cannot_hold_block(position, observer, t);
            belief::encode_belief_obs_380(obs, position, record, observer, block);
            input = std::span<const float>(obs).first(belief::BELIEF_OBS_380);
        } else {
            belief::encode_belief_obs_330(obs, position, record, observer);
            input = std::span<const float>(obs).first(belief::BELIEF_OBS_330);
        }
        const auto logits = net->forward(input);
        CardWeights w =
            belief::card_weights_from_logits(logits, net->num_classes(), position, observer);
        // Example: shares 0.5, 0.3 and 0.2 with the first seat ruled out become 0, 0.3 and 0.2,
        // sum 0.5, and so 0, 0.6 and 0.4. If every share is zeroed the row stays at zero, which
        // avoids a division by zero.
        if (t) {
            const CardMask unseen = ~known_cards(position, observer);
            for (const Card c : engine::cards(unseen)) {
                float sum = 0.0f;
                for (Seat seat = 0; seat < 4; ++seat) {
                    if (t->weights[seat][c] == 0.0f) w[seat][c] = 0.0f;
                    sum += w[seat][c];
                }
                if (sum > 0.0f)
                    for (Seat seat = 0; seat < 4; ++seat) w[seat][c] /= sum;
            }
        }
        return w;
    }
    if (!tracker) return std::nullopt;
    CardWeights w = tracker->weights;
    // Unlike the network branch, this normalises known cards too; a card with no weight anywhere
    // keeps its zeros.
    for (Card c = 0; c < 32; ++c) {
        const float sum = ((w[0][c] + w[1][c]) + w[2][c]) + w[3][c];
        if (sum > 0.0f)
            for (Seat seat = 0; seat < 4; ++seat) w[seat][c] /= sum;
    }
    return w;
}

float credibility_factor(unsigned k) {
    if (k == 0) return 1.0f;
    if (k <= 2) return 0.7f;
    return 0.35f;
}

float credibility_weight(IsddSearcher& s, const GameState& world, Seat observer, float cred_alpha) {
    if (!s.deal_started() || (!s.bid_judge_ && !s.play_judge_)) return 1.0f;
    if (engine::unplayable_field(s.deal_start_)) return 1.0f;

    // The initial hands: what each seat has played plus its world hand, 8
    // cards each, the four disjoint.
    std::array<CardMask, 4> initial{};
    CardMask all = 0;
    // Logged cards include those still on the table, so a seat that has played 3 must hold exactly
    // 5 in the world. An overlap between seats, or any other total, gives the neutral weight 1.
    for (Seat seat = 0; seat < 4; ++seat) {
        if (s.played_by_[seat] & world.hands[seat]) return 1.0f;
        initial[seat] = s.played_by_[seat] | world.hands[seat];
        if (engine::popcount(initial[seat]) != 8 || (all & initial[seat])) return 1.0f;
        all |= initial[seat];
    }

    GameState replay = s.deal_start_;
    replay.hands = initial;
    DealContext& record = s.replay_record_;
    record.start_deal(s.deal_start_);
    // Every early return below yields 1, not the product so far, so a replay that breaks off
    // midway discards the factors already gathered.
    float p = 1.0f;

    for (const auto& [seat, action] : s.bid_log_) {
        // A log that does not fit the world's replay judges nothing more.
        if (replay.phase != Phase::Bidding || seat != replay.current_player ||
            action >= engine::NUM_BID_ACTIONS)
            return 1.0f;
        const std::uint64_t legal = engine::legal_bid_mask(replay);
        if (!(legal >> action & 1)) return 1.0f;
        // The observer's own actions are not judged, but they are still recorded and stepped
        // below, since later actions depend on them.
        if (s.bid_judge_ && seat != observer) {
            bid::BidNet& judge = *s.bid_judge_;
            const std::size_t dim = judge.obs_dim();
            const std::span<float> buf(s.bid_obs_);
            if (dim == 110 || dim == 113 || dim == 117) {
                bid::encode_bid_obs_for_dim(buf, replay, record.bid_history, 0, 0, dim);
            } else {
                // The buffer is reused between bids and worlds; clearing it keeps old values out
                // of any floats this encoder leaves unwritten.
                std::fill(buf.begin(), buf.end(), 0.0f);
                bid::encode_bid_obs(buf, replay, record.bid_history);
            }
            const auto q = judge.forward(std::span<const float>(buf).first(dim));
            // Only strictly higher legal bids count, so ties do no harm: a bid at 0.2 against 0.5,
            // 0.3 and 0.2 gives k = 2 and the factor 0.7.
            unsigned k = 0;
            for (BidAction a = 0; a < engine::NUM_BID_ACTIONS; ++a)
                if ((legal >> a & 1) && a != action && q[a] > q[action]) ++k;
            p *= credibility_factor(k);
        }
        // The record takes the position before the action, so it must be updated before the step,
        // as in observe().
        record.record(replay, action);
        replay.step(action);
    }

    for (const auto& [seat, card] : s.play_log_) {
        // The tests run left to right: the seat is matched to the mover before it indexes the
        // hands, and the card is bounded before its bit is formed.
        if (replay.phase != Phase::Playing || seat != replay.current_player || card > 31 ||
            !(replay.hands[seat] & bit(card)))
            return 1.0f;
        if (s.play_judge_ && seat != observer) {
            const std::span<float> buf(s.play_obs_);
            const suit_perm::SuitPerm perm =
                dmc::encode_dmc_obs_canonical(buf, replay, dmc::PlayHistory::of(record));
            const auto q = s.play_judge_->forward(buf);
            // The judge's outputs are indexed by suit-permuted cards, so the legal set and the
            // played card go through the same permutation before they are compared.
            const CardMask legal = suit_perm::canonical_cards(perm, engine::legal_moves(replay));
            const Card actual = suit_perm::canonical_card(perm, card);
            unsigned k = 0;
            for (const Card c : engine::cards(legal))
                if (c != actual && q[c] > q[actual]) ++k;
            p *= credibility_factor(k);
        }
        record.record(replay, card);
        replay.step(card);
    }
    // Example: choices with k = 1 and k = 4 give 0.7 * 0.35 = 0.245, which an exponent of 0.5
    // softens to about 0.495; an exponent of 0 makes every world weigh 1.
    return std::pow(p, cred_alpha);
}

} // namespace duvrel::search
