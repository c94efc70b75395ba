/*
 * Turns the events of one deal into tokens as one seat sees them and keeps a model cache in step
 * with them. A deal begins with a reset; events then queue tokens without touching the model, and
 * a flush runs the queue through the cache and moves it to the committed list. One query asks the
 * bid head about the next speaker and then undoes its extra token, the other packs the play so far
 * into a starting point for generation. Once an auction is too long for the stream, both refuse
 * until the next deal begins.
 */
#include "playgen/context.hpp"

#include <fmt/format.h>

#include "engine/play.hpp"
#include "platform/fatal.hpp"

namespace duvrel::playgen {

using engine::GameState;
using engine::Phase;

namespace {

constexpr const char* V3_REFUSAL =
    "playgen v3 (DUVRPG03) ne peut pas encore servir de source de mondes : le score de partie "
    "n'est pas transporté jusqu'à l'inférence. Un v3 s'entraîne et s'évalue (train_playgen --v3, "
    "bench_playgen_ppl), il ne s'échantillonne pas.";

const PlaygenModel& usable(const std::shared_ptr<const PlaygenModel>& model) {
    if (!model) fatal("playgen context without a model");
    if (model->is_v3) fatal(V3_REFUSAL);
    return *model;
}

void check_seat(Seat s, const char* what) {
    if (s > 3) fatal(fmt::format("playgen context: {} {} out of range", what, s));
}

// A position whose bytes would make the rules index out of range.
void check_position(const GameState& g) {
    if (const char* field = engine::unplayable_field(g))
        fatal(fmt::format("playgen context: position field {} out of range", field));
}

} // namespace

// cache_ is declared before model_ and so is initialised first: usable must see the pointer before
// it is moved from, and it refuses a bad model before a cache is built from it.
PlaygenContext::PlaygenContext(std::shared_ptr<const PlaygenModel> model)
    : cache_(usable(model)), model_(std::move(model)) {}

void PlaygenContext::append_prefix() {
    pending_.push_back(start_token());
    pending_.push_back(dealer_token(observer_, dealer_));
    // Cards go out in slot order, not suit order. If slots_ were {1, 0, 2, 3}, the cards of suit 1
    // would come first, then those of suit 0.
    for (std::uint8_t slot = 0; slot < 4; ++slot)
        for (Suit s = 0; s < 4; ++s) {
            if (slots_[s] != slot) continue;
            for (Card c : engine::cards(hand_ & engine::suit_mask(s)))
                pending_.push_back(card_token(c, slots_, 0, TokenPhase::Prefix));
        }
}

void PlaygenContext::begin(const GameState& position, Seat observer) {
    check_seat(observer, "observer");
    check_seat(position.dealer, "dealer");
    observer_ = observer;
    dealer_ = position.dealer;
    hand_ = position.hands[observer];
    raw_auction_.clear();
    pending_.clear();
    committed_.clear();
    cache_.clear();
    voids_ = {};
    trump_excl_ = {};
    auction_count_ = 0;
    overflow_ = false;
    active_ = false;
    slots_ = IDENTITY_SLOTS;
    // Without a bid head the stream starts at the first card, once the trump
    // fixes the suit slots.
    if (!model_->has_bid_head) return;
    active_ = true;
    append_prefix();
}

void PlaygenContext::observe(const GameState& before, Seat seat, std::uint8_t action) {
    check_seat(seat, "seat");
    const std::uint8_t rel = relative_seat(seat, observer_);
    if (before.phase == Phase::Bidding) {
        if (!model_->has_bid_head) {
            raw_auction_.emplace_back(seat, action);
        } else if (auction_count_ < MAX_AUCTION_TOKENS) {
            ++auction_count_;
            pending_.push_back(to_act_token(rel, TokenPhase::Auction));
            pending_.push_back(bid_token(action, slots_, rel));
        } else {
            // The 25th bid lands here and is not stored, so the stream no longer matches the
            // auction; only begin clears the flag.
            overflow_ = true;
        }
        return;
    }
    if (before.phase != Phase::Playing) return;
    if (action > 31) fatal(fmt::format("playgen context: card {} out of range", action));
    check_position(before);
    const Suit trump = before.contract.trump;
    if (!active_) {
        // Without a bid head the bids wait in raw_auction_ until now, because their tokens depend
        // on suit slots that the trump decides.
        slots_ = model_->has_bid_head ? IDENTITY_SLOTS : trump_first_slots(trump);
        active_ = true;
        append_prefix();
        const std::size_t n = raw_auction_.size();
        // Only the latest 24 bids are replayed: with 26 held, from is 2 and the first two are left
        // out. They carry no turn markers.
        const std::size_t from = n > MAX_AUCTION_TOKENS ? n - MAX_AUCTION_TOKENS : 0;
        for (std::size_t i = from; i < n; ++i) {
            const auto [s, a] = raw_auction_[i];
            pending_.push_back(bid_token(a, slots_, relative_seat(s, observer_)));
        }
    }
    pending_.push_back(to_act_token(rel, TokenPhase::Play));
    pending_.push_back(card_token(action, slots_, rel, TokenPhase::Play));
    // Judged against the table before the card is added. The bits only accumulate, since a hand
    // gains no cards during the play.
    const Evidence e = trick_evidence(before.current_trick, before.trick_leader, before.trick_count,
                                      trump, seat, action);
    voids_[seat] |= e.voids;
    trump_excl_[seat] |= e.trump_excl;
}

void PlaygenContext::flush_pending() {
    const std::size_t room = model_->max_positions;
    // The whole queue is committed even when the cache fills up midway, so committed_ may be
    // longer than the cache and generation_start still counts the true length.
    committed_.insert(committed_.end(), pending_.begin(), pending_.end());
    for (Token t : pending_) {
        if (cache_.length() >= room) break;
        forward_token(*model_, cache_, t, cache_.length());
    }
    pending_.clear();
}

std::optional<BidLogits> PlaygenContext::query_bid_logits(Seat seat, Phase phase) {
    check_seat(seat, "seat");
    if (!model_->has_bid_head || overflow_ || phase != Phase::Bidding) return std::nullopt;
    flush_pending();
    const std::size_t len = cache_.length();
    if (len >= model_->max_positions) return std::nullopt;
    const auto hidden = forward_token(
        *model_, cache_, to_act_token(relative_seat(seat, observer_), TokenPhase::Auction), len);
    // hidden views the cache's workspace, so the logits are taken before anything else runs on
    // this cache.
    const BidLogits logits = bid_logits(*model_, hidden, cache_.norm_scratch());
    // The look-ahead leaves no trace: its key and value are cut off again.
    cache_.truncate(len);
    return logits;
}

std::optional<GenerationStart> PlaygenContext::generation_start(const GameState& position) const {
    if (!active_ || overflow_) return std::nullopt;
    // During the auction there is no contract nor trick leader to play from,
    // and a finished deal has nothing left to generate.
    if (position.phase != Phase::Playing) return std::nullopt;
    check_position(position);
    const CardMask played = position.played | engine::table_cards(position);
    const unsigned p = static_cast<unsigned>(engine::popcount(played));
    // Every card still to play needs two positions: its marker and itself.
    const std::size_t need = committed_.size() + pending_.size() + 2 * std::size_t{32 - p};
    // Filling the stream exactly is allowed. With 12 cards played, 20 remain and take 40
    // positions, so a model of 100 positions accepts a stream of up to 60 tokens.
    if (need > model_->max_positions) return std::nullopt;

    GenerationStart g;
    g.remaining = 32 - p;
    RowPlayState& r = g.seed;
    r.cannot_hold = engine::belote_inference(position).cannot_hold;
    r.contract = {position.contract.trump, position.contract.value, position.contract.team,
                  position.contract.coinche};
    r.trick = position.current_trick;
    r.played = played;
    for (Seat s = 0; s < 4; ++s) {
        r.left[s] = static_cast<std::uint8_t>(engine::popcount(position.hands[s]));
        r.voids[s] = static_cast<std::uint8_t>(voids_[s] | position.voids[s]);
    }
    r.trump_excl = trump_excl_;
    r.leader = position.trick_leader;
    r.count = position.trick_count;
    r.to_act = position.current_player;
    r.played_count = static_cast<std::uint8_t>(p);
    g.slots = slots_;
    g.context_hand = hand_;
    g.observer_hand = position.hands[observer_];
    g.observer = observer_;
    return g;
}

} // namespace duvrel::playgen
