/*
 * Creates, copies, checks and prints the position. from_hands makes the opening state of a deal,
 * and to_bytes and from_bytes move it as raw memory. read_state_bytes adds the checks: it copies
 * the bytes and returns the state only if unplayable_field finds no field out of range or at odds
 * with the others. card_in_two_places, unsearchable_hands and short_hand_seat look at the hands
 * themselves, which unplayable_field leaves alone.
 */
#include "engine/game.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace duvrel::engine {

GameState GameState::from_hands(Seat dealer, const std::array<CardMask, 4>& hands) {
    GameState g;
    // Zeroes the whole object, any padding included, as to_bytes copies raw memory.
    std::memset(&g, 0, sizeof g);
    g.hands = hands;
    // Zero is a real card number, so empty slots need the NO_CARD mark.
    g.current_trick.fill(NO_CARD);
    for (auto& t : g.history) t.fill(NO_CARD);
    g.current_player = next_seat(dealer);
    g.phase = Phase::Bidding;
    g.dealer = dealer;
    return g;
}

StateBytes to_bytes(const GameState& g) {
    StateBytes b;
    std::memcpy(b.data(), &g, sizeof g);
    return b;
}

GameState from_bytes(const StateBytes& b) {
    GameState g;
    std::memcpy(&g, b.data(), sizeof g);
    return g;
}

namespace {

// Values are in tens: 8 to 16 stand for 80 to 160, and 0 for none.
bool valid_value(std::uint8_t v) { return v == 0 || (v >= 8 && v <= 16) || v == CAPOT_VALUE; }
bool valid_slot(Card c) { return c < 32 || c == NO_CARD; }

} // namespace

// Returns the name of the first field at fault, or nullptr. Simple ranges come first, because the
// later tests use those fields as counts and seats.
const char* unplayable_field(const GameState& g) {
    const auto phase = static_cast<std::uint8_t>(g.phase);
    if (phase > 2) return "phase";
    if (g.current_player > 3) return "current_player";
    if (g.trick_leader > 3) return "trick_leader";
    if (g.dealer > 3) return "dealer";
    if (g.trick_count > 4) return "trick_count";
    if (g.contract.trump > 3) return "contract.trump";
    if (!valid_value(g.contract.value)) return "contract.value";
    if (g.contract.team > 1) return "contract.team";
    if (g.contract.coinche > 2) return "contract.coinche";
    if (!valid_value(g.bid_value)) return "bid_value";
    if (g.bid_suit > 3) return "bid_suit";
    if (g.bidder > 3) return "bidder";
    // Four passes end any auction (three after a bid): an auction that has
    // seen four has no step left that keeps the count in range.
    if (g.passes > 4 || (g.phase == Phase::Bidding && g.passes > 3)) return "passes";
    if (g.auction_coinche > 2) return "auction_coinche";
    for (int t = 0; t < 2; ++t) {
        if (g.belote[t] > 2) return "belote";
        if (g.belote_seat[t] > 3) return "belote_seat";
    }
    for (Card c : g.current_trick)
        if (!valid_slot(c)) return "current_trick";
    const int done = g.completed_tricks();
    if (g.tricks_won[0] > 8 || g.tricks_won[1] > 8 || done > 8) return "tricks_won";
    // With three tricks done, slots 0 to 2 must hold four cards each and slots 3 to 7 must be
    // empty.
    for (int t = 0; t < 8; ++t)
        for (Card c : g.history[t])
            if (t < done ? c >= 32 : c != NO_CARD) return "history";
    // An auction ends into a play that stores its first trick at history
    // slot `done`: after eight completed tricks there is none.
    if (g.phase == Phase::Bidding && done >= 8) return "tricks_won";
    if (g.phase == Phase::Playing) {
        // The next card completes or extends the trick on the table: the seats
        // from the leader on hold cards, the rest (the player to act included)
        // are empty, and a history slot is free for the trick.
        if (done >= 8) return "tricks_won";
        if (g.trick_count > 3) return "trick_count";
        // Leader 2 with two cards down: seats 2 and 3 must hold cards, 0 and 1 must not, and seat
        // 0 is to act.
        for (int i = 0; i < 4; ++i) {
            const Card c = g.current_trick[(g.trick_leader + i) & 3];
            if (i < g.trick_count ? c == NO_CARD : c != NO_CARD) return "current_trick";
        }
        if (g.current_player != ((g.trick_leader + g.trick_count) & 3)) return "current_player";
    }
    return nullptr;
}

std::expected<GameState, std::string> read_state_bytes(std::span<const std::uint8_t> bytes) {
    GameState g;
    // The length is settled before the copy, which reads exactly sizeof g bytes.
    if (bytes.size() != sizeof g) return std::unexpected(std::string("Invalid state bytes length"));
    std::memcpy(&g, bytes.data(), sizeof g);
    if (const char* field = unplayable_field(g))
        return std::unexpected(fmt::format("Invalid state bytes: bad {}", field));
    return g;
}

const char* card_in_two_places(const GameState& g) {
    CardMask held = 0;
    for (const CardMask h : g.hands) {
        if (held & h) return "a card is in two hands";
        held |= h;
    }
    CardMask table = 0;
    for (const Card c : g.current_trick)
        if (c < 32) table |= bit(c);
    if (held & table) return "a card is both in a hand and on the table";
    // The played mask and the history are joined, so a card recorded in just one of them still
    // counts.
    CardMask played = g.played;
    const int done = std::min(g.completed_tricks(), 8);
    for (int t = 0; t < done; ++t)
        for (const Card c : g.history[t])
            if (c < 32) played |= bit(c);
    if (held & played) return "a card is both in a hand and played";
    return nullptr;
}

const char* unsearchable_hands(const GameState& g) {
    if (const char* fault = card_in_two_places(g)) return fault;
    for (const CardMask h : g.hands)
        if (popcount(h) > 8) return "a hand holds more than 8 cards";
    return nullptr;
}

Seat short_hand_seat(const GameState& g) {
    // 4 is no seat: nobody is short.
    if (g.phase == Phase::Done) return 4;
    const int done = g.completed_tricks();
    // From eight tricks on, the loop's required count is zero or less, so the seat to act is named
    // instead.
    if (done >= 8) return g.current_player;
    // With three tricks done, a seat that has already played to the table needs 8 - 3 - 1 = 4
    // cards and the others 5.
    for (Seat s = 0; s < 4; ++s) {
        const bool on_table = g.phase == Phase::Playing && g.current_trick[s] != NO_CARD;
        if (popcount(g.hands[s]) < 8 - done - (on_table ? 1 : 0)) return s;
    }
    return 4;
}

// Takes the raw byte, so an out-of-range phase can still be printed.
const char* phase_name(std::uint8_t phase) {
    switch (phase) {
    case 0: return "Bidding";
    case 1: return "Playing";
    case 2: return "Done";
    default: return "Unknown";
    }
}

// Unlike the CFN letters, the ten is "10" and suits are upper case.
std::string display_cards(CardMask m) {
    static constexpr const char* RANK_NAMES[8] = {"7", "8", "9", "J", "Q", "K", "10", "A"};
    static constexpr char SUIT_LETTERS[4] = {'S', 'H', 'D', 'C'};
    std::string out;
    for (Card c : cards(m)) {
        if (!out.empty()) out += ' ';
        out += RANK_NAMES[rank_of(c)];
        out += SUIT_LETTERS[suit_of(c)];
    }
    return out;
}

std::string display_state(const GameState& g) {
    const auto phase = static_cast<std::uint8_t>(g.phase);
    std::string out = fmt::format("GameState {{ phase={}, player={}, dealer={}, ", phase_name(phase),
                                  g.current_player, g.dealer);
    // The contract is filled in when the auction ends, so it is left out before.
    if (g.phase != Phase::Bidding)
        out += fmt::format("contract={{trump={}, val={}, team={}, coinche={}}}, ", g.contract.trump,
                           g.contract.value * 10, g.contract.team, g.contract.coinche);
    for (int i = 0; i < 4; ++i) out += fmt::format("P{}: [{}] ", i, display_cards(g.hands[i]));
    out += fmt::format("pts=[{},{}] tricks=[{},{}] }}", g.points[0], g.points[1], g.tricks_won[0],
                       g.tricks_won[1]);
    return out;
}

} // namespace duvrel::engine
