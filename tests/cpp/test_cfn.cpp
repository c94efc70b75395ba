/*
 * Checks a text notation for game positions in both directions: which texts the reader refuses and
 * with what message, which state it builds from the others, and what the writer prints. A text has
 * three sections split by single spaces: dealer and four hands, cards played, then contract or
 * open auction. Hand-written tables and positions come first; after them, seeded random play and
 * random edits of valid texts drive writer and reader against each other. States are compared as
 * bytes through to_bytes, where needed after dropping what the text does not hold. The tests share
 * only a constant and stateless helpers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "engine/bidding.hpp"
#include "engine/cfn.hpp"

using namespace duvrel::engine;
using namespace duvrel::engine::cfn;
using duvrel::platform::Rng;
using duvrel::platform::below;

namespace {

// N all spades, E all hearts, S all diamonds, W all clubs.
const std::string SUITED = "ATKQJ987.../.ATKQJ987../..ATKQJ987./...ATKQJ987";

// Returns "<ok>" for an accepted text, so a case that should have been refused shows up as a plain
// string mismatch instead of a read of an error that is not there.
std::string read_error(std::string_view text) {
    const auto r = from_cfn(text);
    return r ? std::string("<ok>") : r.error().display();
}

// Uses EXPECT because gtest's ASSERT macros need a void function. A refused text therefore records
// a failure and gives back a default state, and the caller keeps running on it.
GameState read_ok(std::string_view text) {
    const auto r = from_cfn(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
    return r ? *r : GameState{};
}

// Walks the string one character at a time: the lead byte gives the length, then the bytes after
// it must have the form 10xxxxxx. For "é" (C3 A9), C3 >> 5 is 6, so n = 2, and A9 & C0 is 80.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // n stays 0 for a byte that cannot start a character, such as a stray continuation byte;
        // the next line refuses it, which also keeps the loop from standing still on n = 0.
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // The length test must come before the inner loop, which reads up to s[i + n - 1]: a text
        // cut in the middle of a character ends here.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A random legal action, biased towards passing so that most deals are played.
std::uint8_t random_action(const GameState& g, Rng& rng) {
    // Bit a of the mask stands for action a. The mask must not be empty, or the draw below would
    // get a bound of 0; callers stop once the phase is Done.
    std::uint64_t pick = legal_actions(g);
    // Three times in five the mask is cut down to bit 0, the pass. The draw happens only during
    // the bidding, since && stops at the phase test.
    if (g.phase == Phase::Bidding && below(rng, 5) < 3) pick = 1;
    // Picks the k-th set bit, counted from 0: each pick &= pick - 1 drops the lowest one. With
    // pick = 10110 in binary and k = 1, 10100 is left and the action is 2.
    int k = static_cast<int>(below(rng, static_cast<std::uint32_t>(std::popcount(pick))));
    while (k--) pick &= pick - 1;
    return static_cast<std::uint8_t>(std::countr_zero(pick));
}

// What the notation carries: everything but the auction bytes once the
// auction is over.
StateBytes carried(GameState g) {
    // Once the auction is over the text names a team and a level, as in "90sEWxx", but not the
    // seat that bid or the passes. The reader leaves these fields at 0, so the original must be
    // zeroed too before comparing. g is a copy, so the caller's state stays intact.
    if (g.phase != Phase::Bidding) {
        g.bid_value = g.bid_suit = g.bidder = g.passes = g.auction_coinche = 0;
    }
    return to_bytes(g);
}

} // namespace

// Many texts hold several faults at once, and the expected message tells which check runs first.
// "n:" followed by "xx yy" must report the dealer, although both later sections are bad as well.
TEST(Cfn, ReaderErrorsInCheckOrder) {
    struct Case {
        std::string text, error;
    };
    // Sound hands, so that reading gets past the first section and the fault under test in the
    // tricks or the contract is the one reported.
    const std::string H = SUITED;
    // Sections are cut at each single space: an empty text counts as one section, and a doubled or
    // trailing space adds an empty one, hence "got 4". Messages quote the input, so the expected
    // strings must match it character for character.
    const std::vector<Case> cases = {
        // The sections
        {"", "invalid CFN format: expected 3 space-separated sections, got 1"},
        {"N:" + H + "  - 0", "invalid CFN format: expected 3 space-separated sections, got 4"},
        {"N:" + H + " - 0 ", "invalid CFN format: expected 3 space-separated sections, got 4"},
        // The colon (checked before the dealer and the other sections)
        {"N" + H + " xx yy", "invalid CFN format: missing ':' in hands section"},
        // The dealer
        {"NE:" + H + " - 0", "invalid dealer: NE"},
        {":" + H + " - 0", "invalid dealer: "},
        {"é:" + H + " - 0", "invalid dealer: é"},
        {"X:" + H + " - 0", "invalid dealer: unknown player 'X'"},
        {"n:" + H + " xx yy", "invalid dealer: unknown player 'n'"},
        // The hands, one after the other
        {"N:AK.Q.J/-/- - 0", "invalid hand: expected 4 hands, got 3"},
        {"N:-/-/-/-/- - 0", "invalid hand: expected 4 hands, got 5"},
        {"N:AK.Q.J/-/-/- - 0", "invalid hand: expected 4 suit groups, got 3 in 'AK.Q.J'"},
        {"N:/-/-/- - 0", "invalid hand: expected 4 suit groups, got 1 in ''"},
        {"N:-/A.K.Q.J.T/-/- - 0", "invalid hand: expected 4 suit groups, got 5 in 'A.K.Q.J.T'"},
        {"N:A.K1..7/-/-/- - 0", "invalid hand: unknown rank '1' in 'A.K1..7'"},
        {"N:A.k../-/-/- - 0", "invalid hand: unknown rank 'k' in 'A.k..'"},
        {"N:A.Ké../-/-/- - 0", "invalid hand: unknown rank 'é' in 'A.Ké..'"},
        {"N:A.€../-/-/- - 0", "invalid hand: unknown rank '€' in 'A.€..'"},
        {"N:😀.../-/-/- - 0", "invalid hand: unknown rank '😀' in '😀...'"},
        {"N:A.../-/A.../- - 0", "overlapping cards between hands/tricks"},
        {"N:A.../A.../x/- - 0", "overlapping cards between hands/tricks"}, // before hand 3
        // The tricks, group by group
        {"N:" + H + " Asx 0", "invalid trick: odd-length trick group 'Asx'"},
        {"N:" + H + " AsKsQsJsTs 0", "invalid trick: trick has 5 cards (max 4)"},
        {"N:" + H + " AsKs/Aé 0", "invalid trick: odd-length trick group 'Aé'"},
        {"N:" + H + " As/é 0", "invalid card: incomplete card"},
        {"N:" + H + " AsKs/Qsé 0", "invalid card: incomplete card"},
        {"N:" + H + " €s 0", "invalid card: incomplete card"},
        {"N:" + H + " Xs 0", "invalid card: unknown rank 'X'"},
        {"N:" + H + " aS 0", "invalid card: unknown rank 'a'"},
        {"N:" + H + " AS 0", "invalid card: unknown suit 'S'"},
        {"N:" + H + " Aés 0", "invalid card: unknown suit 'é'"},
        {"N:" + H + " AsQ€ 0", "invalid card: unknown suit '€'"},
        {"N:" + H + " As/Xs/AsKsQsJsTs 0", "invalid card: unknown rank 'X'"},
        {"N:" + H + " Xs/AsKsQsJsTs 0", "invalid card: unknown rank 'X'"},
        // The contract (after the tricks), then tricks under an auction
        {"N:" + H + " - ", "invalid contract: "},
        {"N:" + H + " - 115hNS", "invalid contract: 115hNS"},
        {"N:" + H + " - 70hNS", "invalid contract: 70hNS"},
        {"N:" + H + " - 170hNS", "invalid contract: 170hNS"},
        {"N:" + H + " - 100hNE", "invalid contract: 100hNE"},
        {"N:" + H + " - 100HNS", "invalid contract: 100HNS"},
        {"N:" + H + " - 100hNSxxx", "invalid contract: 100hNSxxx"},
        {"N:" + H + " - hNS", "invalid contract: hNS"},
        {"N:" + H + " - -100hNS", "invalid contract: -100hNS"},
        {"N:" + H + " - 100éNS", "invalid contract: 100éNS"},
        {"N:" + H + " - 1€0hNS", "invalid contract: 1€0hNS"},
        {"N:" + H + " - bid", "invalid contract: bid"},
        {"N:" + H + " - bid:", "invalid contract: bid:"},
        {"N:" + H + " - bid:95sE/p1/c0/W", "invalid contract: bid:95sE/p1/c0/W"},
        {"N:" + H + " - bid:90sE/p1", "invalid contract: bid:90sE/p1"},
        {"N:" + H + " - bid:90xE/p1/W", "invalid contract: bid:90xE/p1/W"},
        {"N:" + H + " - bid:90sX/p1/W", "invalid contract: bid:90sX/p1/W"},
        {"N:" + H + " - bid:sE/p1/W", "invalid contract: bid:sE/p1/W"},
        {"N:" + H + " - bid:90sE/1/W", "invalid contract: bid:90sE/1/W"},
        {"N:" + H + " - bid:90sE/p/W", "invalid contract: bid:90sE/p/W"},
        {"N:" + H + " - bid:90sE/p1/0/W", "invalid contract: bid:90sE/p1/0/W"},
        {"N:" + H + " - bid:90sE/p1/c0/WW", "invalid contract: bid:90sE/p1/c0/WW"},
        {"N:" + H + " - bid:90sE/p1/c0/W/N", "invalid contract: bid:90sE/p1/c0/W/N"},
        {"N:" + H + " - bid:90sE/p5/W", "invalid contract: bid:90sE/p5/W"},
        // Four passes end an auction: none still open has seen them.
        {"N:" + H + " - bid:0/p4/E", "invalid contract: bid:0/p4/E"},
        {"N:" + H + " - bid:90sE/p4/c0/W", "invalid contract: bid:90sE/p4/c0/W"},
        {"N:" + H + " - bid:90sE/p1/c3/W", "invalid contract: bid:90sE/p1/c3/W"},
        {"N:" + H + " - bid:90sé/p1/W", "invalid contract: bid:90sé/p1/W"},
        {"N:" + H + " - bid:9é/p1/W", "invalid contract: bid:9é/p1/W"},
        {"N:" + H + " - bid:90sE/p1/é", "invalid contract: bid:90sE/p1/é"},
        {"N:" + H + " As 115hNS", "invalid contract: 115hNS"},
        {"N:" + H + " As bid:0/p0/E", "invalid trick: tricks present but contract is bidding"},
        // The replay: a card the seat no longer holds, a card played by two seats
        {"N:...7/-/-/- AsKsQsJs/Js 100sNS", "invalid trick: player 0 doesn't have card Js (7C)"},
        {"N:-/-/-/- AsKsQsJs/As 100sNS", "invalid trick: card As played twice"},
        {"N:-/A.../-/- AsKs/As 100sNS", "invalid trick: card As played twice"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(c.text), c.error) << c.text;
        // Messages repeat pieces of the input, such as the 'é' of an unknown rank. Quoting a
        // single byte of it would give broken UTF-8, so a whole character has to be taken.
        EXPECT_TRUE(valid_utf8(read_error(c.text))) << c.text;
    }
}

TEST(Cfn, ErrorVariants) {
    struct Case {
        std::string text;
        CfnError::Kind kind;
    };
    // One text for each kind the test names, with the other sections kept plain so that nothing
    // else is reported first. "Qx" has the right length but a bad suit, hence InvalidCard; a lone
    // "Q" has an odd length, hence InvalidTrick.
    for (const Case& c : {Case{"x", CfnError::InvalidFormat}, Case{"Q:-/-/-/- - 0", CfnError::InvalidDealer},
                          Case{"N:- - 0", CfnError::InvalidHand}, Case{"N:-/-/-/- Qx 0", CfnError::InvalidCard},
                          Case{"N:-/-/-/- - 1", CfnError::InvalidContract},
                          Case{"N:-/-/-/- Q 0", CfnError::InvalidTrick},
                          Case{"N:A.../A.../-/- - 0", CfnError::OverlappingCards}}) {
        const auto r = from_cfn(c.text);
        // Must stop the test here, because the next line reads error(), which a successful result
        // does not have.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
}

TEST(Cfn, ContractSections) {
    struct Case {
        std::string section;
        Phase phase;
        Contract contract;
        std::uint8_t bid_value, bid_suit, bidder, passes, coinche, to_act;
    };
    // Contract values are held in tens and suits as s, h, d, c = 0 to 3: "100hNSx" gives trump 1,
    // value 10, team 0 and one x. A plus sign or leading zeros are accepted. In an auction the c
    // part is read only when there are exactly four parts; otherwise the third part is the seat to
    // act, which is why "/S/junk/more" passes with coinche 0.
    const std::vector<Case> cases = {
        {"0", Phase::Done, {0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},
        {"100hNSx", Phase::Playing, {1, 10, 0, 1}, 0, 0, 0, 0, 0, 1},
        {"250cEWxx", Phase::Playing, {3, 25, 1, 2}, 0, 0, 0, 0, 0, 1},
        {"80dEW", Phase::Playing, {2, 8, 1, 0}, 0, 0, 0, 0, 0, 1},
        {"+160sNS", Phase::Playing, {0, 16, 0, 0}, 0, 0, 0, 0, 0, 1},
        {"0090sNS", Phase::Playing, {0, 9, 0, 0}, 0, 0, 0, 0, 0, 1},
        {"bid:0/p0/E", Phase::Bidding, {}, 0, 0, 0, 0, 0, 1},
        {"bid:0/p3/W", Phase::Bidding, {}, 0, 0, 0, 3, 0, 3},
        {"bid:90sE/p1/c0/W", Phase::Bidding, {}, 9, 0, 1, 1, 0, 3},
        {"bid:250dS/p2/c2/N", Phase::Bidding, {}, 25, 2, 2, 2, 2, 0},
        {"bid:120hN/p0/S", Phase::Bidding, {}, 12, 1, 0, 0, 0, 2},              // three parts
        {"bid:120hN/p0/S/junk/more", Phase::Bidding, {}, 12, 1, 0, 0, 0, 2},    // five parts
        {"bid:120hN/p+2/c+1/E", Phase::Bidding, {}, 12, 1, 0, 2, 1, 1},
    };
    for (const Case& c : cases) {
        const GameState g = read_ok("N:" + SUITED + " - " + c.section);
        EXPECT_EQ(g.phase, c.phase) << c.section;
        EXPECT_EQ(g.contract.trump, c.contract.trump) << c.section;
        EXPECT_EQ(g.contract.value, c.contract.value) << c.section;
        EXPECT_EQ(g.contract.team, c.contract.team) << c.section;
        EXPECT_EQ(g.contract.coinche, c.contract.coinche) << c.section;
        EXPECT_EQ(g.bid_value, c.bid_value) << c.section;
        EXPECT_EQ(g.bid_suit, c.bid_suit) << c.section;
        EXPECT_EQ(g.bidder, c.bidder) << c.section;
        EXPECT_EQ(g.passes, c.passes) << c.section;
        EXPECT_EQ(g.auction_coinche, c.coinche) << c.section;
        // A bare "0" with no cards is a finished deal without contract. Nobody is to act then, so
        // the to_act of that row is only a filler.
        if (c.phase != Phase::Done) {
            EXPECT_EQ(g.current_player, c.to_act) << c.section;
            // The dealer is North in these texts, so East (1) leads the first trick. While the
            // auction is open the leader stays at 0.
            EXPECT_EQ(g.trick_leader, c.phase == Phase::Playing ? 1 : 0) << c.section;
        }
    }
    // parse_contract leaves the state alone when the section is bad.
    GameState g = GameState::from_hands(2, {});
    const GameState before = g;
    // "90sE" is well formed and the fault comes later, at "p9". Fields stored while parsing would
    // therefore leave a half-written auction, which the byte comparison below would show.
    EXPECT_FALSE(parse_contract("bid:90sE/p9/W", g).has_value());
    EXPECT_EQ(to_bytes(g), to_bytes(before));
}

TEST(Cfn, WriterForms) {
    // A card is suit * 8 + rank, so each byte of a mask is one suit: 0xFF is all the spades, for
    // North, and 0xFF000000 all the clubs, for West.
    GameState g = GameState::from_hands(0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000});
    EXPECT_EQ(to_cfn(g), "N:" + SUITED + " - bid:0/p0/E");
    g.step(encode_bid(9, 0)); // East: 90 spades
    g.step(PASS);             // South
    EXPECT_EQ(to_cfn(g), "N:" + SUITED + " - bid:90sE/p1/c0/W");
    g.step(PASS);    // West
    g.step(COINCHE); // North
    // West's pass had raised the count to 2; the coinche sets it back to 0 and hands the turn to
    // East.
    EXPECT_EQ(to_cfn(g), "N:" + SUITED + " - bid:90sE/p0/c1/E");
    // Ends the auction at once, with no closing passes. From here the text gives only the
    // contract, where the bidder E has become the team EW and the two x stand for the surcoinche.
    g.step(SURCOINCHE); // East
    EXPECT_EQ(g.phase, Phase::Playing);
    EXPECT_EQ(to_cfn(g), "N:" + SUITED + " - 90sEWxx");
    g.step(make_card(1, 7)); // East leads the ace of hearts
    EXPECT_EQ(to_cfn(g), "N:ATKQJ987.../.TKQJ987../..ATKQJ987./...ATKQJ987 Ah 90sEWxx");

    // The fields are set by hand, with no deal played, to reach the writer's contract forms
    // directly: value 25 prints as 250, and a cleared contract as "0".
    GameState capot = GameState::from_hands(3, {});
    capot.phase = Phase::Done;
    capot.contract = {3, 25, 1, 0};
    EXPECT_EQ(to_cfn(capot), "W:-/-/-/- - 250cEW");
    capot.contract = {};
    EXPECT_EQ(to_cfn(capot), "W:-/-/-/- - 0");
    // Empty suit groups stay empty; a hand without cards is "-".
    const GameState odd = GameState::from_hands(1, {bit(make_card(3, 0)), bit(make_card(0, 6)) | bit(make_card(2, 3)), 0, 0});
    // Hands are listed from North whoever deals: East is the dealer here, yet the first group is
    // the hand at index 0. The auction opens with the next seat, South.
    EXPECT_EQ(to_cfn(odd), "E:...7/T..J./-/- - bid:0/p0/S");
    EXPECT_EQ(card_text(make_card(0, 3)), "Js");
    EXPECT_EQ(card_text(make_card(1, 6)), "Th");
}

TEST(Cfn, FreshDealReadsBack) {
    Rng rng = Rng::from_seed(5);
    const GameState g = GameState::random_deal(0, rng);
    const std::string text = to_cfn(g);
    EXPECT_TRUE(text.starts_with("N:"));
    EXPECT_TRUE(text.ends_with(" - bid:0/p0/E"));
    const GameState r = read_ok(text);
    EXPECT_EQ(r.hands, g.hands);
    EXPECT_EQ(r.dealer, 0);
    EXPECT_EQ(r.current_player, 1);
    // No need for carried() here: the auction is still open, so its fields are in the text and the
    // whole state must match.
    EXPECT_EQ(to_bytes(r), to_bytes(g));
}

TEST(Cfn, ReplayRebuildsTheTricks) {
    // Dealer N, spades trump: East leads the ace, North's jack wins and leads
    // the second trick, then East (who leads nothing) follows.
    const GameState g = read_ok("N:-/-/-/- AsKsQsJs/9hAh7hTh/8h 100sNS");
    EXPECT_EQ(g.phase, Phase::Playing);
    EXPECT_EQ(g.tricks_won[0] + g.tricks_won[1], 2);
    // Counts the cards of the open trick, here the lone 8h, and not the tricks already completed.
    EXPECT_EQ(g.trick_count, 1);
    // Trick 2 led by North (jack of trumps): 9h N, Ah E, 7h S, Th W; East wins.
    EXPECT_EQ(g.trick_leader, 1);
    // current_trick is indexed by seat, not by order of play: East's card is at 1 even though it
    // is the first of its trick.
    EXPECT_EQ(g.current_trick[1], make_card(1, 1));
    EXPECT_EQ(g.current_player, 2);
    // North and South take the first trick: ace 11, king 4, queen 3 and the jack of trumps 20, so
    // 38. East and West take the second with the ace and ten of hearts, 21.
    EXPECT_EQ(g.points[0], 11 + 4 + 3 + 20);
    EXPECT_EQ(g.points[1], 11 + 10);
    const PlaySequence seq = play_sequence(g);
    ASSERT_EQ(seq.size, 9);
    // Each trick starts with the winner of the one before: East by the deal, then North, then East
    // again with the open trick.
    const Seat seats[9] = {1, 2, 3, 0, 0, 1, 2, 3, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(seq.cards[i].seat, seats[i]) << i;
    EXPECT_EQ(to_cfn(g), "N:-/-/-/- AsKsQsJs/9hAh7hTh/8h 100sNS");

    // The separators only bound the groups: the same cards regrouped read the same.
    EXPECT_EQ(to_bytes(read_ok("N:-/-/-/- As/KsQs//Js9hAh7h/Th8h 100sNS")), to_bytes(g));
    // Slashes at either end, like the double one above, make empty groups, and these are skipped.
    EXPECT_EQ(to_bytes(read_ok("N:-/-/-/- /AsKsQsJs/9hAh7hTh/8h/ 100sNS")), to_bytes(g));

    // A card held in one hand and played by another seat ends up only played.
    const GameState moved = read_ok("N:A.../-/-/- As 100sNS");
    // East leads and has an empty hand, so the check that a seat holds its card does not refuse
    // the ace; it is then removed from North, who was listed with it.
    EXPECT_EQ(moved.hands, (std::array<CardMask, 4>{}));
    EXPECT_EQ(moved.played, bit(make_card(0, 7)));
    // A "0" contract with cards is replayed as a play without contract.
    const GameState plain = read_ok("N:K.../-/-/- As 0");
    // "0" alone means a finished deal, but a card in the tricks section makes it a play in
    // progress.
    EXPECT_EQ(plain.phase, Phase::Playing);
    EXPECT_EQ(plain.contract.value, 0);
    EXPECT_EQ(plain.current_player, 2);
}

// Every position of many deals played at random: writing then reading gives
// the same position, and the play order comes back trick by trick.
TEST(Cfn, RandomPlayRoundTrip) {
    Rng rng = Rng::from_seed(77);
    int positions = 0, passed_out = 0, finished = 0;
    for (int deal = 0; deal < 800; ++deal) {
        GameState g = GameState::random_deal(static_cast<Seat>(below(rng, 4)), rng);
        std::vector<PlayedCard> order;
        for (;;) {
            const std::string text = to_cfn(g);
            const auto read = from_cfn(text);
            ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
            // Compared through carried() because g keeps its auction fields after the bidding
            // while the state read back has them at 0.
            ASSERT_EQ(carried(*read), carried(g)) << text;
            ASSERT_EQ(to_cfn(*read), text);
            ASSERT_EQ(unplayable_field(*read), nullptr) << text;
            // Taken from the state read back, and checked against a list built move by move in
            // this test, so an error in the replay cannot hide behind the same error in g.
            const PlaySequence seq = play_sequence(*read);
            ASSERT_EQ(static_cast<std::size_t>(seq.size), order.size()) << text;
            for (int i = 0; i < seq.size; ++i) {
                ASSERT_EQ(seq.cards[i].card, order[i].card) << text;
                ASSERT_EQ(seq.cards[i].seat, order[i].seat) << text;
            }
            ++positions;
            // Leaves only after the checks, so final positions are tested too, and before
            // random_action, which needs at least one legal action.
            if (g.phase == Phase::Done) break;
            const std::uint8_t a = random_action(g, rng);
            // Must come before the step, which moves current_player on to another seat.
            if (g.phase == Phase::Playing) order.push_back({g.current_player, a});
            g.step(a);
        }
        if (g.contract.value == 0) ++passed_out;
        else ++finished;
    }
    // These floors keep the test from passing on too narrow a sample: passed-out deals and played
    // ones must both turn up in number.
    EXPECT_GT(passed_out, 20);
    EXPECT_GT(finished, 500);
    EXPECT_GT(positions, 20000);
}

// Mutated texts never break the reader: either an error whose text is valid
// UTF-8, or a playable state whose own text reads back to itself.
TEST(Cfn, MutatedTextsAreRefusedOrPlayable) {
    using namespace std::string_view_literals;
    // Mostly characters the notation itself uses, to get texts that are nearly right, plus
    // multi-byte ones. The sv suffix matters for the last piece: a plain "\0" would convert to an
    // empty view.
    const std::string_view pieces[] = {"é", "€", "😀", "/", ".", ":", " ", "-", "x", "0", "9", "A",
                                       "s", "N", "W", "bid:", "p", "c", "NS", "EW", "T", "\0"sv};
    Rng rng = Rng::from_seed(99);
    int accepted = 0;
    for (int deal = 0; deal < 300; ++deal) {
        GameState g = GameState::random_deal(static_cast<Seat>(deal & 3), rng);
        const int steps = static_cast<int>(below(rng, 40));
        for (int i = 0; i < steps && g.phase != Phase::Done; ++i) g.step(random_action(g, rng));
        const std::string base = to_cfn(g);
        for (int m = 0; m < 60; ++m) {
            std::string text = base;
            const int edits = 1 + static_cast<int>(below(rng, 3));
            for (int e = 0; e < edits; ++e) {
                // The + 1 lets an edit fall at the very end and keeps the bound above 0 if the
                // text has become empty. Erase and replace skip that position, where there is no
                // byte to change.
                const std::size_t at = below(rng, static_cast<std::uint32_t>(text.size() + 1));
                const std::string p(pieces[below(rng, std::size(pieces))]);
                switch (below(rng, 4)) {
                case 0: text.insert(at, p); break;
                case 1:
                    if (at < text.size()) text.erase(at, 1 + below(rng, 3));
                    break;
                case 2:
                    if (at < text.size()) text.replace(at, 1, p);
                    break;
                // Repeats up to 7 bytes in place, which can double a card, a separator or part of
                // a section. substr clips at the end and returns its own string, so inserting into
                // text is well defined.
                default: text.insert(at, text.substr(at, below(rng, 8))); break;
                }
            }
            const auto r = from_cfn(text);
            if (!r) {
                // A byte edit can split a character; only check texts that were valid.
                if (valid_utf8(text)) {
                    ASSERT_TRUE(valid_utf8(r.error().display())) << text;
                }
                continue;
            }
            ++accepted;
            ASSERT_EQ(unplayable_field(*r), nullptr) << text;
            // May differ from the edited text, since the reader accepts several spellings:
            // "0090sNS" is written back as "90sNS". So stability is asked of this second text and
            // not of the first.
            const std::string once = to_cfn(*r);
            const auto again = from_cfn(once);
            ASSERT_TRUE(again.has_value()) << text << " -> " << once << ": " << again.error().display();
            ASSERT_EQ(to_cfn(*again), once) << text;
        }
    }
    // Out of 18000 edited texts, enough must still be accepted for the round-trip half of the test
    // to mean something.
    EXPECT_GT(accepted, 500);
}
