/*
 * Writes a play position as floats, seen from the seat to act, in a plain and a canonical layout.
 * Both encoders check the buffer and seat, clear the layout, then fill its blocks through shared
 * writers at different offsets. The canonical one first derives a suit permutation and passes
 * every suit-dependent block through it, then returns it so that the caller can map cards both
 * ways.
 */
#include "dmc/dmc_obs.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "bid/obs_parts.hpp"
#include "platform/fatal.hpp"

namespace duvrel::dmc {

namespace {

using bid::obs_parts::seats_from;
using bid::obs_parts::write_cards;
using bid::obs_parts::write_play_order;
using bid::obs_parts::write_score;

void check_buffer(std::span<float> buffer, std::size_t needed) {
    bid::obs_parts::check_buffer(buffer, needed, "play");
}

Seat observer(const GameState& g) { return bid::obs_parts::current_observer(g, "play"); }


// Contract value, our contract, coinche (then write_score: points and tricks):
// the same in both layouts apart from where they sit.
void write_contract(float* out, const GameState& g, Seat me) {
    // The value code counts tens: 8 becomes 80 / 250 = 0.32. The three floats sit side by side in
    // both layouts, so one pointer serves.
    out[0] = static_cast<float>(g.contract.value) * 10.0f / 250.0f;
    out[1] = g.contract.team == (me & 1) ? 1.0f : 0.0f;
    out[2] = static_cast<float>(g.contract.coinche) * 0.5f;
}

} // namespace

void encode_dmc_obs(std::span<float> buffer, const GameState& g, const PlayHistory& h) {
    check_buffer(buffer, DMC_OBS_DIM);
    const Seat me = observer(g);
    float* out = buffer.data();
    // The writers below mostly set just the nonzero entries, so without clearing, a reused buffer
    // would keep marks from an earlier position.
    std::memset(out, 0, DMC_OBS_DIM * sizeof(float));
    const auto seats = seats_from(me);

    write_cards(out + obs_idx::HAND, g.hands[me]);
    for (int j = 0; j < 4; ++j) {
        const Card c = g.current_trick[seats[j]];
        // An entry of 32 or more means that the seat has no card on the table. Card 5 from the
        // left seat goes to 32 + 32 + 5 = 69.
        if (c < 32) out[obs_idx::TABLE + 32 * j + c] = 1.0f;
    }
    // Cards on the table are taken out of the played sets, so a card appears in one of the two
    // blocks and not in both.
    const CardMask table = engine::table_cards(g);
    for (int j = 1; j < 4; ++j)
        write_cards(out + obs_idx::PLAYED + 32 * (j - 1), h.played_by[seats[j]] & ~table);

    if (g.contract.trump < 4) out[obs_idx::TRUMP + g.contract.trump] = 1.0f;
    write_contract(out + obs_idx::VALUE, g, me);
    bid::obs_parts::write_voids(out + obs_idx::VOIDS, g, seats);
    write_score(out + obs_idx::POINTS, g, me);
    bid::encode_auction_block(out + obs_idx::AUCTION, h.bid_history, me, h.dealer);
    write_play_order(out + obs_idx::TRICK_NUMBER, out + obs_idx::TRICK_PLACE, h.play_order);
}

std::vector<float> encode_observation(const GameState& g, const std::array<CardMask, 4>& played_by,
                                      std::span<const Card> play_order, BidHistory bid_history,
                                      Seat dealer) {
    std::vector<float> out(DMC_OBS_DIM);
    encode_dmc_obs(out, g, PlayHistory{played_by, play_order, bid_history, dealer});
    return out;
}

SuitPerm canonical_suit_order(Suit trump, CardMask holding) {
    if (trump > 3) fatal(fmt::format("canonical suit order with trump {}", trump));
    std::array<Suit, 4> order{};
    std::array<int, 4> key{};
    order[0] = trump;
    int n = 1;
    for (Suit s = 0; s < 4; ++s) {
        if (s == trump) continue;
        const std::uint8_t b = engine::suit_byte(holding, s);
        // The byte stays below 256, so the card count decides first: two cards with byte 3 give
        // 515 and beat one card with byte 128, at 384.
        key[s] = std::popcount(b) * 256 + b;
        // Stable insertion: after every suit with a key at least as large.
        int j = n++;
        // Stopping at j = 1 keeps trump in slot 0, which is why the canonical layout needs no
        // trump one-hot.
        for (; j > 1 && key[order[j - 1]] < key[s]; --j) order[j] = order[j - 1];
        order[j] = s;
    }
    return SuitPerm::from_order(order);
}

SuitPerm encode_dmc_obs_canonical(std::span<float> buffer, const GameState& g,
                                  const PlayHistory& h) {
    check_buffer(buffer, CANONICAL_DMC_OBS_DIM);
    const Seat me = observer(g);
    // Adding the cards already played restores the dealt hand, so the suit order stays the same
    // through the deal instead of shifting as cards leave.
    const SuitPerm perm = canonical_suit_order(g.contract.trump, g.hands[me] | h.played_by[me]);
    float* out = buffer.data();
    std::memset(out, 0, CANONICAL_DMC_OBS_DIM * sizeof(float));
    const auto seats = seats_from(me);
    auto canon = [perm](Card c) { return suit_perm::canonical_card(perm, c); };

    write_cards(out + canon_idx::HAND, suit_perm::canonical_cards(perm, g.hands[me]));
    for (int j = 0; j < 4; ++j) {
        const Card c = g.current_trick[seats[j]];
        if (c < 32) out[canon_idx::TABLE + 32 * j + canon(c)] = 1.0f;
    }
    const CardMask table = engine::table_cards(g);
    for (int j = 1; j < 4; ++j)
        write_cards(out + canon_idx::PLAYED + 32 * (j - 1),
                    suit_perm::canonical_cards(perm, h.played_by[seats[j]] & ~table));

    write_contract(out + canon_idx::VALUE, g, me);
    for (int j = 1; j < 4; ++j) {
        // Void bits are in real suit order, so slot k looks up its real suit: with trump 2, slot 0
        // reads bit 2.
        const std::uint8_t v = g.voids[seats[j]];
        for (unsigned k = 0; k < 4; ++k)
            if (v >> perm.suit(k) & 1) out[canon_idx::VOIDS + 4 * (j - 1) + k] = 1.0f;
    }
    write_score(out + canon_idx::POINTS, g, me);
    bid::encode_auction_block(out + canon_idx::AUCTION, h.bid_history, me, h.dealer, perm.slots());
    write_play_order(out + canon_idx::TRICK_NUMBER, out + canon_idx::TRICK_PLACE, h.play_order,
                     canon);
    return perm;
}

} // namespace duvrel::dmc
