/*
 * Fills the belief network's input vectors from a game state and its play history, as seen by one
 * observer. The encoders check their arguments, clear their range and then write the entries that
 * apply, so a 0 often means absent. The 304 and 330 layouts share the play-order and contract
 * writers, while the 380 layout runs the 304 encoder and then replays the finished tricks for its
 * extra entries. Past plays come from PlayHistory but the table, hands and contract come from
 * GameState, so both must describe the same moment of the same deal.
 */
#include "belief/belief_obs.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "bid/obs_parts.hpp"
#include "engine/trick.hpp"
#include "platform/fatal.hpp"

namespace duvrel::belief {

using engine::Card;
using engine::CardMask;
using engine::Phase;
using engine::Suit;

namespace {

using bid::obs_parts::seats_from;
using bid::obs_parts::write_cards;

void check_buffer(std::span<float> buffer, std::size_t needed) {
    bid::obs_parts::check_buffer(buffer, needed, "belief");
}

void check_observer(Seat observer) {
    if (observer > 3) fatal(fmt::format("belief observation for observer {}", observer));
}

// The leader is used directly as an index into current_trick further down, so it must be bounded
// first.
void check_leader(const GameState& g) {
    if (g.trick_leader > 3)
        fatal(fmt::format("belief observation of a state with trick_leader {}", g.trick_leader));
}

// Tested before a card byte is used as an index, since a larger one would write outside its
// 32-entry block.
bool is_card(Card c) { return c < 32; }

// Trick number and place in the trick of every card of the play order, then
// of the cards on the table (places counted from the trick's leader).
void write_play_order(float* number, float* place, const GameState& g,
                      std::span<const Card> order) {
    bid::obs_parts::write_play_order(number, place, order);
    // With 12 cards in the play order, three tricks are complete and the table's trick is number
    // 4, written as 4 / 8 = 0.5.
    const float table_number = static_cast<float>((order.size() >> 2) + 1) * 0.125f;
    for (int k = 0; k < 4; ++k) {
        // current_trick is indexed by seat, so the walk starts at the leader: with leader 2, seats
        // 2, 3, 0 and 1 get places 0.25, 0.5, 0.75 and 1.
        const Card c = g.current_trick[(g.trick_leader + k) & 3];
        if (!is_card(c)) continue;
        number[c] = table_number;
        place[c] = static_cast<float>(k + 1) * 0.25f;
    }
}

// Trump one-hot, value, our contract, their contract, coinche: written only
// once the auction is over.
void write_contract(float* out, const GameState& g, Seat me) {
    // Returning early leaves all eight entries at the zeros the caller wrote.
    if (g.phase == Phase::Bidding) return;
    if (g.contract.trump < 4) out[g.contract.trump] = 1.0f;
    // A stored value of 16 becomes 160 / 250 = 0.64.
    out[4] = static_cast<float>(g.contract.value) * 10.0f / 250.0f;
    // Teams follow seat parity. The two comparisons below are separate, so a team that is neither
    // 0 nor 1 leaves both flags at 0.
    const int mine = me & 1;
    out[5] = g.contract.team == mine ? 1.0f : 0.0f;
    out[6] = g.contract.team == (mine ^ 1) ? 1.0f : 0.0f;
    out[7] = static_cast<float>(g.contract.coinche) * 0.5f;
}

} // namespace

void encode_bid_history(std::span<float> buffer, std::size_t base, BidHistory bid_history,
                        Seat observer, Seat dealer) {
    check_observer(observer);
    // base is compared first because the unsigned subtraction would wrap if base were past the
    // end.
    if (base > buffer.size() || buffer.size() - base < bid::AUCTION_BLOCK_DIM)
        fatal(fmt::format("auction block at {} in a buffer of {} floats", base, buffer.size()));
    float* out = buffer.data() + base;
    std::memset(out, 0, bid::AUCTION_BLOCK_DIM * sizeof(float));
    bid::encode_auction_block(out, bid_history, observer, dealer);
}

void encode_belief_obs_108(std::span<float> buffer, const GameState& g, BidHistory bid_history,
                           Seat observer) {
    check_buffer(buffer, BELIEF_OBS_108);
    check_observer(observer);
    float* out = buffer.data();
    std::memset(out, 0, BELIEF_OBS_108 * sizeof(float));
    write_cards(out + bid::bid_idx::HAND, g.hands[observer]);
    encode_bid_history(buffer, bid::bid_idx::AUCTION, bid_history, observer, g.dealer);
    // The mask wraps negative differences: observer 1 with dealer 3 gives -2 & 3 = 2.
    out[bid::bid_idx::SEAT + ((observer - g.dealer) & 3)] = 1.0f;
}

void encode_belief_obs_304(std::span<float> buffer, const GameState& g, const PlayHistory& ctx,
                           Seat observer, std::span<const float> cannot_hold) {
    check_buffer(buffer, BELIEF_OBS_304);
    check_observer(observer);
    check_leader(g);
    if (cannot_hold.size() < CANNOT_HOLD_DIM)
        fatal(fmt::format("cannot-hold block of {} floats, {} needed", cannot_hold.size(),
                          CANNOT_HOLD_DIM));
    float* out = buffer.data();
    std::memset(out, 0, BELIEF_OBS_304 * sizeof(float));
    const auto seats = seats_from(observer);

    write_cards(out + obs304::HAND, g.hands[observer]);
    for (int j = 0; j < 4; ++j) {
        const Seat s = seats[j];
        const float code = static_cast<float>(j + 1) * 0.25f;
        write_cards(out + obs304::PLAYED_BY, ctx.played_by[s], code);
        // A card on the table gets the same seat code as that seat's earlier plays, so this block
        // does not tell the two apart.
        if (is_card(g.current_trick[s])) out[obs304::PLAYED_BY + g.current_trick[s]] = code;
    }
    write_play_order(out + obs304::TRICK_NUMBER, out + obs304::TRICK_PLACE, g, ctx.play_order);
    encode_bid_history(buffer, obs304::AUCTION, ctx.bid_history, observer, ctx.dealer);
    // The eight contract entries are consecutive from TRUMP, 200 to 207 here, which is what
    // write_contract's fixed offsets rely on.
    write_contract(out + obs304::TRUMP, g, observer);
    std::copy_n(cannot_hold.begin(), CANNOT_HOLD_DIM, out + obs304::CANNOT_HOLD);
}

void encode_belief_obs_330(std::span<float> buffer, const GameState& g, const PlayHistory& ctx,
                           Seat observer) {
    check_buffer(buffer, BELIEF_OBS_330);
    check_observer(observer);
    check_leader(g);
    float* out = buffer.data();
    std::memset(out, 0, BELIEF_OBS_330 * sizeof(float));
    const auto seats = seats_from(observer);

    write_cards(out + obs330::HAND, g.hands[observer]);
    for (int j = 0; j < 4; ++j) {
        const Seat s = seats[j];
        // Each seat has its own 32 flags here instead of a shared block of codes: card 5 played by
        // the left seat is entry 32 + 32 + 5 = 69.
        float* row = out + obs330::PLAYED + 32 * j;
        write_cards(row, ctx.played_by[s]);
        if (is_card(g.current_trick[s])) row[g.current_trick[s]] = 1.0f;
    }
    write_play_order(out + obs330::TRICK_NUMBER, out + obs330::TRICK_PLACE, g, ctx.play_order);
    encode_bid_history(buffer, obs330::AUCTION, ctx.bid_history, observer, ctx.dealer);
    write_contract(out + obs330::TRUMP, g, observer);
    bid::obs_parts::write_voids(out + obs330::VOIDS, g, seats);
    // write_score gets only the POINTS address, so the trick entries must directly follow the two
    // point entries.
    static_assert(obs330::TRICKS == obs330::POINTS + 2);
    bid::obs_parts::write_score(out + obs330::POINTS, g, observer);
    out[obs330::SEAT + ((observer - g.dealer) & 3)] = 1.0f;
    const Card lead = g.current_trick[g.trick_leader];
    // Before a card has been led, the four suit entries stay 0.
    if (g.trick_count > 0 && is_card(lead)) out[obs330::LED_SUIT + engine::suit_of(lead)] = 1.0f;
    // This counts finished tricks, one less than the number given to the table's cards: 12 cards
    // played give 0.375 here.
    out[obs330::TRICK_INDEX] = static_cast<float>(ctx.play_order.size() >> 2) * 0.125f;
    out[obs330::TRICK_COUNT] = static_cast<float>(g.trick_count) * 0.25f;
}

TrickLeaders completed_trick_leaders(const GameState& g) {
    const int done = g.completed_tricks();
    // Checked before the loop because seats has room for eight leaders.
    if (done > 8) fatal(fmt::format("state with {} completed tricks", done));
    TrickLeaders r;
    r.count = done;
    // Each winner depends on who led, so the tricks must be replayed from the first. With dealer
    // 3, seat 0 leads; if seat 2 wins that trick, seats[1] is 2.
    Seat leader = engine::next_seat(g.dealer & 3);
    for (int t = 0; t < done; ++t) {
        r.seats[t] = leader;
        leader = engine::trick_winner(g.history[t], leader, g.contract.trump);
    }
    return r;
}

void encode_belief_obs_380_extra(std::span<float> buffer, const GameState& g, Seat observer) {
    check_buffer(buffer, BELIEF_OBS_380);
    check_observer(observer);
    check_leader(g);
    float* out = buffer.data();
    // Only the extra range is cleared, so the 304 entries already in the buffer survive.
    std::memset(out + BELIEF_OBS_304, 0, BELIEF_380_EXTRA_DIM * sizeof(float));
    // Suits 0 to 3 give 0.2 to 0.8, which keeps 0 for cards not yet played.
    auto led_code = [](Suit s) { return static_cast<float>(s + 1) / 5.0f; };

    // Failures to follow, by seat and led suit.
    std::array<std::array<std::uint8_t, 4>, 4> missed{};
    const TrickLeaders leaders = completed_trick_leaders(g);
    for (int t = 0; t < leaders.count; ++t) {
        const auto& trick = g.history[t];
        const Seat leader = leaders.seats[t];
        const Seat winner = engine::trick_winner(trick, leader, g.contract.trump);
        // In trick t = 2, winner 1 seen by observer 3 sets entry 336 + 8 + 2 = 346. This is
        // written even when the leader's byte is no card.
        out[obs380::WINNER + 4 * t + ((winner - observer) & 3)] = 1.0f;
        if (!is_card(trick[leader])) continue; // no led suit
        const Suit led = engine::suit_of(trick[leader]);
        for (Seat s = 0; s < 4; ++s) {
            const Card c = trick[s];
            if (!is_card(c)) continue;
            out[obs380::LED_SUIT + c] = led_code(led);
            // Any card of another suit counts as a failure to follow, trumps included.
            if (s != leader && engine::suit_of(c) != led && missed[s][led] < 255) ++missed[s][led];
        }
    }
    // The unfinished trick adds led suits only; it has no winner entry and does not count in
    // missed.
    const Card lead = g.current_trick[g.trick_leader];
    if (is_card(lead))
        for (const Card c : g.current_trick)
            if (is_card(c)) out[obs380::LED_SUIT + c] = led_code(engine::suit_of(lead));

    const auto seats = seats_from(observer);
    // Starting at 1 skips the observer. Three failures by partner in suit 2 put 0.375 in entry 368
    // + 4 + 2 = 374, and eight tricks at most keep the value within 1.
    for (int j = 1; j < 4; ++j)
        for (int s = 0; s < 4; ++s)
            out[obs380::NOT_FOLLOWED + 4 * (j - 1) + s] =
                static_cast<float>(missed[seats[j]][s]) * 0.125f;
}

void encode_belief_obs_380(std::span<float> buffer, const GameState& g, const PlayHistory& ctx,
                           Seat observer, std::span<const float> cannot_hold) {
    // The full width is checked up front because the 304 encoder requires only 304 floats.
    check_buffer(buffer, BELIEF_OBS_380);
    encode_belief_obs_304(buffer, g, ctx, observer, cannot_hold);
    encode_belief_obs_380_extra(buffer, g, observer);
}

} // namespace duvrel::belief
