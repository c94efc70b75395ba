#include "dd/solver.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "dd/node.hpp"
#include "dd/ordering.hpp"
#include "dd/solver_internal.hpp"
#include "platform/fatal.hpp"

namespace duvrel::search {

using namespace detail;
using engine::CAPOT_POINTS;

namespace {
// Cards played: 4 x completed tricks + cards on the table.
int cards_played(const GameState& g) { return 4 * g.completed_tricks() + g.trick_count; }
} // namespace

SearchContext::SearchContext(TranspositionTable& t, const GameState& root)
    : table(t.data()), mask(t.size() - 1), tag(t.start_solve()),
      root_ply(static_cast<std::uint8_t>(cards_played(root))) {
    for (auto& k : killers) k = {NO_CARD, NO_CARD};
}

namespace {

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
            k.h = key_of(k.node);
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
    return branch<T>(*np, legal, key_of(*np), alpha, beta, x);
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
        const int s = shallow(child, 0, CAPOT_POINTS, SHALLOW_DEPTH, x.stats);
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

// A node with at least two legal cards and key h, for the side to move
// (ns), one copy per side: the table entry narrows the window or answers,
// the moves are reduced and ordered, the first child is searched on the
// window and the others on a null window first, and the result is stored
// with its bound; a cut-off feeds the killers and the history.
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
        if (entry_matches(e, x.tag, h)) {
            const int v = entry_relative_value(e) + n.points[0];
            const unsigned bound = entry_bound(e);
            if (bound == BOUND_UPPER && v < beta) beta = v;
            else if (bound == BOUND_LOWER && v > alpha) alpha = v;
            if (bound == BOUND_EXACT || alpha >= beta) return v;
            const Card c = entry_card(e);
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
    *slot = pack_entry(x.tag, best_card, bound, best - n.points[0], h);
    return best;
}

template <int T>
int branch(const Node& n, CardMask legal, std::uint64_t h, int alpha, int beta, SearchContext& x) {
    return ns_moves(n) ? branch_side<T, true>(n, legal, h, alpha, beta, x)
                       : branch_side<T, false>(n, legal, h, alpha, beta, x);
}

void check_phase(const GameState& g, const char* who) {
    if (g.phase != Phase::Playing && g.phase != Phase::Done)
        fatal(fmt::format("{}: position is not in the play phase", who));
}

void check_position(const GameState& g, const char* who) {
    if (const char* field = engine::unplayable_field(g))
        fatal(fmt::format("{}: position has an out-of-range {}", who, field));
    check_phase(g, who);
}

// A position to search: a card held twice would give a tree of unbounded
// depth, a hand of more than 8 cards more moves than a move list holds.
void check_search_position(const GameState& g, const char* who) {
    check_position(g, who);
    if (const char* fault = engine::unsearchable_hands(g)) fatal(fmt::format("{}: {}", who, fault));
}

std::int16_t to16(int v) { return static_cast<std::int16_t>(v); }

// Ties between equal root values: fewer card points, then the lower index.
bool better_root(bool ns, int v, Card c, int best_v, Card best_c, Suit trump) {
    if (ns ? v > best_v : v < best_v) return true;
    if (v != best_v) return false;
    const int pc = card_points(c, trump), pb = card_points(best_c, trump);
    return pc < pb || (pc == pb && c < best_c);
}

// The root's legal cards solved one after the other in the static order,
// each passed to seen(index, card, value); returns the best card, NO_CARD
// when the mover has none. Each card after the first is tried in a window
// of 8 points around the previous card's value (`aspiration`), widened to
// the full window when its value falls outside, or on the full window.
template <class Seen>
Card solve_root(const Node& n, SearchContext& x, bool aspiration, Seen&& seen) {
    Card best_c = NO_CARD;
    if (done(n)) return best_c;
    static constexpr std::array<std::int32_t, 32> no_history{};
    const MoveList list =
        order(legal_of(n), n.trump, led_of(n), NO_CARD, nullptr, no_history.data(), nullptr);
    const bool ns = ns_moves(n);
    int best = 0, prev = 0;
    for (int i = 0; i < list.count; ++i) {
        const Card c = list.cards[i];
        Node child = n;
        play(child, c);
        int v;
        if (done(child)) {
            v = child.points[0];
        } else if (i == 0 || !aspiration) {
            v = dd(child, 0, CAPOT_POINTS, x);
        } else {
            v = dd(child, prev - 8, prev + 8, x);
            if (v <= prev - 8 || v >= prev + 8) v = dd(child, 0, CAPOT_POINTS, x);
        }
        seen(i, c, v);
        if (i == 0 || better_root(ns, v, c, best, best_c, n.trump)) {
            best = v;
            best_c = c;
        }
        prev = v;
    }
    return best_c;
}

} // namespace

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

namespace {

RootMoves root_moves(const GameState& g, TranspositionTable& table, SearchStats* stats) {
    SearchContext x(table, g);
    RootMoves out;
    out.best = solve_root(to_node(g), x, true, [&](int i, Card c, int v) {
        out.moves[i] = {c, to16(v)};
        out.count = static_cast<unsigned>(i + 1);
    });
    if (stats) *stats = x.stats;
    return out;
}

} // namespace

RootMoves solve_root_moves(const GameState& g, TranspositionTable* table, SearchStats* stats) {
    check_search_position(g, "solve_root_moves");
    std::unique_ptr<TranspositionTable> own;
    if (!table) {
        own = std::make_unique<TranspositionTable>();
        table = own.get();
    }
    return root_moves(g, *table, stats);
}

RootMoves solve_root_moves(const CheckedPosition& p, TranspositionTable& table, SearchStats* stats) {
    check_phase(p.state(), "solve_root_moves");
    return root_moves(p.state(), table, stats);
}

Card best_move(const GameState& g, SearchStats* stats) {
    check_search_position(g, "best_move");
    TranspositionTable table;
    SearchContext x(table, g);
    const Card best = solve_root(to_node(g), x, false, [](int, Card, int) {});
    if (stats) *stats = x.stats;
    return best;
}

std::int16_t solve_position(const GameState& g, TranspositionTable& table, SearchStats* stats) {
    check_search_position(g, "solve_position");
    SearchContext x(table, g);
    const int v = dd(to_node(g), 0, CAPOT_POINTS, x);
    if (stats) *stats = x.stats;
    return to16(v);
}

} // namespace duvrel::search
