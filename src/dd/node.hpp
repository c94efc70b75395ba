// Internal to the double-dummy solver: the search node, its legal cards,
// playing a card on it, its table key and the reduction of equivalent low
// cards. Everything here is inline: the search calls it at every node.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "dd/transposition_table.hpp"
#include "engine/game.hpp"
#include "engine/play.hpp"
#include "engine/trick.hpp"

namespace duvrel::search::detail {

// Internal linkage, as if written in the solver's source: the tables are
// then read directly, not through the global offset table of
// position-independent code.
namespace {

using engine::bit;
using engine::Card;
using engine::card_points;
using engine::CardMask;
using engine::GameState;
using engine::lowest_card;
using engine::Phase;
using engine::rank_of;
using engine::Seat;
using engine::Suit;
using engine::suit_mask;
using engine::suit_of;
using engine::TRUMP_STRENGTH;

inline constexpr Suit NO_SUIT = 255;

// The fields of GameState the search reads, plus the state of the trick on
// the table kept up to date card by card (led suit, winning seat and the
// winning card's power, points on the table), so neither the legal cards
// nor the end of a trick rescans it. Playing a card gives the same hands,
// trick, leader, points and tricks as engine::play_card; count 4 marks the
// end of the deal (the engine leaves 4 there too).
struct Node {
    std::array<CardMask, 4> hands;
    CardMask played; // every card played, the trick's included
    CardMask gone;   // the cards of the completed tricks
    std::uint32_t trick; // current_trick as little-endian bytes by seat, 0xFF = not played
    std::uint8_t leader, count, mover, trump;
    std::array<std::uint8_t, 2> points, tricks;
    std::uint8_t led;       // the led suit while a trick is in progress, 4 before the lead
    std::uint8_t win_seat;  // the seat winning the trick in progress
    std::uint8_t win_power; // power of its card (below), 0 before the lead
    std::uint8_t trick_pts; // points of the cards on the table
};
static_assert(sizeof(Node) == 40);

// Power of a card in a trick: 16 + trump strength for a trump, 8 + rank for
// a card of the led suit, 0 for a discard. The highest power wins the trick,
// which is engine::beats card by card.
constexpr std::uint8_t power_of(Card c, Suit trump, Suit led) {
    if (suit_of(c) == trump) return static_cast<std::uint8_t>(16 + TRUMP_STRENGTH[rank_of(c)]);
    return suit_of(c) == led ? static_cast<std::uint8_t>(8 + rank_of(c)) : 0;
}
inline constexpr auto POWER = [] {
    std::array<std::array<std::array<std::uint8_t, 32>, 4>, 4> t{};
    for (int trump = 0; trump < 4; ++trump)
        for (int led = 0; led < 4; ++led)
            for (int c = 0; c < 32; ++c)
                t[trump][led][c] = power_of(static_cast<Card>(c), static_cast<Suit>(trump),
                                            static_cast<Suit>(led));
    return t;
}();
constexpr bool power_matches_beats() {
    for (int trump = 0; trump < 4; ++trump)
        for (int led = 0; led < 4; ++led)
            for (int c = 0; c < 32; ++c)
                for (int b = 0; b < 32; ++b) {
                    // The card to beat is always of the led suit or a trump.
                    const Suit sb = suit_of(static_cast<Card>(b));
                    if (b == c || (sb != led && sb != trump)) continue;
                    const bool by_power = POWER[trump][led][c] > POWER[trump][led][b];
                    if (by_power != engine::beats(static_cast<Card>(c), static_cast<Card>(b),
                                                  static_cast<Suit>(led), static_cast<Suit>(trump)))
                        return false;
                }
    return true;
}
static_assert(power_matches_beats());

// The trumps (suit `trump`) whose power is above p.
inline constexpr auto TRUMPS_OVER = [] {
    std::array<std::array<CardMask, 24>, 4> t{};
    for (int trump = 0; trump < 4; ++trump)
        for (int p = 0; p < 24; ++p)
            for (int r = 0; r < 8; ++r)
                if (16 + TRUMP_STRENGTH[r] > p) t[trump][p] |= bit(static_cast<Card>(8 * trump + r));
    return t;
}();

// Card points by trump suit and card.
inline constexpr auto POINTS = [] {
    std::array<std::array<std::uint8_t, 32>, 4> t{};
    for (int trump = 0; trump < 4; ++trump)
        for (int c = 0; c < 32; ++c) t[trump][c] = card_points(static_cast<Card>(c), static_cast<Suit>(trump));
    return t;
}();

// The trump of a node: the search is compiled once for each trump suit (T),
// with T = -1 for the code that reads it from the node.
template <int T> constexpr Suit trump_of(const Node& n) {
    return T >= 0 ? static_cast<Suit>(T) : n.trump;
}

constexpr bool done(const Node& n) { return n.count == 4; }
constexpr Suit led_of(const Node& n) { return n.led < 4 ? n.led : NO_SUIT; }
constexpr bool ns_moves(const Node& n) { return (n.mover & 1) == 0; }
constexpr int cards_played(const Node& n) { return 4 * (n.tricks[0] + n.tricks[1]) + n.count; }

inline Node to_node(const GameState& g) {
    Node n;
    n.hands = g.hands;
    n.played = g.played;
    n.gone = g.played;
    std::memcpy(&n.trick, g.current_trick.data(), 4);
    n.leader = g.trick_leader;
    n.count = g.phase == Phase::Done ? 4 : g.trick_count;
    n.mover = g.current_player;
    n.trump = g.contract.trump;
    n.points = g.points;
    n.tricks = g.tricks_won;
    n.led = 4;
    n.win_seat = g.trick_leader;
    n.win_power = 0;
    n.trick_pts = 0;
    if (n.count > 0 && n.count < 4) {
        n.led = suit_of(g.current_trick[g.trick_leader]);
        for (int i = 0; i < n.count; ++i) {
            const Card c = g.current_trick[(g.trick_leader + i) & 3];
            n.gone &= ~bit(c);
            n.trick_pts = static_cast<std::uint8_t>(n.trick_pts + card_points(c, n.trump));
        }
        n.win_seat = engine::current_trick_winner(g);
        n.win_power = POWER[n.trump & 3][n.led][g.current_trick[n.win_seat]];
    }
    return n;
}

// engine::legal_moves on the node.
template <int T = -1> inline CardMask legal_of(const Node& n) {
    const CardMask hand = n.hands[n.mover];
    if (n.count == 0) return hand;
    const Suit trump = trump_of<T>(n);
    const CardMask trumps = hand & suit_mask(trump);
    if (n.led == trump) {
        if (!trumps) return hand;
        const CardMask over = TRUMPS_OVER[trump][n.win_power] & hand;
        return over ? over : trumps;
    }
    const CardMask follow = hand & suit_mask(n.led);
    if (follow) return follow;
    if (n.count >= 2 && n.win_seat == (n.mover ^ 2)) return hand;
    if (!trumps) return hand;
    // A trump on the table is the winning card.
    if (n.win_power < 16) return trumps;
    const CardMask over = TRUMPS_OVER[trump][n.win_power] & hand;
    return over ? over : hand;
}

// engine::play_card on the node (void evidence, belote and history, which
// the search never reads, are not kept).
template <int T = -1> [[gnu::always_inline]] inline void play(Node& n, Card c) {
    const Seat p = n.mover;
    const Suit trump = trump_of<T>(n);
    n.hands[p] &= ~bit(c);
    n.played |= bit(c);
    n.trick = (n.trick & ~(0xFFu << (8 * p))) | (std::uint32_t{c} << (8 * p));
    const std::uint8_t pts = POINTS[trump][c];
    if (n.count == 0) {
        n.led = suit_of(c);
        n.win_seat = p;
        n.win_power = POWER[trump][suit_of(c)][c];
        n.trick_pts = pts;
    } else {
        const std::uint8_t pw = POWER[trump][n.led][c];
        if (pw > n.win_power) {
            n.win_power = pw;
            n.win_seat = p;
        }
        n.trick_pts = static_cast<std::uint8_t>(n.trick_pts + pts);
    }
    if (++n.count < 4) {
        n.mover = static_cast<Seat>((p + 1) & 3);
        return;
    }
    const int wt = n.win_seat & 1;
    n.points[wt] = static_cast<std::uint8_t>(n.points[wt] + n.trick_pts);
    ++n.tricks[wt];
    if (n.tricks[0] + n.tricks[1] == 8) {
        n.points[wt] = static_cast<std::uint8_t>(n.points[wt] + (n.tricks[wt] == 8 ? 100 : 10));
        return; // count stays 4: the deal is over
    }
    n.leader = n.mover = n.win_seat;
    n.count = 0;
    n.gone = n.played;
    n.trick = 0xFFFFFFFFu;
    n.led = 4;
}

inline std::uint64_t key_of(const Node& n) {
    return mixed_key(n.played, n.trick, n.leader, n.count, n.tricks[0]);
}

// North-South can end with no more than what East-West have not won: the
// rest of 162, or of 252 while East-West have no trick (a capot is open).
inline int upper_bound_of(const Node& n) {
    constexpr int open_capot = engine::CAPOT_POINTS - engine::DEAL_POINTS;
    return engine::DEAL_POINTS + (n.tricks[1] == 0 ? open_capot : 0) - n.points[1];
}

// The points North-South hold at a leaf of a look-ahead: those won, plus
// the trick on the table while a North-South seat is winning it.
inline int leaf_value(const Node& n) {
    int v = n.points[0];
    if (n.count > 0 && n.count < 4 && (n.win_seat & 1) == 0) v += n.trick_pts;
    return v;
}

// Equivalence reduction. Index 2 x (legal 7, 8, 9 of the suit, 7 as bit 0)
// + (the 8 with another seat); entries are the ranks to drop, bit 0 the 7
// and bit 1 the 8.
inline constexpr std::array<std::uint8_t, 16> EQUIVALENT_DROP = {0, 0, 0, 0, 0, 0, 1, 1,
                                                                 0, 0, 1, 0, 2, 2, 3, 3};

constexpr CardMask reduce(CardMask legal, Suit trump, CardMask hand, CardMask played,
                          CardMask on_table) {
    // The cards another seat holds or has put on the current trick.
    const CardMask others = ~(hand | (played & ~on_table));
    // The table above, for the four suits at once: the 7 goes when the 8 is
    // legal too, or (plain suits) when the 9 is legal and the 8 is not with
    // another seat; a plain 8 goes when the 9 is legal. Each rule needs two
    // legal cards of the suit, so suits with fewer are left alone.
    const CardMask plain = trump < 4 ? ~suit_mask(trump) : ~CardMask{0}; // no trump: all plain
    const CardMask l8 = legal >> 1, l9 = legal >> 2, o8 = others >> 1;
    const CardMask drop7 = legal & 0x01010101u & (l8 | (plain & l9 & ~o8));
    const CardMask drop8 = legal & 0x02020202u & plain & l8;
    return legal & ~(drop7 | drop8);
}

// The bitwise form gives the table for a plain suit (spades, trump clubs):
// legal 7, 8, 9 as b, the 8 elsewhere when o8 (else in the mover's hand if
// legal, or played).
constexpr bool reduce_matches_table() {
    for (unsigned i = 0; i < 16; ++i) {
        const CardMask legal = i >> 1, o8 = i & 1;
        const CardMask hand = legal | (o8 ? 0 : 0x2), played = 0;
        if (o8 && (legal & 2)) continue; // a legal 8 is the mover's own
        if ((legal & ~reduce(legal, 3, hand, played, 0)) != EQUIVALENT_DROP[i]) return false;
    }
    return true;
}
static_assert(reduce_matches_table());

template <int T = -1> inline CardMask reduce(const Node& n, CardMask legal) {
    return reduce(legal, trump_of<T>(n) & 3, n.hands[n.mover], n.gone, 0); // a node's trump is 0..3
}

} // namespace
} // namespace duvrel::search::detail
