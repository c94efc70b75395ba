/*
 * Reduces a position to per-seat sizes and card masks once, so that testing each world costs only
 * a few bit operations per hand.
 */
#include "dd/world_filter.hpp"

#include "engine/play.hpp"

namespace duvrel::search {

using namespace engine;

WorldFilter::WorldFilter(const GameState& position, Seat observer) {
    // Leaves valid_ false, so keeps refuses every world and the arrays are not indexed past seat
    // 3.
    if (observer > 3) return;
    valid_ = true;
    observer_ = observer;
    observer_hand_ = position.hands[observer];
    unseen_ = ~(position.played | table_cards(position));
    const BeloteInference inference = belote_inference(position);
    for (Seat s = 0; s < 4; ++s) {
        sizes_[s] = static_cast<std::uint8_t>(popcount(position.hands[s]));
        CardMask barred = inference.cannot_hold[s];
        for (Suit suit = 0; suit < 4; ++suit)
            if (position.voids[s] & (1u << suit)) barred |= suit_mask(suit);
        barred_[s] = barred;
        must_[s] = inference.must_hold[s];
    }
}

bool WorldFilter::keeps(const World& w) const {
    if (!valid_ || w.hands[observer_] != observer_hand_) return false;
    CardMask all = 0;
    for (Seat s = 0; s < 4; ++s) {
        const CardMask h = w.hands[s];
        // The overlap test needs the hands of earlier seats in all, since a union alone hides a
        // card held twice.
        if (popcount(h) != sizes_[s] || (h & all) || (h & barred_[s]) ||
            (h & must_[s]) != must_[s])
            return false;
        all |= h;
    }
    // Equality rejects both a missing unseen card and an extra one.
    return all == unseen_;
}

bool usable_world(const World& w, const GameState& position, Seat observer) {
    return WorldFilter(position, observer).keeps(w);
}

} // namespace duvrel::search
