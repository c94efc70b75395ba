/*
 * Checks the engine's tables, game state and state checks against values worked out by hand or
 * recomputed from another table. The first tests fix the numbering of cards and bids, the points,
 * the byte layout and the text forms. The state checks then start from a position that passes,
 * alter it and expect the matching fault, where nullptr, or seat 4 for a short hand, means that
 * nothing is wrong. Cases given by byte offset go through to_bytes and from_bytes, so they depend
 * on that layout. Each test builds its own state and generator, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <numeric>

#include "engine/bidding.hpp"
#include "engine/game.hpp"

using namespace duvrel::engine;
using duvrel::platform::Rng;

TEST(Tables, CardsAndPoints) {
    // A card is suit * 8 + rank, so 31 is suit 3, rank 7. The ranks run 7, 8, 9, J, Q, K, 10, A,
    // which puts the queen of suit 1 at 8 + 4 = 12.
    EXPECT_EQ(suit_of(31), 3);
    EXPECT_EQ(rank_of(31), 7);
    EXPECT_EQ(make_card(1, QUEEN), 12);
    EXPECT_EQ(make_card(1, KING), 13);
    EXPECT_EQ(make_card(3, ACE), 31);
    EXPECT_EQ(make_card(0, SEVEN), 0);
    // One plain suit is worth 30 and the trump suit 62, so a deal holds 3 * 30 + 62 = 152 points
    // in cards and 162 with the last trick.
    EXPECT_EQ(std::accumulate(CARD_POINTS.begin(), CARD_POINTS.end(), 0), 30);
    EXPECT_EQ(std::accumulate(TRUMP_POINTS.begin(), TRUMP_POINTS.end(), 0), 62);
    for (Suit trump = 0; trump < 4; ++trump) {
        int total = 0;
        for (Card c = 0; c < 32; ++c) total += card_points(c, trump);
        EXPECT_EQ(total + 10, DEAL_POINTS); // with the last trick's 10
    }
}

// Rebuilds each mask from TRUMP_STRENGTH: bit o is set when rank o is stronger than rank r. The
// two tables have to be changed together.
TEST(Tables, TrumpBeatsFollowsStrength) {
    for (Rank r = 0; r < 8; ++r) {
        std::uint8_t expect = 0;
        for (Rank o = 0; o < 8; ++o)
            if (TRUMP_STRENGTH[o] > TRUMP_STRENGTH[r]) expect |= std::uint8_t(1u << o);
        EXPECT_EQ(TRUMP_BEATS[r], expect) << int(r);
    }
    EXPECT_EQ(TRUMP_BEATS[3], 0); // nothing beats the jack
    // The seven is the weakest trump, so every rank but its own bit 0 beats it.
    EXPECT_EQ(TRUMP_BEATS[0], 0xFE);
}

TEST(Tables, BidCodes) {
    struct Case { BidAction code; std::uint8_t value; Suit suit; };
    // For values 8 to 16 the code is 1 + (value - 8) * 4 + suit, so 16 in suit 3 gives 1 + 32 + 3
    // = 36. Value 25 breaks the run and takes the next four codes, 37 to 40.
    for (auto c : {Case{1, 8, 0}, Case{4, 8, 3}, Case{5, 9, 0}, Case{36, 16, 3}, Case{37, 25, 0},
                   Case{40, 25, 3}}) {
        EXPECT_EQ(decode_bid(c.code).value, c.value);
        EXPECT_EQ(decode_bid(c.code).suit, c.suit);
        EXPECT_EQ(encode_bid(c.value, c.suit), c.code);
    }
}

TEST(GameState, RandomDealIsSeededAndCoversTheDeck) {
    for (std::uint64_t seed : {0ull, 1ull, 7ull, 123456789ull}) {
        Rng a = Rng::from_seed(seed), b = Rng::from_seed(seed);
        const GameState x = GameState::random_deal(2, a), y = GameState::random_deal(2, b);
        EXPECT_EQ(to_bytes(x), to_bytes(y));
        CardMask all = 0;
        for (CardMask h : x.hands) {
            EXPECT_EQ(popcount(h), 8);
            // Tested before the hand is merged into the union; afterwards the overlap would always
            // be the hand itself.
            EXPECT_EQ(all & h, 0u);
            all |= h;
        }
        EXPECT_EQ(all, ALL_CARDS);
    }
}

TEST(GameState, FreshDealBytes) {
    Rng rng = Rng::from_seed(3);
    const auto b = to_bytes(GameState::random_deal(3, rng));
    // The four slots of the trick on the table; 255 marks an empty one.
    for (int i = 16; i < 20; ++i) EXPECT_EQ(b[i], 255);
    // The history: 8 tricks of 4 slots make 32 bytes, all empty.
    for (int i = 52; i < 84; ++i) EXPECT_EQ(b[i], 255);
    for (int i = 20; i < 35; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[35], 0); // dealer 3: North speaks first
    EXPECT_EQ(b[36], 0);
    EXPECT_EQ(b[37], 3);
    EXPECT_EQ(b[38], 0);
    for (int i = 40; i < 52; ++i) EXPECT_EQ(b[i], 0);
    // The seat after the dealer speaks first, wrapping from 3 to 0 as above.
    EXPECT_EQ(GameState::from_hands(0, {}).current_player, 1);
}

TEST(Text, CardsAndState) {
    // Bit 14 is 1 * 8 + 6, the ten of hearts, and bit 23 is 2 * 8 + 7, the ace of diamonds.
    EXPECT_EQ(display_cards(bit(0) | bit(14) | bit(23)), "7S 10H AD");
    EXPECT_EQ(display_cards(0), "");
    EXPECT_EQ(display_cards(0xFF), "7S 8S 9S JS QS KS 10S AS");
    // Each byte of a mask is one suit, so every player holds a complete suit.
    GameState g = GameState::from_hands(0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000});
    EXPECT_EQ(display_state(g),
              "GameState { phase=Bidding, player=1, dealer=0, P0: [7S 8S 9S JS QS KS 10S AS] "
              "P1: [7H 8H 9H JH QH KH 10H AH] P2: [7D 8D 9D JD QD KD 10D AD] "
              "P3: [7C 8C 9C JC QC KC 10C AC] pts=[0,0] tricks=[0,0] }");
    g.phase = Phase::Done;
    g.hands = {};
    // The value is kept in tens, so 25 is shown as 250.
    g.contract = {2, 25, 1, 1};
    EXPECT_EQ(display_state(g), "GameState { phase=Done, player=1, dealer=0, "
                                "contract={trump=2, val=250, team=1, coinche=1}, "
                                "P0: [] P1: [] P2: [] P3: [] pts=[0,0] tricks=[0,0] }");
}

TEST(StateCheck, RefusesBytesTheEngineWouldIndexBy) {
    Rng rng = Rng::from_seed(9);
    const GameState fresh = GameState::random_deal(1, rng);
    EXPECT_EQ(unplayable_field(fresh), nullptr);
    struct Case {
        int offset;
        std::uint8_t value;
        const char* field;
    };
    // Most rows put a byte just outside its field's range, such as 4 for a seat or 32 for a card.
    // The row for offset 52 uses a valid card, 0, which is wrong because a fresh deal has no
    // completed trick to hold it.
    const Case cases[] = {
        {36, 3, "phase"},           {36, 255, "phase"},        {35, 4, "current_player"},
        {20, 4, "trick_leader"},    {37, 4, "dealer"},         {21, 5, "trick_count"},
        {22, 4, "contract.trump"},  {23, 7, "contract.value"}, {24, 2, "contract.team"},
        {25, 3, "contract.coinche"}, {30, 17, "bid_value"},    {31, 4, "bid_suit"},
        {32, 4, "bidder"},          {34, 3, "auction_coinche"}, {48, 3, "belote"},
        {51, 4, "belote_seat"},     {17, 32, "current_trick"}, {28, 9, "tricks_won"},
        {52, 0, "history"},         {33, 4, "passes"},         {33, 5, "passes"},
    };
    for (const Case& c : cases) {
        // Copied afresh for each row, so exactly one byte differs from a playable state.
        auto b = to_bytes(fresh);
        b[c.offset] = c.value;
        const char* field = unplayable_field(from_bytes(b));
        ASSERT_NE(field, nullptr) << c.offset;
        EXPECT_STREQ(field, c.field) << c.offset;
    }
    // Four passes are the end of an auction, never part of an open one: a
    // state with four in the auction would step to five.
    GameState four = fresh;
    four.passes = 4;
    EXPECT_STREQ(unplayable_field(four), "passes");
    four.phase = Phase::Done;
    EXPECT_EQ(unplayable_field(four), nullptr);
    // An auction after eight completed tricks: its play would have no
    // history slot left.
    GameState late = fresh;
    late.tricks_won = {5, 3};
    // Filled so that the history agrees with eight tricks and the trick count is what gets
    // reported. The repeated cards don't matter to unplayable_field; card_in_two_places looks for
    // those.
    for (auto& t : late.history) t = {0, 1, 2, 3};
    EXPECT_STREQ(unplayable_field(late), "tricks_won");
    late.phase = Phase::Done;
    EXPECT_EQ(unplayable_field(late), nullptr);
    // Playing: the trick on the table must be consistent with the mover.
    GameState p = fresh;
    p.phase = Phase::Playing;
    // The mover must be the leader plus the number of cards on the table, modulo 4: seat 2 with
    // none, seat 3 after one.
    p.trick_leader = p.current_player = 2;
    EXPECT_EQ(unplayable_field(p), nullptr);
    p.trick_count = 1; // the leader's card is missing
    EXPECT_STREQ(unplayable_field(p), "current_trick");
    // Trick slots are indexed by seat, so the leader's card goes in slot 2. That settles the
    // trick, and the mover, still 2, becomes the fault.
    p.current_trick[2] = 5;
    EXPECT_STREQ(unplayable_field(p), "current_player");
    p.current_player = 3;
    EXPECT_EQ(unplayable_field(p), nullptr);
    // Eight tricks are claimed while the history is empty.
    p.tricks_won = {4, 4};
    EXPECT_STREQ(unplayable_field(p), "history");
}

TEST(StateCheck, FindsACardHeldInTwoPlaces) {
    Rng rng = Rng::from_seed(10);
    GameState g = GameState::random_deal(2, rng);
    g.phase = Phase::Playing;
    g.trick_leader = g.current_player = 3;
    // Seat 3 has led its lowest card; one completed trick holds four others.
    const Card led = static_cast<Card>(std::countr_zero(g.hands[3]));
    g.hands[3] &= ~bit(led);
    g.current_trick[3] = led;
    g.trick_count = 1;
    g.current_player = 0;
    g.played = bit(led);
    g.tricks_won = {1, 0};
    for (Seat s = 0; s < 4; ++s) {
        // Takes the highest card, which can't be the one led because that has already left the
        // hand.
        const Card c = static_cast<Card>(31 - std::countl_zero(g.hands[s]));
        g.hands[s] &= ~bit(c);
        g.history[0][s] = c;
        g.played |= bit(c);
    }
    // The base must pass first, so that any fault below comes from the row's change.
    ASSERT_EQ(unplayable_field(g), nullptr);
    EXPECT_EQ(card_in_two_places(g), nullptr);

    const Card in_trick = g.history[0][1];
    struct Case {
        const char* name;
        std::function<void(GameState&)> change;
        const char* fault;
    };
    // A card out of the hands can show in the table slots, the completed tricks or the played
    // mask, and the rows make each of them reveal the duplicate alone. When a card is both on the
    // table and in the mask, the table is named. x & -x isolates the lowest card of a hand.
    const Case cases[] = {
        {"two hands", [](GameState& x) { x.hands[1] |= x.hands[0] & -x.hands[0]; },
         "a card is in two hands"},
        {"table", [&](GameState& x) { x.hands[0] |= bit(led); },
         "a card is both in a hand and on the table"},
        {"table, not played", [&](GameState& x) {
             x.hands[2] |= bit(led);
             // With the mask bit cleared, the table slot is the one trace left of the card.
             x.played &= ~bit(led);
         },
         "a card is both in a hand and on the table"},
        {"played", [&](GameState& x) { x.hands[2] |= bit(in_trick); },
         "a card is both in a hand and played"},
        {"completed trick only", [&](GameState& x) {
             x.hands[2] |= bit(in_trick);
             x.played &= ~bit(in_trick);
         },
         "a card is both in a hand and played"},
        {"played mask only", [](GameState& x) {
             const CardMask c = x.hands[0] & -x.hands[0];
             x.played |= c;
         },
         "a card is both in a hand and played"},
    };
    for (const Case& c : cases) {
        GameState x = g;
        c.change(x);
        EXPECT_STREQ(card_in_two_places(x), c.fault) << c.name;
    }
    // Bytes out of range are read without harm: empty slots, a trick count
    // above 8.
    GameState odd = g;
    odd.tricks_won = {200, 200};
    odd.current_trick = {NO_CARD, 40, NO_CARD, NO_CARD};
    EXPECT_EQ(card_in_two_places(odd), nullptr);

    // The searches also refuse a hand of more than eight cards (no move list
    // holds them); eight, or fewer, are searchable.
    EXPECT_EQ(unsearchable_hands(g), nullptr);
    GameState nine = g;
    const CardMask moved = nine.hands[1] & -nine.hands[1];
    nine.hands[1] &= ~moved;
    // Seat 0 held seven cards, so this makes eight. Cards are moved, not copied, to keep
    // duplicates out of the size check.
    nine.hands[0] |= moved;
    ASSERT_EQ(std::popcount(nine.hands[0]), 8);
    EXPECT_EQ(unsearchable_hands(nine), nullptr);
    const CardMask more = nine.hands[2] & -nine.hands[2];
    nine.hands[2] &= ~more;
    nine.hands[0] |= more;
    EXPECT_EQ(card_in_two_places(nine), nullptr);
    EXPECT_STREQ(unsearchable_hands(nine), "a hand holds more than 8 cards");
    // Now both faults are present, and the duplicate card is reported ahead of the hand size.
    nine.hands[1] |= nine.hands[0] & -nine.hands[0];
    EXPECT_STREQ(unsearchable_hands(nine), "a card is in two hands");
}

TEST(StateCheck, ShortHandSeat) {
    Rng rng = Rng::from_seed(2);
    GameState g = GameState::random_deal(3, rng);
    EXPECT_EQ(short_hand_seat(g), 4);
    GameState short_east = g;
    // x & (x - 1) clears the lowest set bit, leaving East seven cards where eight are due.
    short_east.hands[1] &= short_east.hands[1] - 1;
    EXPECT_EQ(short_hand_seat(short_east), 1);
    // Mid-trick a seat that has played holds one card fewer.
    g.step(1);
    for (int i = 0; i < 3; ++i) g.step(PASS);
    g.step(lowest_card(legal_moves(g))); // North leads
    EXPECT_EQ(short_hand_seat(g), 4);
    GameState short_north = g;
    // North has a card on the table, so seven are due and six are too few.
    short_north.hands[0] &= short_north.hands[0] - 1;
    EXPECT_EQ(short_hand_seat(short_north), 0);
    // An auction after eight completed tricks would have no trick to play.
    GameState late = GameState::from_hands(3, g.hands);
    late.tricks_won = {5, 3};
    // With no trick left to play, the seat to move is named, whatever the hands hold.
    EXPECT_EQ(short_hand_seat(late), late.current_player);
    late.phase = Phase::Done;
    // Once the deal is done no hand is measured, so the cards still held here don't count as a
    // fault.
    EXPECT_EQ(short_hand_seat(late), 4);
}
