/*
 * Keeps one observer's estimate of where each card lies and updates it one action at a time.
 * create sets the starting weights from the observer's own hand and the known voids, then observe
 * is fed each action together with the position as it stood before that action. Bids only scale
 * weights, while cards first clear what the rules of play disprove and then scale the rest.
 * Scaling multiplies by positive factors, so a weight at 0 stays at 0 through all the soft
 * evidence, and only a belote fact can lift it again. Factors accumulate over the auction and the
 * play: two passes by one seat leave its jacks at 0.6 * 0.6 = 0.36.
 */
#include "belief/card_beliefs.hpp"

#include <algorithm>

#include "engine/play.hpp"
#include "platform/fatal.hpp"

namespace duvrel::belief {

using engine::ACE;
using engine::Card;
using engine::EIGHT;
using engine::GameState;
using engine::JACK;
using engine::KING;
using engine::NINE;
using engine::Phase;
using engine::QUEEN;
using engine::Rank;
using engine::Seat;
using engine::SEVEN;
using engine::Suit;
using engine::TEN;
using engine::TRUMP_STRENGTH;

namespace {

// Index into a seat's row of 32 weights: suit 2 with rank 3 (the J) gives 8 * 2 + 3 = 19. Callers
// keep s at most 3 and r at most 7, as nothing is checked here.
constexpr int cell(Suit s, Rank r) { return 8 * s + r; }

// The two seats that are neither the actor nor the observer.
struct Others {
    std::array<Seat, 2> seats;
};
// Callers have already returned when the seat is the observer, so exactly two seats remain and
// both slots get filled. The observer is left out because its own cards are known and must not be
// reweighted.
Others others_of(Seat seat, Seat observer) {
    Others o{};
    int k = 0;
    for (Seat s = 0; s < 4 && k < 2; ++s)
        if (s != seat && s != observer) o.seats[k++] = s;
    return o;
}

// The seat currently winning the trick on the table (n >= 1 cards, leader's
// slot holding a card). A trump lead starts the best trump; after that only a
// stronger trump takes over, and before any trump a higher card of the led
// suit does.
Seat winner_so_far(const GameState& g, Suit trump) {
    const Seat leader = g.trick_leader & 3;
    const int n = std::min<int>(g.trick_count, 4);
    Seat winner = leader;
    Card top = g.current_trick[leader];
    const Suit led = engine::suit_of(top);
    bool trump_seen = led == trump;
    for (int i = 1; i < n; ++i) {
        const Seat s = static_cast<Seat>((leader + i) & 3);
        const Card c = g.current_trick[s];
        if (c >= 32) continue;
        const Suit suit = engine::suit_of(c);
        const Rank rank = engine::rank_of(c);
        const Rank top_rank = engine::rank_of(top);
        // Plain ranks compare by index, which runs 7, 8, 9, J, Q, K, 10, A, so a 10 beats a K.
        // Trumps need TRUMP_STRENGTH instead, because the J and the 9 rank above the ace there. A
        // card that is neither trump nor of the led suit can't win.
        const bool takes_over = suit == trump
                                    ? !trump_seen || TRUMP_STRENGTH[rank] > TRUMP_STRENGTH[top_rank]
                                    : !trump_seen && suit == led && rank > top_rank;
        if (takes_over) {
            winner = s;
            top = c;
            trump_seen = trump_seen || suit == trump;
        }
    }
    return winner;
}

} // namespace

HighestTrump highest_trump_in_trick(const GameState& g, Suit trump) {
    const Seat leader = g.trick_leader & 3;
    const int n = std::min<int>(g.trick_count, 4);
    HighestTrump best{false, 0};
    for (int i = 0; i < n; ++i) {
        const Card c = g.current_trick[(leader + i) & 3];
        if (c >= 32 || engine::suit_of(c) != trump) continue;
        const Rank r = engine::rank_of(c);
        // The found test comes first because best.rank starts at 0, which is also the rank of the
        // 7: without it a 7 of trumps played alone would not count as a trump on the table.
        if (!best.found || TRUMP_STRENGTH[r] > TRUMP_STRENGTH[best.rank]) best = {true, r};
    }
    return best;
}

CardBeliefs CardBeliefs::create(const GameState& g, Seat observer) {
    if (observer > 3) fatal("CardBeliefs: observer seat out of range");
    CardBeliefs b{};
    b.observer = observer;
    b.soft = true;
    // Cards already played keep the 0 from the value initialisation in every row.
    for (Card c : engine::cards(~g.played)) {
        // A card in the observer's hand gets weight in that row only, so the other three seats
        // stay at 0 for it. In the same way, cards the observer does not hold stay at 0 in its own
        // row.
        if (g.hands[observer] & engine::bit(c)) {
            b.weights[observer][c] = 1.0f;
            continue;
        }
        const Suit suit = engine::suit_of(c);
        for (Seat s = 0; s < 4; ++s)
            if (s != observer && !((g.voids[s] >> suit) & 1)) b.weights[s][c] = 1.0f;
    }
    // This has to follow the loop, which would otherwise overwrite the zeros of the belote facts
    // with 1.
    b.apply_belote_constraints(g);
    return b;
}

void CardBeliefs::apply_belote_constraints(const GameState& g) {
    // The inference locates the trump queen and king; without a trump suit
    // there is nothing to locate (and no card index to form).
    if (g.phase != Phase::Bidding && g.contract.trump > 3) return;
    const engine::BeloteInference inf = engine::belote_inference(g);
    bool any = false;
    for (int s = 0; s < 4; ++s) any = any || inf.must_hold[s] || inf.cannot_hold[s];
    if (!any) return;
    // The zeros go in before the must-hold pass, so a card named by both masks for one seat ends
    // above 0.
    for (int s = 0; s < 4; ++s)
        for (Card c : engine::cards(inf.cannot_hold[s])) weights[s][c] = 0.0f;
    // Only a weight that is not positive is raised, so a card that soft evidence has already
    // scaled to 2.5, say, keeps that value instead of falling back to 1.
    for (int s = 0; s < 4; ++s)
        for (Card c : engine::cards(inf.must_hold[s]))
            if (!(weights[s][c] > 0.0f)) weights[s][c] = 1.0f;
}

// The rank check guards the TRUMP_BEATS lookup. Bit r of the entry marks a rank that beats the
// given one, so for the ace the J and the 9 are cleared. The given rank itself keeps its weight.
void CardBeliefs::exclude_higher_trumps(Seat seat, Suit trump, Rank rank) {
    if (seat > 3 || trump > 3 || rank > 7) return;
    const std::uint8_t beats = engine::TRUMP_BEATS[rank];
    for (Rank r = 0; r < 8; ++r)
        if ((beats >> r) & 1) weights[seat][cell(trump, r)] = 0.0f;
}

void CardBeliefs::boost_suit(Seat seat, Suit suit) {
    if (seat > 3 || suit > 3) return;
    for (Rank r = 0; r < 8; ++r) weights[seat][cell(suit, r)] *= 1.4f;
}

namespace {

// Runs only for seats other than the observer and only with soft evidence on. The branches split
// the codes by upper bound, so their order matters: the arithmetic for suit bids is right only
// once a pass has been taken out.
void observe_bid(CardBeliefs& b, const GameState& g, Seat seat, std::uint8_t action) {
    auto& row = b.weights[seat];
    if (action == engine::PASS) {
        for (Suit s = 0; s < 4; ++s) {
            row[cell(s, NINE)] *= 0.7f;
            row[cell(s, JACK)] *= 0.6f;
        }
    } else if (action < engine::CAPOT_FIRST) {
        // Undoes bid_of: action 10 gives 9 >> 2 = 2 for the level index and 9 & 3 = 1 for the
        // suit.
        const int level = (action - 1) >> 2;
        const Suit s = static_cast<Suit>((action - 1) & 3);
        // The higher the bid, the stronger the evidence. With f = 2 the 9 is multiplied by 4.25,
        // the J by 6.75 and the ace by 2.75; with f = 0 the factors are 3, 5 and 2.
        const float f = static_cast<float>(std::max(engine::BID_VALUES[level] - 8, 0));
        // Each multiplier is formed first, then applied as one product.
        const float m9 = 0.625f * f + 3.0f;
        const float mj = 0.875f * f + 5.0f;
        const float ma = 0.375f * f + 2.0f;
        row[cell(s, NINE)] *= m9;
        row[cell(s, JACK)] *= mj;
        row[cell(s, ACE)] *= ma;
    } else if (action < engine::COINCHE) {
        const Suit s = static_cast<Suit>(action - engine::CAPOT_FIRST);
        row[cell(s, JACK)] *= 15.0f;
        row[cell(s, NINE)] *= 10.0f;
        row[cell(s, ACE)] *= 8.0f;
        for (Suit o = 0; o < 4; ++o)
            if (o != s) row[cell(o, ACE)] *= 4.0f;
    } else if (action == engine::COINCHE) {
        // The suit comes from the position, as the code of a coinche carries none. The player who
        // doubles is taken to be strong in the trumps of the standing bid and to hold aces
        // elsewhere.
        const Suit s = g.bid_suit;
        if (s > 3) return;
        row[cell(s, NINE)] *= 2.5f;
        row[cell(s, JACK)] *= 3.0f;
        for (Suit o = 0; o < 4; ++o)
            if (o != s) row[cell(o, ACE)] *= 2.0f;
    } else if (action == engine::SURCOINCHE) {
        const Suit s = g.bid_suit;
        if (s > 3) return;
        // The factors stack: the 9 and the J of the suit end at 2 * 1.5 = 3, the other six cards
        // at 2.
        for (Rank r = 0; r < 8; ++r) row[cell(s, r)] *= 2.0f;
        row[cell(s, NINE)] *= 1.5f;
        row[cell(s, JACK)] *= 1.5f;
    }
    // Codes above 42 are not actions of the auction: no evidence.
}

// The card just led is already at 0 in every row, so scaling the whole suit can't bring it back.
void soft_lead(CardBeliefs& b, Seat seat, Suit suit, Rank rank, Suit trump) {
    auto& row = b.weights[seat];
    const Others others = others_of(seat, b.observer);
    if (suit == trump) {
        for (Rank r = 0; r < 8; ++r) row[cell(suit, r)] *= 1.8f;
        return;
    }
    switch (rank) {
    case TEN: row[cell(suit, ACE)] *= 2.0f; break;
    // The leader is credited with the K and the 10 behind the ace, and the two other hidden seats
    // lose a little weight on both. The weights are not normalised, so the two sides need not
    // balance.
    case ACE:
        row[cell(suit, KING)] *= 1.8f;
        row[cell(suit, TEN)] *= 2.5f;
        for (Seat o : others.seats) {
            b.weights[o][cell(suit, KING)] *= 0.8f;
            b.weights[o][cell(suit, TEN)] *= 0.7f;
        }
        break;
    case KING: row[cell(suit, ACE)] *= 1.8f; break;
    // A low lead speaks against the leader holding the ace or the 10, so the weight shifts towards
    // the other two hidden seats.
    case SEVEN:
    case EIGHT:
        row[cell(suit, ACE)] *= 0.65f;
        row[cell(suit, TEN)] *= 0.7f;
        for (Seat o : others.seats) {
            b.weights[o][cell(suit, ACE)] *= 1.3f;
            b.weights[o][cell(suit, TEN)] *= 1.2f;
        }
        break;
    default: break; // 9, J, Q: no evidence
    }
}

// After a card that did not follow the led suit.
void soft_off_suit(CardBeliefs& b, Seat seat, Suit suit, Rank rank, Suit trump) {
    const Others others = others_of(seat, b.observer);
    // A low trump hints that the 9 and the J lie with the others, while playing one of those two
    // raises all the remaining trumps of the seat that played it.
    if (suit == trump) {
        switch (rank) {
        case SEVEN:
        case EIGHT:
        case QUEEN:
            for (Seat o : others.seats) {
                b.weights[o][cell(trump, NINE)] *= 1.3f;
                b.weights[o][cell(trump, JACK)] *= 1.4f;
            }
            break;
        case NINE:
        case JACK: b.boost_suit(seat, trump); break;
        default: break; // K, 10, A
        }
        return;
    }
    auto& row = b.weights[seat];
    // Throwing a card of a side suit lowers this seat's ace and 10 of that same suit, not of the
    // suit that was led.
    row[cell(suit, ACE)] *= 0.75f;
    row[cell(suit, TEN)] *= 0.8f;
    for (Seat o : others.seats) {
        b.weights[o][cell(suit, ACE)] *= 1.2f;
        b.weights[o][cell(suit, TEN)] *= 1.15f;
    }
}

void observe_card(CardBeliefs& b, const GameState& g, Seat seat, Card c) {
    // A played card is gone for all four seats, and this must happen even when the observer or an
    // unset trump suit ends the function below.
    for (auto& row : b.weights) row[c] = 0.0f;
    if (seat == b.observer) return;
    const Suit trump = g.contract.trump;
    if (trump > 3) return;
    const Suit suit = engine::suit_of(c);
    const Rank rank = engine::rank_of(c);
    if (g.trick_count == 0) {
        if (b.soft) soft_lead(b, seat, suit, rank, trump);
        return;
    }
    const Card led_card = g.current_trick[g.trick_leader & 3];
    if (led_card >= 32) return; // no lead on the table: nothing to compare with
    const Suit led = engine::suit_of(led_card);

    if (suit == led) {
        // Following trumps below the best one proves no trump above it.
        if (suit == trump) {
            // The position predates the card, so best is what the seat had to beat. A trump K
            // under the 10 shows that the seat holds none of the trumps above the 10: A, 9 and J.
            const HighestTrump best = highest_trump_in_trick(g, trump);
            if (best.found && TRUMP_STRENGTH[rank] < TRUMP_STRENGTH[best.rank])
                b.exclude_higher_trumps(seat, trump, best.rank);
        }
        return;
    }

    auto& row = b.weights[seat];
    // Not following proves a void in the led suit. If trumps were led, this already clears all the
    // seat's trumps.
    for (Rank r = 0; r < 8; ++r) row[cell(led, r)] = 0.0f;
    // A seat whose partner is winning may play any card: nothing follows
    // about its trumps.
    const bool partner_winning = g.trick_count >= 2 && (winner_so_far(g, trump) ^ seat) == 2;
    // With an opponent winning, a seat that can't follow must trump, and must go higher if it can.
    // Playing a lower trump, or discarding on a trump, therefore rules out only the higher ones;
    // discarding with no trump on the table rules out all of them.
    if (!partner_winning) {
        const HighestTrump best = highest_trump_in_trick(g, trump);
        if (suit == trump) {
            if (best.found && TRUMP_STRENGTH[best.rank] > TRUMP_STRENGTH[rank])
                b.exclude_higher_trumps(seat, trump, best.rank);
        } else if (best.found) {
            b.exclude_higher_trumps(seat, trump, best.rank);
        } else {
            for (Rank r = 0; r < 8; ++r) row[cell(trump, r)] = 0.0f;
        }
    }
    if (b.soft) soft_off_suit(b, seat, suit, rank, trump);
}

} // namespace

void CardBeliefs::observe(const GameState& g, Seat seat, std::uint8_t action) {
    // Must run before the card is handled. The position still shows the card unplayed, so applying
    // the belote facts afterwards could raise a card just set to 0 back to 1.
    apply_belote_constraints(g);
    if (seat > 3) return;
    if (g.phase == Phase::Bidding) {
        if (seat != observer && soft) observe_bid(*this, g, seat, action);
    } else if (g.phase == Phase::Playing) {
        // The bound keeps the action usable as a card index into the rows.
        if (action < 32) observe_card(*this, g, seat, action);
    }
}

} // namespace duvrel::belief
