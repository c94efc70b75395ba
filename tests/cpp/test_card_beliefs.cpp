/*
 * Checks CardBeliefs, a table of one weight per seat and card, against values worked out by hand
 * and against the true hands of random deals. Hands and actions are written as text, turned into a
 * GameState and replayed so that the tracker observes each action before the state steps, since it
 * judges an action by the position it was made in. A table of rules then compares all weights
 * after one action. Other tests cover a tracker built in mid-deal, the belote facts, the trump
 * helpers and inputs outside the rules. The random deals run two trackers side by side, with the
 * soft rules on and off.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "belief/card_beliefs.hpp"
#include "engine/bidding.hpp"
#include "engine/play.hpp"
#include "platform/fatal.hpp"
#include "test_util.hpp"

using namespace duvrel::engine;
using duvrel::belief::CardBeliefs;
using duvrel::belief::CardWeights;
using duvrel::belief::highest_trump_in_trick;
using duvrel::platform::Rng;
using testutil::random_action;

namespace {

// Seat numbers follow the order of play, so the partner of a seat is two further on: N with S, E
// with W.
constexpr Seat N = 0, E = 1, S = 2, W = 3;

// "10S", "AH", "7C"...
Card card(const std::string& text) {
    // The position in this list is the Rank, so the order must match the engine's: J is 3, Q is 4
    // and 10 is 6.
    static const std::string ranks[8] = {"7", "8", "9", "J", "Q", "K", "10", "A"};
    // All but the last character, which keeps both digits of a ten: 10S splits into 10 and S.
    const std::string r = text.substr(0, text.size() - 1);
    // The position in SHDC is the Suit: spades 0, hearts 1, diamonds 2, clubs 3.
    const Suit s = static_cast<Suit>(std::string("SHDC").find(text.back()));
    for (Rank k = 0; k < 8; ++k)
        if (ranks[k] == r) return make_card(s, k);
    ADD_FAILURE() << "bad card " << text;
    return NO_CARD;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

CardMask hand(const std::string& text) {
    CardMask m = 0;
    for (const auto& w : words(text)) m |= bit(card(w));
    return m;
}

using Deal = std::array<const char*, 4>;

// Trump spades in most rows: E and S are void in clubs, W holds no spade and
// no diamond.
constexpr Deal DEAL_A = {"9S QS 8H AH QD 10D 7C KC", "7S 8S 7H JH KH 7D 8D AD",
                         "JS KS 10S AS 9H 9D JD KD", "QH 10H 8C 9C JC QC 10C AC"};
// North holds every heart; E has one trump (the queen), S the 7, W the rest.
constexpr Deal DEAL_B = {"7H 8H 9H JH QH KH 10H AH", "QS 7D 8D 9D JD QD KD 10D",
                         "7S AD 7C 8C 9C JC QC 10C", "8S 9S JS KS 10S AS KC AC"};

GameState deal_state(const Deal& d, Seat dealer) {
    std::array<CardMask, 4> hands{};
    for (int s = 0; s < 4; ++s) hands[s] = hand(d[s]);
    return GameState::from_hands(dealer, hands);
}

// A bid code in the auction, a card in the play.
std::uint8_t parse_action(const GameState& g, const std::string& w) {
    // The same word list covers both phases, so the phase decides how a word is read: 1 is a bid
    // code before the play, 7C a card in it.
    if (g.phase == Phase::Bidding) return static_cast<std::uint8_t>(std::stoi(w));
    return card(w);
}

// Plays the actions of the text (checked legal) from the state, observed by
// the tracker on the way.
void replay(GameState& g, CardBeliefs& b, const std::string& actions) {
    for (const auto& w : words(actions)) {
        const std::uint8_t a = parse_action(g, w);
        // ASSERT leaves replay, not the test that called it; the state then stays where the
        // illegal word was met.
        ASSERT_TRUE(legal_actions(g) >> a & 1) << "illegal " << w;
        b.observe(g, g.current_player, a);
        g.step(a);
    }
}

bool in_mask(CardMask m, Card c) { return (m >> c) & 1; }

// ---------------------------------------------------------------------------
// The rules, one row each. The history is observed with the soft rules off, so
// the weights before the row's action are 0/1 facts and every expected value
// is one product of the rule's multipliers, written as its float32. Cells not
// listed must stay exactly as they were, except that a played card becomes 0
// in every row.

struct Cell {
    Seat seat;
    const char* card;
    // The weight expected after the action, not the multiplier; the two agree where the weight was
    // 1.
    float value;
};

struct RuleCase {
    const char* name;
    const Deal* deal;
    Seat dealer;
    Seat observer;
    bool soft;
    const char* history;
    const char* action; // played by the seat to act
    std::vector<Cell> cells;
};

// Built once, on the first call, and shared by reference. Two discard rows show how the hard facts
// are chosen. West discards on a diamond lead, so its diamonds go to 0 in both. After 10D 7D JD
// the trick belongs to North, an opponent, so West would have had to ruff and its spades go to 0
// too. After 10D AD JD its partner East is winning, a ruff is not required, and the spades stay.
// Cells that were already 0, such as the observer's cards in West's row, are not listed.
const std::vector<RuleCase>& rule_cases() {
    // A bid code is 1 + 4 * f + suit, with f counting steps of ten above 80: 120 spades gives 1 +
    // 16 + 0 = 17 and 160 clubs 1 + 32 + 3 = 36. 37 is capot in spades, 41 coinche, 42 surcoinche
    // and 0 a pass. The multipliers grow with f in the suit bid: 3 + 0.625 f for the 9, 5 + 0.875
    // f for the jack and 2 + 0.375 f for the ace, so f = 4 gives 5.5, 8.5 and 3.5.
    static const std::vector<RuleCase> cases = {
        // Auction (North speaks first).
        {"pass by the observer", &DEAL_A, W, N, true, "", "0", {}},
        {"pass: every 9 x 0.7, every jack x 0.6", &DEAL_A, W, N, true, "0", "0",
         {{E, "9H", 0.7f}, {E, "9D", 0.7f}, {E, "9C", 0.7f}, {E, "JS", 0.6f},
          {E, "JH", 0.6f}, {E, "JD", 0.6f}, {E, "JC", 0.6f}}},
        {"bid 80 hearts, f = 0", &DEAL_A, W, W, true, "", "2",
         {{N, "9H", 3.0f}, {N, "JH", 5.0f}, {N, "AH", 2.0f}}},
        {"bid 90 diamonds, f = 1", &DEAL_A, W, W, true, "", "7",
         {{N, "9D", 3.625f}, {N, "JD", 5.875f}, {N, "AD", 2.375f}}},
        {"bid 120 spades, f = 4", &DEAL_A, W, W, true, "0", "17",
         {{E, "9S", 5.5f}, {E, "JS", 8.5f}, {E, "AS", 3.5f}}},
        {"bid 160 clubs, f = 8", &DEAL_A, W, E, true, "", "36",
         {{N, "9C", 8.0f}, {N, "JC", 12.0f}, {N, "AC", 5.0f}}},
        {"capot in spades", &DEAL_A, W, W, true, "", "37",
         {{N, "JS", 15.0f}, {N, "9S", 10.0f}, {N, "AS", 8.0f}, {N, "AH", 4.0f},
          {N, "AD", 4.0f}}}, // the ace of clubs is the observer's
        {"coinche of a spade bid", &DEAL_A, W, W, true, "1", "41",
         {{E, "9S", 2.5f}, {E, "JS", 3.0f}, {E, "AH", 2.0f}, {E, "AD", 2.0f}}},
        {"surcoinche", &DEAL_A, W, W, true, "1 41", "42",
         {{S, "7S", 2.0f}, {S, "8S", 2.0f}, {S, "9S", 3.0f}, {S, "JS", 3.0f},
          {S, "QS", 2.0f}, {S, "KS", 2.0f}, {S, "10S", 2.0f}, {S, "AS", 2.0f}}},
        {"soft off: a bid changes nothing", &DEAL_A, W, W, false, "0", "17", {}},

        // Leads (North, spades trump).
        {"lead a trump", &DEAL_A, W, W, true, "1 0 0 0", "9S",
         {{N, "7S", 1.8f}, {N, "8S", 1.8f}, {N, "JS", 1.8f}, {N, "QS", 1.8f},
          {N, "KS", 1.8f}, {N, "10S", 1.8f}, {N, "AS", 1.8f}}},
        {"lead the trump ace: a trump lead only", &DEAL_B, W, S, true, "2 0 0 0", "AH",
         {{N, "7H", 1.8f}, {N, "8H", 1.8f}, {N, "9H", 1.8f}, {N, "JH", 1.8f},
          {N, "QH", 1.8f}, {N, "KH", 1.8f}, {N, "10H", 1.8f}}},
        {"lead a 10", &DEAL_A, W, S, true, "1 0 0 0", "10D", {{N, "AD", 2.0f}}},
        {"lead an ace", &DEAL_A, W, S, true, "1 0 0 0", "AH",
         {{N, "KH", 1.8f}, {N, "10H", 2.5f}, {E, "KH", 0.8f}, {E, "10H", 0.7f},
          {W, "KH", 0.8f}, {W, "10H", 0.7f}}},
        {"lead a king", &DEAL_A, W, S, true, "1 0 0 0", "KC", {{N, "AC", 1.8f}}},
        {"lead a queen", &DEAL_A, W, S, true, "1 0 0 0", "QD", {}},
        {"lead a 7", &DEAL_A, W, S, true, "1 0 0 0", "7C",
         {{N, "AC", 0.65f}, {N, "10C", 0.7f}, {E, "AC", 1.3f}, {E, "10C", 1.2f},
          {W, "AC", 1.3f}, {W, "10C", 1.2f}}},
        {"lead an 8", &DEAL_A, W, S, true, "1 0 0 0", "8H",
         {{N, "AH", 0.65f}, {N, "10H", 0.7f}, {E, "AH", 1.3f}, {E, "10H", 1.2f},
          {W, "AH", 1.3f}, {W, "10H", 1.2f}}},
        {"the observer's own lead", &DEAL_A, W, N, true, "1 0 0 0", "9S", {}},
        {"soft off: a lead changes nothing", &DEAL_A, W, S, false, "1 0 0 0", "AH", {}},

        // Following.
        {"follow a plain suit", &DEAL_A, W, S, true, "1 0 0 0 AH", "7H", {}},
        {"follow trumps under the queen", &DEAL_A, W, W, true, "1 0 0 0 QS", "7S",
         {{E, "9S", 0}, {E, "JS", 0}, {E, "KS", 0}, {E, "10S", 0}, {E, "AS", 0},
          {N, "KS", 0}}}, // North played the queen without belote: no king
        {"follow trumps under the 9", &DEAL_A, W, W, true, "1 0 0 0 9S", "7S", {{E, "JS", 0}}},
        {"follow trumps over the best", &DEAL_A, W, W, true, "1 0 0 0 9S 7S", "JS", {}},

        // Ruffs.
        {"ruff with a 7, no trump on the table", &DEAL_A, W, W, true, "1 0 0 0 7C", "7S",
         {{E, "KC", 0}, {N, "9S", 1.3f}, {N, "JS", 1.4f}, {S, "9S", 1.3f}, {S, "JS", 1.4f}}},
        {"ruff with the queen", &DEAL_B, W, S, true, "1 0 0 0 AH", "QS",
         {{E, "7H", 0}, {E, "8H", 0}, {E, "9H", 0}, {E, "JH", 0}, {E, "QH", 0},
          {E, "KH", 0}, {E, "10H", 0}, {N, "9S", 1.3f}, {N, "JS", 1.4f}, {W, "9S", 1.3f},
          {W, "JS", 1.4f}}},
        {"soft off: a ruff keeps the hard facts", &DEAL_B, W, S, false, "1 0 0 0 AH", "QS",
         {{E, "7H", 0}, {E, "8H", 0}, {E, "9H", 0}, {E, "JH", 0}, {E, "QH", 0},
          {E, "KH", 0}, {E, "10H", 0}}},
        {"over-ruff with the jack", &DEAL_A, W, W, true, "1 0 0 0 7C 7S", "JS",
         {{S, "KC", 0}, {S, "8S", 1.4f}, {S, "9S", 1.4f}, {S, "QS", 1.4f}, {S, "KS", 1.4f},
          {S, "10S", 1.4f}, {S, "AS", 1.4f}}},
        {"over-ruff with the ace", &DEAL_A, W, W, true, "1 0 0 0 7C 7S", "AS", {{S, "KC", 0}}},
        {"under-ruff", &DEAL_B, W, N, true, "1 0 0 0 AH QS", "7S",
         {{S, "9S", 0}, {S, "JS", 0}, {S, "KS", 0}, {S, "10S", 0}, {S, "AS", 0},
          {E, "KS", 0}, // East's queen came without belote
          {E, "9S", 1.3f}, {E, "JS", 1.4f}, {W, "9S", 1.3f}, {W, "JS", 1.4f}}},
        {"under-ruff while the partner wins", &DEAL_B, W, N, true, "1 0 0 0 AH QS 7S", "8S",
         {{E, "9S", 1.3f}, {E, "JS", 1.4f}}},
        {"over-ruff with the 9 while the partner wins", &DEAL_B, W, N, true,
         "1 0 0 0 AH QS 7S", "9S",
         {{W, "8S", 1.4f}, {W, "JS", 1.4f}, {W, "KS", 1.4f}, {W, "10S", 1.4f},
          {W, "AS", 1.4f}}},

        // Discards.
        {"discard, no trump on the table", &DEAL_A, W, S, true, "1 0 0 0 10D 7D JD", "AC",
         {{W, "8D", 0}, {W, "QD", 0}, {W, "AD", 0}, {W, "7S", 0}, {W, "8S", 0}, {W, "9S", 0},
          {W, "QS", 0}, {W, "10C", 0.8f}, {N, "10C", 1.15f}, {E, "10C", 1.15f}}},
        {"discard while the partner wins", &DEAL_A, W, S, true, "1 0 0 0 10D AD JD", "8C",
         {{W, "7D", 0}, {W, "8D", 0}, {W, "QD", 0}, {W, "AC", 0.75f}, {W, "10C", 0.8f},
          {N, "AC", 1.2f}, {N, "10C", 1.15f}, {E, "AC", 1.2f}, {E, "10C", 1.15f}}},
        {"discard second in the trick", &DEAL_A, E, N, true, "1 0 0 0 JD", "8C",
         {{W, "7D", 0}, {W, "8D", 0}, {W, "9D", 0}, {W, "KD", 0}, {W, "AD", 0},
          {W, "7S", 0}, {W, "8S", 0}, {W, "JS", 0}, {W, "KS", 0}, {W, "10S", 0},
          {W, "AS", 0}, {W, "AC", 0.75f}, {W, "10C", 0.8f}, {E, "AC", 1.2f},
          {E, "10C", 1.15f}, {S, "AC", 1.2f}, {S, "10C", 1.15f}}},
        {"discard over a trump on the table", &DEAL_B, W, N, true, "1 0 0 0 AH QS", "7C",
         {{S, "9S", 0}, {S, "JS", 0}, {S, "KS", 0}, {S, "10S", 0}, {S, "AS", 0},
          {E, "KS", 0}, {S, "AC", 0.75f}, {S, "10C", 0.8f}, {E, "AC", 1.2f},
          {E, "10C", 1.15f}, {W, "AC", 1.2f}, {W, "10C", 1.15f}}},
        {"discard while the partner wins with a trump", &DEAL_B, W, N, true,
         "1 0 0 0 AH QS 7S", "KC",
         {{W, "AC", 0.75f}, {W, "10C", 0.8f}, {E, "AC", 1.2f}, {E, "10C", 1.15f},
          {S, "AC", 1.2f}, {S, "10C", 1.15f}}},
    };
    return cases;
}

TEST(CardBeliefsRules, Table) {
    for (const RuleCase& rc : rule_cases()) {
        SCOPED_TRACE(rc.name);
        GameState g = deal_state(*rc.deal, rc.dealer);
        CardBeliefs b = CardBeliefs::create(g, rc.observer);
        b.soft = false;
        replay(g, b, rc.history);
        b.soft = rc.soft;
        // Taken after the history and before the action, so a cell that the rule should leave
        // alone is compared with its own earlier value.
        const CardWeights before = b.weights;
        const std::uint8_t a = parse_action(g, rc.action);
        ASSERT_TRUE(legal_actions(g) >> a & 1) << "illegal " << rc.action;
        // The state is not stepped afterwards, so g.phase below is still the phase in which the
        // action was made.
        b.observe(g, g.current_player, a);

        // In the play the card's column is cleared for all four seats. In the auction the action
        // is a bid code, and using it as a card index would clear an unrelated column.
        CardWeights expected = before;
        if (g.phase == Phase::Playing)
            for (auto& row : expected) row[a] = 0.0f;
        for (const Cell& c : rc.cells) {
            // A listed cell must really change: the table names what the rule does.
            EXPECT_NE(before[c.seat][card(c.card)], c.value) << c.card;
            expected[c.seat][card(c.card)] = c.value;
        }
        for (int s = 0; s < 4; ++s)
            for (int c = 0; c < 32; ++c)
                EXPECT_EQ(b.weights[s][c], expected[s][c])
                    << "seat " << s << " card " << display_cards(bit(static_cast<Card>(c)));
    }
}

// ---------------------------------------------------------------------------

TEST(CardBeliefs, CreateAtTheDeal) {
    const GameState g = deal_state(DEAL_A, W);
    for (Seat obs = 0; obs < 4; ++obs) {
        const CardBeliefs b = CardBeliefs::create(g, obs);
        EXPECT_EQ(b.observer, obs);
        EXPECT_TRUE(b.soft);
        for (Seat s = 0; s < 4; ++s)
            for (Card c = 0; c < 32; ++c) {
                const bool mine = in_mask(g.hands[obs], c);
                // The observer has 1 for its own cards and 0 elsewhere; each other seat has the
                // reverse, 1 for the 24 cards the observer does not hold.
                const float want = s == obs ? (mine ? 1.0f : 0.0f) : (mine ? 0.0f : 1.0f);
                EXPECT_EQ(b.weights[s][c], want) << int(obs) << " " << int(s) << " " << int(c);
            }
    }
    EXPECT_THROW(CardBeliefs::create(g, 4), duvrel::Fatal);
}

TEST(CardBeliefs, CreateHonoursVoidsAndPlayedCards) {
    // East ruffed the heart lead: it is void in hearts.
    GameState g = deal_state(DEAL_B, W);
    // Code 1 followed by three passes closes the auction with spades as trump, and North leads.
    for (std::uint8_t a : {1, 0, 0, 0}) g.step(a);
    g.step(card("AH"));
    g.step(card("QS"));
    // Built in the middle of the trick, with no action observed, so the void in hearts has to come
    // from the state.
    const CardBeliefs b = CardBeliefs::create(g, S);
    for (Card c = 0; c < 32; ++c) {
        const bool gone = in_mask(g.played, c);
        const bool mine = in_mask(g.hands[S], c);
        EXPECT_EQ(b.weights[S][c], !gone && mine ? 1.0f : 0.0f);
        EXPECT_EQ(b.weights[N][c], !gone && !mine ? 1.0f : 0.0f);
        EXPECT_EQ(b.weights[W][c], !gone && !mine ? 1.0f : 0.0f);
        // The king of spades is left out here because East's queen rules it out for a different
        // reason than the void; the checks below cover it.
        if (c != card("KS")) {
            EXPECT_EQ(b.weights[E][c], !gone && !mine && suit_of(c) != 1 ? 1.0f : 0.0f);
        }
    }
    // East's trump queen came without belote: East has no king either.
    EXPECT_EQ(b.weights[E][card("KS")], 0.0f);
    EXPECT_EQ(b.weights[W][card("KS")], 1.0f);
}

TEST(CardBeliefs, BeloteFacts) {
    // East holds both the queen and the king of spades and ruffs with the queen.
    const Deal deal = {"7H 8H 9H JH QH KH 10H AH", "QS KS 7D 8D 9D JD QD KD",
                       "7S AD 7C 8C 9C JC QC 10C", "8S 9S JS 10S AS KC AC 10D"};
    GameState g = deal_state(deal, W);
    CardBeliefs b = CardBeliefs::create(g, N);
    replay(g, b, "1 0 0 0 AH QS");
    // ASSERT, because what follows rests on the state having recorded East's belote, from which
    // the king of spades is known to be East's.
    ASSERT_EQ(g.belote[1], 1);
    const Card ks = card("KS");

    // A must-hold card whose weight fell to 0 comes back as 1; the others lose it.
    b.weights[E][ks] = 0.0f;
    b.apply_belote_constraints(g);
    EXPECT_EQ(b.weights[E][ks], 1.0f);
    EXPECT_EQ(b.weights[S][ks], 0.0f);
    EXPECT_EQ(b.weights[W][ks], 0.0f);
    EXPECT_EQ(b.weights[N][ks], 0.0f);

    // A weight above 0 is left as it is.
    b.weights[E][ks] = 2.5f;
    b.apply_belote_constraints(g);
    EXPECT_EQ(b.weights[E][ks], 2.5f);

    // Without any fact nothing changes, even a weight the facts would touch.
    GameState fresh = deal_state(deal, W);
    // A new deal with nothing bid or played gives no belote fact, so the weight set to 0 by hand
    // must stay 0, though East really holds the king.
    CardBeliefs c = CardBeliefs::create(fresh, N);
    c.weights[E][ks] = 0.0f;
    const CardWeights before = c.weights;
    c.apply_belote_constraints(fresh);
    EXPECT_EQ(c.weights, before);
}

TEST(CardBeliefs, ExcludeHigherTrumpsAndBoost) {
    CardBeliefs b = CardBeliefs::create(deal_state(DEAL_A, W), N);
    // All weights are set to 1, the observer's row included, so that any cell wrongly touched
    // shows up.
    for (auto& row : b.weights) row.fill(1.0f);
    for (Rank r = 0; r < 8; ++r) {
        CardBeliefs x = b;
        x.exclude_higher_trumps(E, 2, r);
        for (Seat s = 0; s < 4; ++s)
            for (Card c = 0; c < 32; ++c) {
                // In trumps the strength does not follow the rank number: the jack, rank 3, is
                // beaten by nothing, so r = 3 clears no card, while for the queen, rank 4, the 9,
                // J, K, 10 and A go to 0.
                const bool beats = s == E && suit_of(c) == 2 &&
                                   TRUMP_STRENGTH[rank_of(c)] > TRUMP_STRENGTH[r];
                EXPECT_EQ(x.weights[s][c], beats ? 0.0f : 1.0f) << int(r) << " " << int(c);
            }
    }
    // A weight other than 1 shows that the boost multiplies what is there: 0.5 becomes 0.5 * 1.4 =
    // 0.7, not 1.4.
    b.weights[W][card("9H")] = 0.5f;
    b.boost_suit(W, 1);
    for (Seat s = 0; s < 4; ++s)
        for (Card c = 0; c < 32; ++c) {
            const float base = (s == W && c == card("9H")) ? 0.5f : 1.0f;
            EXPECT_EQ(b.weights[s][c], s == W && suit_of(c) == 1 ? base * 1.4f : base);
        }
}

TEST(CardBeliefs, HighestTrumpInTrick) {
    GameState g = deal_state(DEAL_A, W);
    g.phase = Phase::Playing;
    g.trick_leader = E;
    // Indexed by seat and not by order of play: with East leading, North's 9S is the fourth card.
    g.current_trick = {card("9S"), card("7H"), card("JH"), card("8S")}; // by seat
    struct Case {
        std::uint8_t count;
        Suit trump;
        bool found;
        Rank rank;
    };
    // From East: 7H, JH, 8S, 9S.
    for (const Case& c : {Case{0, 0, false, 0}, Case{2, 0, false, 0}, Case{3, 0, true, 1},
                          Case{4, 0, true, 2}, Case{4, 1, true, 3}, Case{1, 1, true, 0},
                          Case{4, 2, false, 0}}) {
        // The count limits how many slots are read from the leader on. With spades as trump, 3
        // cards reach West's 8S, rank 1, and 4 reach North's 9S, rank 2; the first 2 cards hold no
        // spade.
        g.trick_count = c.count;
        const auto [found, rank] = highest_trump_in_trick(g, c.trump);
        EXPECT_EQ(found, c.found) << int(c.count) << " " << int(c.trump);
        if (c.found) {
            EXPECT_EQ(rank, c.rank) << int(c.count) << " " << int(c.trump);
        }
    }
}

// Values outside the rules are never used as an index: the tracker treats
// them as no evidence. Run under the sanitizers, this is the real check.
TEST(CardBeliefs, OutOfRangeInputsAreNoEvidence) {
    GameState base = deal_state(DEAL_A, W);
    CardBeliefs b0 = CardBeliefs::create(base, S);
    replay(base, b0, "1 0 0 0 10D 7D");
    const CardWeights start = b0.weights;

    // Takes the column that must be cleared, or -1 for none; any other change from the start
    // weights fails.
    auto expect_only_cleared = [&](const CardBeliefs& b, int cleared) {
        CardWeights want = start;
        if (cleared >= 0)
            for (auto& row : want) row[cleared] = 0.0f;
        EXPECT_EQ(b.weights, want);
    };
    {
        CardBeliefs b = b0;
        for (std::uint8_t a : {32, 100, 255}) b.observe(base, W, a);
        for (Seat s : {4, 9, 255}) b.observe(base, s, card("JD"));
        expect_only_cleared(b, -1);
    }
    {
        GameState g = base;
        // Without a lead card there is no suit to follow, so no void can be drawn from West's ace
        // of clubs. The card itself was still played and is cleared in all rows.
        g.current_trick[g.trick_leader] = NO_CARD; // the lead slot lost its card
        CardBeliefs b = b0;
        b.observe(g, W, card("AC"));
        expect_only_cleared(b, card("AC"));
    }
    {
        GameState g = base;
        // Suits run from 0 to 3. With trump 6 even the void in diamonds is not concluded, and the
        // helper calls below must each leave the table as it is.
        g.contract.trump = 6;
        CardBeliefs b = b0;
        b.observe(g, W, card("AC"));
        expect_only_cleared(b, card("AC"));
        b.apply_belote_constraints(g);
        b.exclude_higher_trumps(W, 6, 0);
        b.exclude_higher_trumps(W, 0, 9);
        b.exclude_higher_trumps(7, 0, 0);
        b.boost_suit(W, 4);
        b.boost_suit(4, 0);
        expect_only_cleared(b, card("AC"));
        EXPECT_FALSE(highest_trump_in_trick(g, 6).found);
    }
    {
        GameState g = base;
        // Leader, count and one slot are all out of range at once. The result is not fixed here
        // beyond finite weights that are not negative.
        g.trick_leader = 200;
        g.trick_count = 250;
        g.current_trick = {card("10D"), 77, card("7D"), NO_CARD};
        CardBeliefs b = b0;
        b.observe(g, W, card("AC")); // must not read outside the trick
        for (const auto& row : b.weights)
            for (float w : row) EXPECT_TRUE(std::isfinite(w) && w >= 0.0f);
    }
    {
        GameState g = base;
        g.phase = Phase::Bidding;
        // Coinche and surcoinche, 41 and 42, weigh cards by the suit bid; with suit 9 they must
        // change nothing. 43 and 200 lie past the bid codes.
        g.bid_suit = 9;
        CardBeliefs b = b0;
        for (std::uint8_t a : {41, 42, 43, 200}) b.observe(g, W, a);
        expect_only_cleared(b, -1);
    }
    {
        GameState g = base;
        g.phase = Phase::Done;
        CardBeliefs b = b0;
        b.observe(g, W, card("AC")); // the deal is over: no card is cleared
        expect_only_cleared(b, -1);
    }
}

// ---------------------------------------------------------------------------
// Random legal deals.

// Facts every tracker keeps about the true deal, soft rules or not.
void check_facts(const CardBeliefs& b, const GameState& g) {
    for (Seat s = 0; s < 4; ++s)
        for (Card c = 0; c < 32; ++c) {
            const float w = b.weights[s][c];
            ASSERT_TRUE(std::isfinite(w) && w >= 0.0f);
            if (in_mask(g.played, c)) {
                ASSERT_EQ(w, 0.0f) << "played card " << int(c);
            }
            // The observer sees its own hand, so its row is exact: 1 for a card still held, 0 for
            // any other, with no scaling by soft rules.
            if (s == b.observer) {
                ASSERT_EQ(w, in_mask(g.hands[s], c) ? 1.0f : 0.0f);
            } else if (in_mask(g.hands[s], c)) {
                // Hard rules only remove what the play has ruled out: a card's
                // real holder keeps a positive weight.
                ASSERT_GT(w, 0.0f) << int(s) << " " << int(c);
            }
        }
}

TEST(CardBeliefsRandom, InvariantsOverLegalDeals) {
    Rng rng = Rng::from_seed(2107);
    int played_deals = 0;
    for (int d = 0; d < 400; ++d) {
        const Seat dealer = static_cast<Seat>(rng.next_u32() >> 30);
        GameState g = GameState::random_deal(dealer, rng);
        const Seat obs = static_cast<Seat>(rng.next_u32() >> 30);
        CardBeliefs soft = CardBeliefs::create(g, obs);
        // Both trackers start from the same table and observe the same actions, so a difference
        // between them can come from the soft rules alone.
        CardBeliefs hard = soft;
        hard.soft = false;
        for (int step = 0; g.phase != Phase::Done; ++step) {
            check_facts(soft, g);
            check_facts(hard, g);
            for (Seat s = 0; s < 4; ++s)
                for (Card c = 0; c < 32; ++c) {
                    const float h = hard.weights[s][c];
                    ASSERT_TRUE(h == 0.0f || h == 1.0f) << "soft off gave " << h;
                    // The soft rules only scale: both trackers hold the same zeros.
                    ASSERT_EQ(h, soft.weights[s][c] > 0.0f ? 1.0f : 0.0f);
                }
            // Steps 3, 10, 17 and so on, which samples positions along the deal without building a
            // tracker at each one.
            if (step % 7 == 3) {
                // A tracker started from this position keeps the same facts.
                CardBeliefs late = CardBeliefs::create(g, obs);
                check_facts(late, g);
            }

            std::uint64_t legal = legal_actions(g);
            // Bit 0 is the pass. On about half of the bidding turns it is the one action left to
            // draw.
            if (g.phase == Phase::Bidding && (rng.next_u32() & 1)) legal &= 1; // pass often
            const std::uint8_t a = random_action(legal, rng);
            const Seat seat = g.current_player;
            const CardWeights before = hard.weights;
            // Taken before the action, like the weights above: a hard zero may come back only for
            // a card that these facts say the seat must hold.
            const BeloteInference facts = belote_inference(g);
            soft.observe(g, seat, a);
            hard.observe(g, seat, a);
            for (Seat s = 0; s < 4; ++s)
                for (Card c = 0; c < 32; ++c)
                    if (before[s][c] == 0.0f && hard.weights[s][c] != 0.0f) {
                        ASSERT_TRUE(in_mask(facts.must_hold[s], c))
                            << "hard zero revived: seat " << int(s) << " card " << int(c);
                    }
            g.step(a);
        }
        soft.apply_belote_constraints(g);
        check_facts(soft, g);
        // A deal that is passed out ends with no trick. After eight tricks the 32 cards are gone,
        // so each weight must be 0.
        if (g.completed_tricks() == 8) {
            ++played_deals;
            for (const auto& row : soft.weights)
                for (float w : row) EXPECT_EQ(w, 0.0f);
        }
    }
    EXPECT_GT(played_deals, 200); // most auctions reach the play
}

TEST(CardBeliefs, PlainValue) {
    // This leaves four bytes at most for the observer and the soft flag. The next two checks fix
    // the layout: weights first, the observer right behind them.
    static_assert(sizeof(CardBeliefs) <= sizeof(CardWeights) + 4);
    static_assert(offsetof(CardBeliefs, weights) == 0);
    static_assert(offsetof(CardBeliefs, observer) == sizeof(CardWeights));
    GameState g = deal_state(DEAL_A, W);
    CardBeliefs a = CardBeliefs::create(g, E);
    CardBeliefs copy = a;
    // North's pass scales its 9s and jacks in this tracker alone, so the two tables must now
    // differ.
    a.observe(g, N, 0);
    EXPECT_NE(a.weights, copy.weights); // copies are independent
}

} // namespace
