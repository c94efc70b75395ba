// One observer's view of a deal as a playgen token stream: the prefix
// (start, dealer offset, the observer's hand), then every auction action and
// every card as they happen, run through the model incrementally over a
// key/value cache, with what the played cards reveal about the other seats.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/game.hpp"
#include "playgen/evidence.hpp"
#include "playgen/infer.hpp"
#include "playgen/kv_cache.hpp"
#include "playgen/model.hpp"
#include "playgen/tokens.hpp"

namespace duvrel::playgen {

// The most auction actions a stream holds.
inline constexpr unsigned MAX_AUCTION_TOKENS = 24;

// The snapshot a batch of generated rows starts from.
struct GenerationStart {
    unsigned remaining = 0; // cards to generate
    RowPlayState seed;      // copied into every row
    SuitSlots slots = IDENTITY_SLOTS;
    CardMask context_hand = 0;  // the observer's hand when the stream began
    CardMask observer_hand = 0; // the observer's cards still to play
    Seat observer = 0;
};

class PlaygenContext {
  public:
    // An empty, inactive context. A version-3 model (or none) is refused with
    // a fatal error.
    explicit PlaygenContext(std::shared_ptr<const PlaygenModel> model);

    // Starts a deal seen by `observer` (0..3; fatal otherwise) at `position`.
    void begin(const engine::GameState& position, Seat observer);
    // Appends one event: `action` of `seat` at `before`, the position before
    // it; a bid in the auction, a card in the play, nothing once the deal is
    // over. Seats, cards and the contract's trump out of range are fatal.
    void observe(const engine::GameState& before, Seat seat, std::uint8_t action);
    // Runs the pending tokens through the model, while the cache has room.
    void flush_pending();
    // The bid head's logits for `seat` to speak next, leaving the context as
    // it was; none without a bid head, after an overflow, outside the
    // auction or with a full cache.
    std::optional<BidLogits> query_bid_logits(Seat seat, engine::Phase phase);
    // The snapshot a batch of generated rows starts from at `position`; none
    // when the context cannot generate there (inactive, overflowed, not in
    // the play, or without room for two positions per card still to play).
    std::optional<GenerationStart> generation_start(const engine::GameState& position) const;

    const PlaygenModel& model() const { return *model_; }
    const std::shared_ptr<const PlaygenModel>& shared_model() const { return model_; }
    const std::vector<std::pair<std::uint8_t, std::uint8_t>>& raw_auction() const {
        return raw_auction_;
    }
    const std::vector<Token>& pending() const { return pending_; }
    const std::vector<Token>& committed() const { return committed_; }
    const KvCache& cache() const { return cache_; }
    unsigned auction_count() const { return auction_count_; }
    CardMask hand() const { return hand_; }
    const std::array<std::uint8_t, 4>& voids() const { return voids_; }
    const std::array<std::uint8_t, 4>& trump_excl() const { return trump_excl_; }
    bool active() const { return active_; }
    const SuitSlots& slots() const { return slots_; }
    bool overflow() const { return overflow_; }
    Seat observer() const { return observer_; }
    Seat dealer() const { return dealer_; }

  private:
    void append_prefix();

    std::vector<std::pair<std::uint8_t, std::uint8_t>> raw_auction_; // (seat, action), version 1
    std::vector<Token> pending_;
    std::vector<Token> committed_;
    KvCache cache_;
    std::shared_ptr<const PlaygenModel> model_;
    unsigned auction_count_ = 0;
    CardMask hand_ = 0;
    std::array<std::uint8_t, 4> voids_{};
    std::array<std::uint8_t, 4> trump_excl_{};
    bool active_ = false;
    SuitSlots slots_ = IDENTITY_SLOTS;
    bool overflow_ = false;
    Seat observer_ = 0;
    Seat dealer_ = 0;
};

} // namespace duvrel::playgen
