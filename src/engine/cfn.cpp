/*
 * Writes positions as CFN text and reads them back. to_cfn prints the dealer, the hands, the cards
 * from play_sequence and the auction or contract. from_cfn splits the text on spaces, parses the
 * hands and played cards, lets parse_contract set the contract and phase, then works out who
 * played each card, adds it to that seat's hand and replays them all through play_card. The
 * contract must be read before the cards are assigned, because trump decides who wins a trick and
 * so who leads the next. Failures travel as CfnError values, and the letter tables serve both
 * directions.
 */
#include "engine/cfn.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "engine/play.hpp"
#include "engine/trick.hpp"

namespace duvrel::engine::cfn {
namespace {

// The position in the table is the rank number, so T is 6, between K at 5 and A at 7. Reader and
// writer both index it, and reordering it would change the meaning of texts already written.
constexpr char RANK_LETTERS[8] = {'7', '8', '9', 'J', 'Q', 'K', 'T', 'A'};
constexpr char SUIT_LETTERS[4] = {'s', 'h', 'd', 'c'};
constexpr char SEAT_LETTERS[4] = {'N', 'E', 'S', 'W'};

// '?' for a value no well-formed state holds, so the writer never reads past a table.
template <std::size_t N> char letter(const char (&table)[N], unsigned i) {
    return i < N ? table[i] : '?';
}

std::unexpected<CfnError> fail(CfnError::Kind kind, std::string detail = {}) {
    return std::unexpected(CfnError{kind, std::move(detail)});
}

// Every separator splits: "a//b" gives "a", "", "b"; "" gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// The whole UTF-8 character starting at byte i, so that a message quoting
// one character never ends inside it.
std::string_view char_at(std::string_view s, std::size_t i) {
    // The lead byte gives the length: below 0x80 is ASCII, 0xC0 to 0xDF opens two bytes, 0xE0 to
    // 0xEF three, higher four. A stray continuation byte (0x80 to 0xBF) counts as one. The caller
    // must pass i below s.size().
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t width = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::size_t n = 1;
    while (n < width && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80)
        ++n;
    return s.substr(i, n);
}

// An optional "+" then decimal digits, at most max.
std::optional<unsigned> parse_number(std::string_view s, unsigned max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Catches a lone "+" as well as the empty text.
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so v can't overflow: with max 65535 the largest value reached
        // before the test is 655359.
        if (v > max) return std::nullopt;
    }
    return v;
}

// 80..160 in steps of ten or 250, as value / 10.
std::optional<std::uint8_t> contract_value(std::string_view s) {
    const auto v = parse_number(s, 0xFFFF);
    if (!v) return std::nullopt;
    if (*v == 250) return CAPOT_VALUE;
    if (*v >= 80 && *v <= 160 && *v % 10 == 0) return static_cast<std::uint8_t>(*v / 10);
    return std::nullopt;
}

// The auction fields as parsed, kept apart from GameState so that a text failing halfway changes
// nothing; parse_contract copies them over once all are read. A value of 0 means no bid yet, and
// suit and bidder then keep their zero defaults.
struct Auction {
    std::uint8_t value = 0;
    Suit suit = 0;
    Seat bidder = 0;
    std::uint8_t passes = 0;
    std::uint8_t coinche = 0;
    Seat to_act = 0;
};

// "bid:" already removed. The counts are held to what an open auction can
// carry (at most three passes, coinche 0..2), so a state read back stays
// playable.
std::optional<Auction> parse_auction(std::string_view rest) {
    // to_cfn writes two shapes: "0/p2/E" has three parts and "100hN/p1/c0/E" four, the extra one
    // being the coinche count.
    const auto parts = split(rest, '/');
    if (parts.size() < 3) return std::nullopt;
    Auction a;
    if (parts[0] != "0") {
        const std::string_view p = parts[0];
        // Suit and seat are taken from the end because the value has two or three digits: "100hN"
        // gives "100", h and N. Three characters are the least that leave something for the value.
        if (p.size() < 3) return std::nullopt;
        const auto value = contract_value(p.substr(0, p.size() - 2));
        const auto suit = parse_suit(p[p.size() - 2]);
        const auto bidder = parse_seat(p[p.size() - 1]);
        if (!value || !suit || !bidder) return std::nullopt;
        a.value = *value;
        a.suit = *suit;
        a.bidder = *bidder;
    }
    if (!parts[1].starts_with('p')) return std::nullopt;
    const auto passes = parse_number(parts[1].substr(1), 3);
    if (!passes) return std::nullopt;
    a.passes = static_cast<std::uint8_t>(*passes);
    // Without a coinche part the seat comes third and coinche stays 0; with one it moves to
    // fourth.
    std::string_view seat = parts[2];
    if (parts.size() == 4) {
        if (!parts[2].starts_with('c')) return std::nullopt;
        const auto coinche = parse_number(parts[2].substr(1), 2);
        if (!coinche) return std::nullopt;
        a.coinche = static_cast<std::uint8_t>(*coinche);
        seat = parts[3];
    }
    if (seat.size() != 1) return std::nullopt;
    const auto to_act = parse_seat(seat[0]);
    if (!to_act) return std::nullopt;
    a.to_act = *to_act;
    return a;
}

} // namespace

std::string CfnError::display() const {
    switch (kind) {
    case InvalidFormat: return fmt::format("invalid CFN format: {}", detail);
    case InvalidDealer: return fmt::format("invalid dealer: {}", detail);
    case InvalidHand: return fmt::format("invalid hand: {}", detail);
    case InvalidCard: return fmt::format("invalid card: {}", detail);
    case InvalidContract: return fmt::format("invalid contract: {}", detail);
    case InvalidTrick: return fmt::format("invalid trick: {}", detail);
    case OverlappingCards: return "overlapping cards between hands/tricks";
    }
    return detail;
}

std::optional<Rank> parse_rank(char c) {
    for (Rank r = 0; r < 8; ++r)
        if (RANK_LETTERS[r] == c) return r;
    return std::nullopt;
}

std::optional<Suit> parse_suit(char c) {
    for (Suit s = 0; s < 4; ++s)
        if (SUIT_LETTERS[s] == c) return s;
    return std::nullopt;
}

std::optional<Seat> parse_seat(char c) {
    for (Seat s = 0; s < 4; ++s)
        if (SEAT_LETTERS[s] == c) return s;
    return std::nullopt;
}

// A value of 32 or more, such as NO_CARD, has no rank or suit letter.
std::string card_text(Card c) {
    if (c >= 32) return "??";
    return {RANK_LETTERS[rank_of(c)], SUIT_LETTERS[suit_of(c)]};
}

// Rebuilds the order of play, which the state doesn't store directly: history is indexed by trick
// and seat, so the leader of each trick has to be carried forward from the dealer by asking
// trick_winner.
PlaySequence play_sequence(const GameState& g) {
    PlaySequence seq;
    auto add = [&](Seat s, Card c) {
        // Empty slots are dropped. At most eight groups of four reach this point, so size can't
        // pass 32.
        if (c < 32) seq.cards[seq.size++] = {s, c};
    };
    const int done = std::min(g.completed_tricks(), 8);
    Seat leader = next_seat(g.dealer);
    for (int t = 0; t < done; ++t) {
        for (int k = 0; k < 4; ++k) {
            const auto s = static_cast<Seat>((leader + k) & 3);
            add(s, g.history[t][s]);
        }
        leader = trick_winner(g.history[t], leader, g.contract.trump);
    }
    if (g.phase != Phase::Done && done < 8)
        for (int k = 0; k < std::min<int>(g.trick_count, 4); ++k) {
            const auto s = static_cast<Seat>((g.trick_leader + k) & 3);
            add(s, g.current_trick[s]);
        }
    return seq;
}

// Builds three sections with one space between them, the number from_cfn insists on. An empty hand
// or an empty play is written "-" and a missing contract "0", so no section is left blank.
std::string to_cfn(const GameState& g) {
    std::string out;
    out += letter(SEAT_LETTERS, g.dealer);
    out += ':';
    for (int s = 0; s < 4; ++s) {
        if (s > 0) out += '/';
        if (g.hands[s] == 0) {
            out += '-';
            continue;
        }
        // The dots are written even around empty suits, since the reader tells suits apart by
        // position: the spade ace alone is "A...".
        for (Suit suit = 0; suit < 4; ++suit) {
            if (suit > 0) out += '.';
            const std::uint8_t held = suit_byte(g.hands[s], suit);
            for (int r = 7; r >= 0; --r)
                if (held >> r & 1) out += RANK_LETTERS[r];
        }
    }
    out += ' ';
    const PlaySequence seq = play_sequence(g);
    if (seq.size == 0) out += '-';
    for (int i = 0; i < seq.size; ++i) {
        // A slash goes before the fifth, ninth and later leading cards, so no slash ends the
        // section.
        if (i > 0 && i % 4 == 0) out += '/';
        out += card_text(seq.cards[i].card);
    }
    out += ' ';
    // Without a bid this gives "bid:0/p2/E"; after one, "bid:100hN/p1/c0/E", the value scaled back
    // from 10 to 100.
    if (g.phase == Phase::Bidding) {
        if (g.bid_value == 0)
            out += fmt::format("bid:0/p{}/{}", g.passes, letter(SEAT_LETTERS, g.current_player));
        else
            out += fmt::format("bid:{}{}{}/p{}/c{}/{}", g.bid_value * 10,
                               letter(SUIT_LETTERS, g.bid_suit), letter(SEAT_LETTERS, g.bidder),
                               g.passes, g.auction_coinche,
                               letter(SEAT_LETTERS, g.current_player));
    } else if (g.contract.value == 0) {
        out += '0';
    } else {
        out += fmt::format("{}{}{}{}", g.contract.value * 10, letter(SUIT_LETTERS, g.contract.trump),
                           g.contract.team == 0 ? "NS" : "EW",
                           g.contract.coinche == 1 ? "x" : g.contract.coinche == 2 ? "xx" : "");
    }
    return out;
}

// Tries the forms in turn: "0", then an auction, then a contract in play. g is assigned only after
// a form has been read in full, which is how it stays unchanged on error.
std::expected<void, CfnError> parse_contract(std::string_view section, GameState& g) {
    if (section.empty()) return fail(CfnError::InvalidContract);
    if (section == "0") {
        g.phase = Phase::Done;
        g.contract = {};
        return {};
    }
    if (section.size() >= 4 && section.starts_with("bid:")) {
        const std::string_view rest = section.substr(4);
        const auto a = parse_auction(rest);
        if (!a) return fail(CfnError::InvalidContract, fmt::format("bid:{}", rest));
        g.bid_value = a->value;
        g.bid_suit = a->suit;
        g.bidder = a->bidder;
        g.passes = a->passes;
        g.auction_coinche = a->coinche;
        g.current_player = a->to_act;
        g.phase = Phase::Bidding;
        return {};
    }
    std::string_view s = section;
    std::uint8_t coinche = 0;
    // "xx" must be tested first, because it also ends with a single x.
    if (s.ends_with("xx")) {
        coinche = 2;
        s.remove_suffix(2);
    } else if (s.ends_with('x')) {
        coinche = 1;
        s.remove_suffix(1);
    }
    auto bad = [&] { return fail(CfnError::InvalidContract, std::string(section)); };
    // Protects the indexing from the end below. "hNS" gets through with an empty value text, which
    // contract_value refuses.
    if (s.size() < 3) return bad();
    const std::string_view team_text = s.substr(s.size() - 2);
    if (team_text != "NS" && team_text != "EW") return bad();
    const auto trump = parse_suit(s[s.size() - 3]);
    const auto value = contract_value(s.substr(0, s.size() - 3));
    if (!trump || !value) return bad();
    g.contract = {*trump, *value, static_cast<Team>(team_text == "EW"), coinche};
    g.phase = Phase::Playing;
    return {};
}

// The first pass over the played cards uses trick_winner to find each player and restores the
// starting hands; the second replays from those hands. Both must agree on the leader of each
// trick, or the replay would look for a card in the wrong hand.
std::expected<GameState, CfnError> from_cfn(std::string_view text) {
    const auto sections = split(text, ' ');
    if (sections.size() != 3)
        return fail(CfnError::InvalidFormat,
                    fmt::format("expected 3 space-separated sections, got {}", sections.size()));
    const std::size_t colon = sections[0].find(':');
    if (colon == std::string_view::npos)
        return fail(CfnError::InvalidFormat, "missing ':' in hands section");

    const std::string_view dealer_text = sections[0].substr(0, colon);
    if (dealer_text.size() != 1) return fail(CfnError::InvalidDealer, std::string(dealer_text));
    const auto dealer = parse_seat(dealer_text[0]);
    if (!dealer)
        return fail(CfnError::InvalidDealer, fmt::format("unknown player '{}'", dealer_text[0]));

    const auto hand_texts = split(sections[0].substr(colon + 1), '/');
    if (hand_texts.size() != 4)
        return fail(CfnError::InvalidHand, fmt::format("expected 4 hands, got {}", hand_texts.size()));
    std::array<CardMask, 4> hands{};
    CardMask earlier = 0;
    for (int s = 0; s < 4; ++s) {
        const std::string_view hand = hand_texts[s];
        if (hand != "-") {
            const auto groups = split(hand, '.');
            if (groups.size() != 4)
                return fail(CfnError::InvalidHand, fmt::format("expected 4 suit groups, got {} in '{}'",
                                                               groups.size(), hand));
            for (Suit suit = 0; suit < 4; ++suit)
                for (std::size_t i = 0; i < groups[suit].size(); ++i) {
                    const auto rank = parse_rank(groups[suit][i]);
                    if (!rank)
                        return fail(CfnError::InvalidHand,
                                    fmt::format("unknown rank '{}' in '{}'",
                                                char_at(groups[suit], i), hand));
                    hands[s] |= bit(make_card(suit, *rank));
                }
        }
        if (hands[s] & earlier) return fail(CfnError::OverlappingCards);
        earlier |= hands[s];
    }

    // Two bytes per card; the "/" only bound the groups, the tricks are
    // re-formed four cards at a time from the order of play.
    std::vector<Card> played;
    if (sections[1] != "-")
        for (const std::string_view group : split(sections[1], '/')) {
            if (group.empty()) continue;
            if (group.size() % 2 != 0)
                return fail(CfnError::InvalidTrick, fmt::format("odd-length trick group '{}'", group));
            if (group.size() / 2 > 4)
                return fail(CfnError::InvalidTrick,
                            fmt::format("trick has {} cards (max 4)", group.size() / 2));
            for (std::size_t i = 0; i < group.size(); i += 2) {
                // Such a byte begins or continues a multi-byte character, and quoting it alone
                // would put broken UTF-8 into the message.
                if (static_cast<unsigned char>(group[i]) >= 0x80)
                    return fail(CfnError::InvalidCard, "incomplete card");
                const auto rank = parse_rank(group[i]);
                if (!rank) return fail(CfnError::InvalidCard, fmt::format("unknown rank '{}'", group[i]));
                const auto suit = parse_suit(group[i + 1]);
                if (!suit)
                    return fail(CfnError::InvalidCard,
                                fmt::format("unknown suit '{}'", char_at(group, i + 1)));
                played.push_back(make_card(*suit, *rank));
            }
        }

    // Starts with empty hands, since the real ones aren't known until the played cards have been
    // added back.
    GameState g = GameState::from_hands(*dealer, {});
    // Has to come before the cards are dealt back: trick_winner below needs the trump.
    if (auto read = parse_contract(sections[2], g); !read) return std::unexpected(read.error());
    if (!played.empty() && g.phase == Phase::Bidding)
        return fail(CfnError::InvalidTrick, "tricks present but contract is bidding");

    // Deal the played cards back to the seats that played them.
    Seat leader = next_seat(*dealer);
    // Each step of four is one trick. For "JsAs9sKs/Th" with W dealing, N leads: the jack, ace,
    // nine and king go to N, E, S and W, and Th goes to the winner of those four.
    for (std::size_t i = 0; i < played.size(); i += 4) {
        std::array<Card, 4> trick;
        trick.fill(NO_CARD);
        const std::size_t n = std::min<std::size_t>(4, played.size() - i);
        for (std::size_t k = 0; k < n; ++k) {
            const auto s = static_cast<Seat>((leader + k) & 3);
            hands[s] |= bit(played[i + k]);
            trick[s] = played[i + k];
        }
        // A partial trick has no winner and no trick after it.
        if (n == 4) leader = trick_winner(trick, leader, g.contract.trump);
    }
    // The fresh state of these hands with the contract section read into it.
    g.hands = hands;

    if (!played.empty()) {
        start_play(g);
        // What the replay builds up is set to its starting value here, so that each card below is
        // counted once.
        g.current_trick.fill(NO_CARD);
        g.trick_count = 0;
        g.points = {};
        g.tricks_won = {};
        g.played = 0;
        g.voids = {};
        g.belote = {};
        for (auto& t : g.history) t.fill(NO_CARD);
        for (Card c : played) {
            // play_card moves current_player on, so the turn is read afresh for each card.
            const Seat p = g.current_player;
            if (!(g.hands[p] & bit(c)))
                return fail(CfnError::InvalidTrick,
                            fmt::format("player {} doesn't have card {} ({})", p, card_text(c),
                                        display_cards(g.hands[p])));
            // A card dealt back to two seats could be played twice; refusing
            // it also keeps the replay within eight tricks.
            if (g.played & bit(c))
                return fail(CfnError::InvalidTrick, fmt::format("card {} played twice", card_text(c)));
            play_card(g, c);
        }
        // A card listed in one seat's hand and played by another ends up only played.
        for (CardMask& h : g.hands) h &= ~g.played;
    } else if (g.phase == Phase::Playing) {
        start_play(g);
    } else if (g.phase == Phase::Done) {
        // Four passes end the auction on the dealer.
        g.current_player = *dealer;
    }
    // An eighth trick ends the deal, whatever phase the replay left.
    if (g.phase != Phase::Bidding && g.completed_tricks() == 8) g.phase = Phase::Done;
    return g;
}

} // namespace duvrel::engine::cfn
