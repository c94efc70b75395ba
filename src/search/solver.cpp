#include "search/solver.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

#include "engine/play.hpp"
#include "platform/fatal.hpp"

namespace duvrel::search {

using engine::bit;
using engine::CARD_POINTS;
using engine::card_points;
using engine::lowest_card;
using engine::NO_CARD;
using engine::Phase;
using engine::rank_of;
using engine::Seat;
using engine::suit_mask;
using engine::suit_of;
using engine::TRUMP_STRENGTH;

// ---------------------------------------------------------------------------
// Transposition table

namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
}

void TranspositionTable::Free::operator()(TranspositionEntry* p) const {
    if (bytes >= HUGE_PAGE) munmap(p, bytes);
    else std::free(p);
}

TranspositionTable::TranspositionTable(std::size_t entries)
    : entries_(nullptr, Free{entries * sizeof(TranspositionEntry)}), size_(entries) {
    if (!std::has_single_bit(entries) || entries > (std::size_t{1} << 32))
        fatal(fmt::format("transposition table length {} is not a power of two up to 2^32", entries));
    const std::size_t bytes = entries * sizeof(TranspositionEntry);
    if (bytes >= HUGE_PAGE) {
        // Mapped on its own, in huge pages where the system offers them: a
        // fresh table then costs one fault and the kernel's zeroing (not a
        // memset, nor a fault per 4 KiB page touched), and one TLB entry
        // covers the randomly probed slots.
        void* p = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        const auto base = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (base + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        if (aligned > base) munmap(p, aligned - base);
        const std::uintptr_t end = base + bytes + HUGE_PAGE;
        if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        entries_.reset(reinterpret_cast<TranspositionEntry*>(aligned));
    } else {
        auto* p = static_cast<TranspositionEntry*>(std::calloc(entries, sizeof(TranspositionEntry)));
        if (!p) throw std::bad_alloc();
        entries_.reset(p);
    }
}

std::uint16_t TranspositionTable::start_solve() {
    if (generation >= MAX_GENERATION || clear_request) {
        std::memset(entries_.get(), 0, size_ * sizeof(TranspositionEntry));
        generation = 1;
    } else {
        ++generation;
    }
    return static_cast<std::uint16_t>(2 * generation);
}

SearchContext::SearchContext(TranspositionTable& t, const GameState& root)
    : table(t.data()), mask(t.size() - 1), tag(t.start_solve()),
      root_ply(static_cast<std::uint8_t>(cards_played(root))) {
    for (auto& k : killers) k = {NO_CARD, NO_CARD};
}

namespace {

// ---------------------------------------------------------------------------
// Search node: the fields of GameState the search reads, plus the state of
// the trick on the table kept up to date card by card (led suit, winning
// seat and the winning card's power, points on the table), so neither the
// legal cards nor the end of a trick rescans it. Playing a card gives the
// same hands, trick, leader, points and tricks as engine::play_card; count 4
// marks the end of the deal (the engine leaves 4 there too).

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
constexpr auto POWER = [] {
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
constexpr auto TRUMPS_OVER = [] {
    std::array<std::array<CardMask, 24>, 4> t{};
    for (int trump = 0; trump < 4; ++trump)
        for (int p = 0; p < 24; ++p)
            for (int r = 0; r < 8; ++r)
                if (16 + TRUMP_STRENGTH[r] > p) t[trump][p] |= bit(static_cast<Card>(8 * trump + r));
    return t;
}();

// Card points by trump suit and card.
constexpr auto POINTS = [] {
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

Node to_node(const GameState& g) {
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

// ---------------------------------------------------------------------------
// Mixed key: FNV-1a over whole values, then half of the MurmurHash3
// finaliser. The hands are not part of it: a table serves one deal per
// generation.

constexpr std::uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

inline std::uint64_t mixed_key(const Node& n) {
    std::uint64_t h = FNV_BASIS;
    h = (h ^ n.played) * FNV_PRIME;
    h = (h ^ (std::uint64_t{n.trick} | (std::uint64_t{n.leader} << 32) |
              (std::uint64_t{n.count} << 40))) *
        FNV_PRIME;
    h = (h ^ n.tricks[0]) * FNV_PRIME;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h;
}

inline std::uint64_t slot_of(std::uint64_t h, std::uint64_t mask) { return (h ^ (h >> 33)) & mask; }

constexpr std::uint64_t CHECK_MASK = ~std::uint64_t{0} << 40;

inline TranspositionEntry pack(std::uint16_t tag, Card best, Bound bound, int rel,
                               std::uint64_t h) {
    return std::uint64_t{tag} | (std::uint64_t{best} << 16) | (std::uint64_t{bound} << 21) |
           (std::uint64_t{static_cast<std::uint16_t>(rel)} << 24) | (h & CHECK_MASK);
}

// ---------------------------------------------------------------------------
// Equivalence reduction

// Index 2 x (legal 7, 8, 9 of the suit, 7 as bit 0) + (the 8 with another
// seat); entries are the ranks to drop, bit 0 the 7 and bit 1 the 8.
constexpr std::array<std::uint8_t, 16> EQUIVALENT_DROP = {0, 0, 0, 0, 0, 0, 1, 1,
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

// ---------------------------------------------------------------------------
// Ordering

constexpr int static_score(Card c, Suit trump, Suit led) {
    const Suit s = suit_of(c);
    const int pts = card_points(c, trump);
    if (led != NO_SUIT) return (s == trump || s == led) ? pts + 50 : -pts;
    return s == trump ? 100 + TRUMP_STRENGTH[rank_of(c)] : CARD_POINTS[rank_of(c)];
}

MoveList order(CardMask moves, Suit trump, Suit led, Card table_card, const Card* killers,
               const std::int32_t* history, const MoveList* hints) {
    MoveList out;
    CardMask rest = moves;
    auto take = [&](Card c) {
        if (c < 32 && (rest & bit(c))) {
            out.cards[out.count++] = c;
            rest &= ~bit(c);
        }
    };
    take(table_card);
    if (killers) {
        take(killers[0]);
        take(killers[1]);
    }
    std::array<int, 32> hint_score;
    if (hints) {
        for (Card c : engine::cards(rest)) hint_score[c] = 0;
        for (int i = 0; i < hints->count; ++i) hint_score[hints->cards[i]] = 80000 - 10000 * i;
    }
    const int first = out.count;
    std::array<int, 8> score;
    for (Card c : engine::cards(rest)) {
        if (out.count == 8) break;
        const int s = history[c] + (hints ? hint_score[c] : static_score(c, trump, led));
        // Insertion by descending score; equal scores stay in card order.
        int i = out.count++;
        while (i > first && score[i - 1] < s) {
            score[i] = score[i - 1];
            out.cards[i] = out.cards[i - 1];
            --i;
        }
        score[i] = s;
        out.cards[i] = c;
    }
    return out;
}

// static_score by trump, led suit (4 when leading) and card.
constexpr auto STATIC_SCORES = [] {
    std::array<std::array<std::array<std::int16_t, 32>, 5>, 4> t{};
    for (int trump = 0; trump < 4; ++trump)
        for (int led = 0; led < 5; ++led)
            for (int c = 0; c < 32; ++c)
                t[trump][led][c] = static_cast<std::int16_t>(static_score(
                    static_cast<Card>(c), static_cast<Suit>(trump),
                    led == 4 ? NO_SUIT : static_cast<Suit>(led)));
    return t;
}();

// `order` without hints for at most 8 moves (false for more), the table
// card left to table_to_front. Each card gets one sort key, greatest first:
// the killer rank (2 for k0, 1 for k1), then history + static score; cards
// come in ascending order and only a strictly greater key moves one ahead,
// so equal keys keep the lower card first.
[[gnu::always_inline]] inline bool by_key(CardMask moves, const std::int16_t* stat,
                                          const std::int32_t* history, const Card* killers,
                                          MoveList& out) {
    const int count = std::popcount(moves);
    if (count > 8) return false;
    // Killers are distinct cards or both none (255, above every card).
    const unsigned k0 = killers ? killers[0] : NO_CARD, k1 = killers ? killers[1] : NO_CARD;
    auto key_of = [&](Card c) {
        const std::int64_t rank = 2 * (c == k0) + (c == k1);
        return (rank << 40) + (history[c] + stat[c]);
    };
    if (count == 2) { // most nodes: one comparison, no branch
        const Card a = lowest_card(moves), b = lowest_card(moves & (moves - 1));
        const bool swap = key_of(b) > key_of(a);
        out.cards[0] = swap ? b : a;
        out.cards[1] = swap ? a : b;
        out.count = 2;
        return true;
    }
    std::array<std::int64_t, 8> key;
    int n = 0;
    for (Card c : engine::cards(moves)) {
        const std::int64_t kk = key_of(c);
        int i = n++;
        while (i > 0 && key[i - 1] < kk) {
            key[i] = key[i - 1];
            out.cards[i] = out.cards[i - 1];
            --i;
        }
        key[i] = kk;
        out.cards[i] = c;
    }
    out.count = static_cast<std::uint8_t>(n);
    return true;
}

// The table card (when among the moves) moved to the front of a list from
// by_key, the others keeping their order.
[[gnu::always_inline]] inline void table_to_front(MoveList& list, CardMask moves, Card table_card) {
    if (table_card >= 32 || !(moves & bit(table_card)) || list.cards[0] == table_card) return;
    int i = 1;
    while (list.cards[i] != table_card) ++i;
    for (; i > 0; --i) list.cards[i] = list.cards[i - 1];
    list.cards[0] = table_card;
}

// ---------------------------------------------------------------------------
// Searches

inline int leaf_value(const Node& n) {
    int v = n.points[0];
    if (n.count > 0 && n.count < 4 && (n.win_seat & 1) == 0) v += n.trick_pts;
    return v;
}

int shallow(const Node& n, int alpha, int beta, int depth, SearchStats& st) {
    ++st.shallow_nodes;
    if (depth == 0 || done(n)) return leaf_value(n);
    const CardMask moves = reduce(n, legal_of(n));
    if (!moves) return leaf_value(n); // the mover has no card
    if (ns_moves(n)) {
        int best = -32768;
        for (Card c : engine::cards(moves)) {
            Node child = n;
            play(child, c);
            const int v = shallow(child, std::max(alpha, best), beta, depth - 1, st);
            best = std::max(best, v);
            if (std::max(best, alpha) >= beta) break;
        }
        return best;
    }
    int best = 32767;
    for (Card c : engine::cards(moves)) {
        Node child = n;
        play(child, c);
        const int v = shallow(child, alpha, std::min(beta, best), depth - 1, st);
        best = std::min(best, v);
        if (alpha >= std::min(best, beta)) break;
    }
    return best;
}

constexpr int SHALLOW_DEPTH = 5;

// A child of a branching node with the forced cards after it already played:
// the node where the child's search branches (or the deal ends), its legal
// cards and key, and for each forced node passed on the way the two values
// the search tests there (the East-West bound and North-South's points).
// Preparing the later children together, once the first has not cut off,
// lets their table slots be fetched while the earlier ones are searched, and
// from the node that is actually probed.
constexpr int MAX_CHAIN = 8;
enum : std::uint8_t { KID_BRANCH, KID_DONE, KID_OPEN };

struct Kid {
    Node node;
    CardMask legal;     // KID_BRANCH: node's legal cards
    std::uint8_t steps; // forced nodes before node
    std::uint8_t kind;  // KID_BRANCH, KID_DONE (node ended the deal), KID_OPEN (not examined)
    std::array<std::uint8_t, MAX_CHAIN> ub, p0;
    std::uint64_t h; // KID_BRANCH: node's mixed key
};

// North-South can end with no more than what East-West have not won: the
// rest of 162, or of 252 while East-West have no trick (a capot is open).
inline int upper_bound_of(const Node& n) {
    return (n.tricks[1] == 0 ? engine::CAPOT_POINTS : engine::DEAL_POINTS) - n.points[1];
}

// The last trick led from k.node with one card in every hand: four forced
// nodes with the same bound and points (nothing is won before the trick
// ends), then the end of the deal. False, with nothing written, when a hand
// does not hold exactly one card.
template <int T> [[gnu::noinline]] bool last_trick(Kid& k, int s) {
    Node& n = k.node;
    for (const CardMask h : n.hands)
        if (!h || (h & (h - 1))) return false;
    const std::uint8_t ub = static_cast<std::uint8_t>(upper_bound_of(n)), p0 = n.points[0];
    for (int i = 0; i < 4; ++i) {
        k.ub[s + i] = ub;
        k.p0[s + i] = p0;
    }
    const Suit trump = trump_of<T>(n);
    const Card lead = lowest_card(n.hands[n.leader]);
    const Suit led = suit_of(lead);
    Seat win = n.leader;
    unsigned top = POWER[trump][led][lead], pts = POINTS[trump][lead];
    for (int i = 1; i < 4; ++i) {
        const Seat seat = static_cast<Seat>((n.leader + i) & 3);
        const Card c = lowest_card(n.hands[seat]);
        pts += POINTS[trump][c];
        if (POWER[trump][led][c] > top) {
            top = POWER[trump][led][c];
            win = seat;
        }
    }
    // North-South's points at the end: the trick and the last-trick 10, or
    // 100 for the eighth trick of a capot.
    if ((win & 1) == 0) n.points[0] = static_cast<std::uint8_t>(p0 + pts + (n.tricks[0] == 7 ? 100 : 10));
    k.kind = KID_DONE;
    k.steps = static_cast<std::uint8_t>(s + 4);
    return true;
}

// Plays c on a copy of the parent, then the forced cards after it. Out of
// line: the search loop stays small.
template <int T> [[gnu::noinline]] void prepare(Kid& k, const Node& parent, Card c) {
    k.node = parent;
    play<T>(k.node, c);
    int s = 0;
    for (;;) {
        if (done(k.node)) {
            k.kind = KID_DONE;
            break;
        }
        if (s == MAX_CHAIN) {
            k.kind = KID_OPEN;
            break;
        }
        if (k.node.count == 0 && k.node.tricks[0] + k.node.tricks[1] == 7 && s <= MAX_CHAIN - 4 &&
            last_trick<T>(k, s))
            return;
        const CardMask legal = legal_of<T>(k.node);
        if (legal & (legal - 1)) {
            k.kind = KID_BRANCH;
            k.legal = legal;
            k.h = mixed_key(k.node);
            break;
        }
        if (!legal) { // the mover has no card
            k.kind = KID_OPEN;
            break;
        }
        k.ub[s] = static_cast<std::uint8_t>(upper_bound_of(k.node));
        k.p0[s] = k.node.points[0];
        ++s;
        play<T>(k.node, lowest_card(legal));
    }
    k.steps = static_cast<std::uint8_t>(s);
}

[[gnu::always_inline]] inline void fetch(const Kid& k, const SearchContext& x) {
    if (k.kind == KID_BRANCH) __builtin_prefetch(x.table + slot_of(k.h, x.mask));
}

template <int T>
int branch(const Node& n, CardMask legal, std::uint64_t h, int alpha, int beta, SearchContext& x);

// dd_search of a node not examined yet. A node with one legal card plays it
// and goes on with the same window, touching neither table, killers nor
// history.
template <int T> int dd_trump(const Node& start, int alpha, int beta, SearchContext& x) {
    const Node* np = &start;
    Node forced;
    CardMask legal;
    for (;;) {
        const Node& n = *np;
        ++x.stats.nodes;
        if (done(n)) return n.points[0];
        const int ub = upper_bound_of(n);
        if (alpha >= ub) return ub;
        if (n.points[0] >= beta) return n.points[0];
        legal = legal_of<T>(n);
        if (legal & (legal - 1)) break;
        if (!legal) return n.points[0]; // the mover has no card
        forced = n;
        play<T>(forced, lowest_card(legal));
        if (done(forced)) return forced.points[0];
        np = &forced;
    }
    return branch<T>(*np, legal, mixed_key(*np), alpha, beta, x);
}

int dd(const Node& start, int alpha, int beta, SearchContext& x) {
    switch (start.trump & 3) {
    case 0: return dd_trump<0>(start, alpha, beta, x);
    case 1: return dd_trump<1>(start, alpha, beta, x);
    case 2: return dd_trump<2>(start, alpha, beta, x);
    default: return dd_trump<3>(start, alpha, beta, x);
    }
}

// dd_search of a prepared child: the same tests on the same nodes as dd.
template <int T> inline int dd(const Kid& k, int alpha, int beta, SearchContext& x) {
    for (int i = 0; i < k.steps; ++i) {
        ++x.stats.nodes;
        if (alpha >= k.ub[i]) return k.ub[i];
        if (k.p0[i] >= beta) return k.p0[i];
    }
    if (k.kind == KID_DONE) return k.node.points[0];
    if (k.kind == KID_OPEN) return dd_trump<T>(k.node, alpha, beta, x);
    ++x.stats.nodes;
    const int ub = upper_bound_of(k.node);
    if (alpha >= ub) return ub;
    if (k.node.points[0] >= beta) return k.node.points[0];
    return branch<T>(k.node, k.legal, k.h, alpha, beta, x);
}

// The hint list of the shallow look-ahead and the moves ordered with it.
[[gnu::noinline]] MoveList shallow_order(const Node& n, CardMask moves, bool ns,
                                         const Card* killers, const std::int32_t* history,
                                         SearchContext& x) {
    std::array<ScoredMove, 8> scored;
    int m = 0;
    for (Card c : engine::cards(moves)) {
        if (m == 8) break;
        Node child = n;
        play(child, c);
        const int s = shallow(child, 0, engine::CAPOT_POINTS, SHALLOW_DEPTH, x.stats);
        scored[m++] = {static_cast<std::int16_t>(ns ? -s : s), c};
    }
    sort_scored_moves(scored.data(), m);
    MoveList hints;
    for (int i = 0; i < m; ++i) hints.cards[i] = scored[i].card;
    hints.count = static_cast<std::uint8_t>(m);
    return order(moves, n.trump, led_of(n), hints.cards[0], killers, history, &hints);
}

[[gnu::noinline]] MoveList order_many(const Node& n, CardMask moves, Card table_card,
                                      const Card* killers, const std::int32_t* history) {
    return order(moves, n.trump, led_of(n), table_card, killers, history, nullptr);
}

// Steps 5 to 10 of a node with at least two legal cards, key h.
// One copy for each side to move.
template <int T, bool ns>
int branch_side(const Node& n, CardMask legal, std::uint64_t h, int alpha, int beta,
                SearchContext& x) {
    // Fetch the slot while the moves are reduced and scored: none of that
    // depends on the entry.
    TranspositionEntry* slot = x.table + slot_of(h, x.mask);
    __builtin_prefetch(slot);
    const int k = cards_played(n);
    const CardMask moves = reduce<T>(n, legal);
    const std::int32_t* history = x.history[n.mover & 1].data();
    MoveList list;
    // A branching node has a trick to play: at most 7 completed, so k < 32.
    const Card* killers = x.killers[k & 31].data();
    const bool few =
        by_key(moves, STATIC_SCORES[trump_of<T>(n) & 3][n.led].data(), history, killers, list);
    std::array<Kid, 8> kids;

    Card table_card = NO_CARD;
    {
        const TranspositionEntry e = *slot;
        if ((e & 0xfffe) == x.tag && ((e ^ h) & CHECK_MASK) == 0) {
            const int v = static_cast<std::int16_t>(e >> 24) + n.points[0];
            const unsigned bound = (e >> 21) & 7;
            if (bound == BOUND_UPPER && v < beta) beta = v;
            else if (bound == BOUND_LOWER && v > alpha) alpha = v;
            if (bound == BOUND_EXACT || alpha >= beta) return v;
            const Card c = (e >> 16) & 31;
            if (legal & bit(c)) table_card = c;
        }
    }
    const int alpha0 = alpha, beta0 = beta;

    // Near the root: at most 3 cards past it and at most 8 played.
    if (table_card == NO_CARD && k <= std::min(x.root_ply + 3, 8) &&
        (moves & (moves - 1))) {
        list = shallow_order(n, moves, ns, killers, history, x);
    } else if (few) {
        table_to_front(list, moves, table_card);
    } else {
        list = order_many(n, moves, table_card, killers, history);
    }
    prepare<T>(kids[0], n, list.cards[0]);

    int best = ns ? -32768 : 32767;
    Card best_card = list.cards[0];
    for (int i = 0; i < list.count; ++i) {
        const Card c = list.cards[i];
        if (i == 1) {
            // No cut-off by the first card: the other children will be
            // searched too, so prepare them and fetch their slots ahead.
            for (int j = 1; j < list.count; ++j) {
                prepare<T>(kids[j], n, list.cards[j]);
                fetch(kids[j], x);
            }
        }
        const Kid& child = kids[i];
        int v;
        if (i == 0) {
            v = dd<T>(child, alpha, beta, x);
        } else if (ns) {
            v = dd<T>(child, alpha, alpha + 1, x);
            if (alpha < v && v < beta0) v = dd<T>(child, alpha, beta, x);
        } else {
            v = dd<T>(child, beta - 1, beta, x);
            if (alpha0 < v && v < beta) v = dd<T>(child, alpha, beta, x);
        }
        if (i == 0 || (ns ? v > best : v < best)) {
            best = v;
            best_card = c;
        }
        if (ns) alpha = std::max(alpha, v);
        else beta = std::min(beta, v);
        if (alpha >= beta) {
            auto& kill = x.killers[k & 31];
            if (c != kill[0]) {
                kill[1] = kill[0];
                kill[0] = c;
            }
            const int left = 8 - (n.tricks[0] + n.tricks[1]);
            x.history[n.mover & 1][c] += left * left;
            break;
        }
    }
    const Bound bound = best <= alpha0 ? BOUND_UPPER : best >= beta0 ? BOUND_LOWER : BOUND_EXACT;
    *slot = pack(x.tag, best_card, bound, best - n.points[0], h);
    return best;
}

template <int T>
int branch(const Node& n, CardMask legal, std::uint64_t h, int alpha, int beta, SearchContext& x) {
    return ns_moves(n) ? branch_side<T, true>(n, legal, h, alpha, beta, x)
                       : branch_side<T, false>(n, legal, h, alpha, beta, x);
}

void check_position(const GameState& g, const char* who) {
    if (const char* field = engine::unplayable_field(g))
        fatal(fmt::format("{}: position has an out-of-range {}", who, field));
    if (g.phase != Phase::Playing && g.phase != Phase::Done)
        fatal(fmt::format("{}: position is not in the play phase", who));
}

// A position to search: a card held twice would give a tree of unbounded
// depth.
void check_search_position(const GameState& g, const char* who) {
    check_position(g, who);
    if (const char* fault = engine::card_in_two_places(g)) fatal(fmt::format("{}: {}", who, fault));
}

std::int16_t to16(int v) { return static_cast<std::int16_t>(v); }

// Ties between equal root values: fewer card points, then the lower index.
bool better_root(bool ns, int v, Card c, int best_v, Card best_c, Suit trump) {
    if (ns ? v > best_v : v < best_v) return true;
    if (v != best_v) return false;
    const int pc = card_points(c, trump), pb = card_points(best_c, trump);
    return pc < pb || (pc == pb && c < best_c);
}

MoveList root_list(const Node& n, CardMask legal) {
    static constexpr std::array<std::int32_t, 32> no_history{};
    return order(legal, n.trump, led_of(n), NO_CARD, nullptr, no_history.data(),
                 nullptr);
}

} // namespace

// ---------------------------------------------------------------------------
// Public entry points

std::int16_t dd_search(const GameState& node, std::int16_t alpha, std::int16_t beta,
                       SearchContext& ctx) {
    check_search_position(node, "dd_search");
    return to16(dd(to_node(node), alpha, beta, ctx));
}

std::int16_t shallow_search(const GameState& node, std::int16_t alpha, std::int16_t beta,
                            std::uint8_t depth) {
    check_search_position(node, "shallow_search");
    SearchStats st;
    return to16(shallow(to_node(node), alpha, beta, depth, st));
}

CardMask reduce_equivalent(CardMask legal, Suit trump, CardMask hand, CardMask played,
                           CardMask on_table) {
    return reduce(legal, trump, hand, played, on_table);
}

CardMask reduce_equivalent(const GameState& g) {
    check_position(g, "reduce_equivalent");
    if (g.phase != Phase::Playing) return 0;
    const Node n = to_node(g);
    return reduce(n, legal_of(n));
}

MoveList order_moves(CardMask moves, Suit trump, Suit led, Card table_card,
                     const std::array<Card, 2>* killers,
                     const std::array<std::int32_t, 32>& history, const MoveList* hints) {
    return order(moves, trump, led < 4 ? led : NO_SUIT, table_card,
                 killers ? killers->data() : nullptr, history.data(), hints);
}

void sort_scored_moves(ScoredMove* moves, int count) {
    for (int i = 1; i < count; ++i) {
        const ScoredMove m = moves[i];
        int j = i;
        while (j > 0 && (moves[j - 1].score > m.score ||
                         (moves[j - 1].score == m.score && moves[j - 1].card > m.card))) {
            moves[j] = moves[j - 1];
            --j;
        }
        moves[j] = m;
    }
}

RootMoves solve_root_moves(const GameState& g, TranspositionTable* table, SearchStats* stats) {
    check_search_position(g, "solve_root_moves");
    std::unique_ptr<TranspositionTable> own;
    if (!table) {
        own = std::make_unique<TranspositionTable>();
        table = own.get();
    }
    SearchContext x(*table, g);
    RootMoves out;
    const Node n = to_node(g);
    if (!done(n)) {
        const MoveList list = root_list(n, legal_of(n));
        const bool ns = ns_moves(n);
        out.count = list.count;
        int best = ns ? -32768 : 32767;
        int prev = 0;
        for (int i = 0; i < list.count; ++i) {
            const Card c = list.cards[i];
            Node child = n;
            play(child, c);
            int v;
            if (done(child)) {
                v = child.points[0];
            } else if (i == 0) {
                v = dd(child, 0, engine::CAPOT_POINTS, x);
            } else {
                v = dd(child, prev - 8, prev + 8, x);
                if (v <= prev - 8 || v >= prev + 8) v = dd(child, 0, engine::CAPOT_POINTS, x);
            }
            out.moves[i] = {c, to16(v)};
            if (i == 0 || better_root(ns, v, c, best, out.best, n.trump)) {
                best = v;
                out.best = c;
            }
            prev = v;
        }
    }
    if (stats) *stats = x.stats;
    return out;
}

Card best_move(const GameState& g, SearchStats* stats) {
    check_search_position(g, "best_move");
    TranspositionTable table;
    SearchContext x(table, g);
    const Node n = to_node(g);
    Card best_c = NO_CARD;
    if (!done(n)) {
        const MoveList list = root_list(n, legal_of(n));
        const bool ns = ns_moves(n);
        int best = 0;
        for (int i = 0; i < list.count; ++i) {
            const Card c = list.cards[i];
            Node child = n;
            play(child, c);
            const int v = done(child) ? child.points[0] : dd(child, 0, engine::CAPOT_POINTS, x);
            if (i == 0 || better_root(ns, v, c, best, best_c, n.trump)) {
                best = v;
                best_c = c;
            }
        }
    }
    if (stats) *stats = x.stats;
    return best_c;
}

std::int16_t solve_position(const GameState& g, TranspositionTable& table, SearchStats* stats) {
    check_search_position(g, "solve_position");
    SearchContext x(table, g);
    const int v = dd(to_node(g), 0, engine::CAPOT_POINTS, x);
    if (stats) *stats = x.stats;
    return to16(v);
}

} // namespace duvrel::search
