/*
 * Finishes a deal from a point in the auction by sampling, with many imagined rows advancing
 * together through one model batch. Each pass of the loop runs a marker for the seat to act,
 * samples a bid or a card per row from the hidden state, then runs the sampled token so that the
 * next pass builds on it. A row moves to the play once its engine position enters the playing
 * phase, and ends complete or dropped. Batches are repeated for the deals still wanting, so the
 * result can be shorter than asked, even empty.
 */
#include "playgen/auction_deals.hpp"

#include <fmt/format.h>

#include "engine/bidding.hpp"
#include "platform/fatal.hpp"
#include "playgen/play_worlds.hpp"

namespace duvrel::playgen {

using engine::GameState;
using engine::Phase;

namespace {

enum class Mode : std::uint8_t { Auction, Play, Complete, Dropped };

// One imagined deal: its own copy of the position carries the auction.
struct AuctionRow {
    GameState position;
    unsigned auction_count;
    Mode mode;
    PlayRow play;
};

// The play state when a row's auction ends: nothing known, nothing played.
RowPlayState play_start(const GameState& g) {
    RowPlayState s;
    s.contract = {g.contract.trump, g.contract.value, g.contract.team, g.contract.coinche};
    s.left = {8, 8, 8, 8};
    s.leader = s.to_act = g.current_player;
    return s;
}

// Each hand has 8 cards and none shares a bit with the hands before it, so a deal that passes uses
// 4 x 8 = 32 distinct cards.
bool whole_deal(const Deal& d) {
    CardMask all = 0;
    for (const CardMask h : d) {
        if (engine::popcount(h) != 8 || (h & all)) return false;
        all |= h;
    }
    return true;
}

void run_attempt(PlaygenContext& ctx, const GameState& position, std::size_t rows,
                 float temperature, platform::RandomSource& rng, std::vector<Deal>& out) {
    const PlaygenModel& model = ctx.model();
    const std::size_t D = model.d_model, V = model.max_positions;
    const Seat observer = ctx.observer();
    BatchKvCache batch = BatchKvCache::from_prefix(model, ctx.cache(), rows);
    // What the card generator reads of a start: the observer, its hand as the
    // stream began and the suit slots (the identity with a bid head).
    GenerationStart start;
    start.context_hand = ctx.hand();
    start.observer = observer;

    // The count starts from the bids the context has already observed, so the limit covers the
    // whole auction: after 5 observed bids a row can sample at most 19 more.
    const AuctionRow fresh{position, ctx.auction_count(), Mode::Auction, {{}, {}, ctx.hand()}};
    std::vector<AuctionRow> r(rows, fresh);
    std::vector<Token> tokens(rows);
    std::vector<std::uint8_t> active(rows), running(rows);
    for (;;) {
        std::size_t live = 0;
        const std::span<const std::size_t> lengths = batch.lengths();
        for (std::size_t i = 0; i < rows; ++i) {
            AuctionRow& row = r[i];
            const std::size_t L = lengths[i];
            active[i] = 0;
            if (row.mode == Mode::Auction) {
                // A bid takes two positions and a further marker must still fit after it. With V =
                // 100 and L = 98, the marker and the bid would fill positions 98 and 99 and leave
                // none for the next marker, so the row goes now.
                if (row.auction_count >= MAX_AUCTION_TOKENS || L + 2 >= V) {
                    row.mode = Mode::Dropped;
                    continue;
                }
                tokens[i] = to_act_token(relative_seat(row.position.current_player, observer),
                                         TokenPhase::Auction);
            } else if (row.mode == Mode::Play) {
                // A card's marker and token, then the next card's marker; the
                // last card's token is never run, so it needs only its marker.
                const bool last = row.play.state.played_count == 31;
                if (last ? L >= V : L + 2 >= V) {
                    row.mode = Mode::Dropped;
                    continue;
                }
                tokens[i] = to_act_token(relative_seat(row.play.state.to_act, observer),
                                         TokenPhase::Play);
            } else {
                continue;
            }
            active[i] = 1;
            ++live;
        }
        if (live == 0) break;

        // The hidden states live in the batch and the second step below overwrites them, so each
        // row is sampled before that step.
        const std::span<const float> hidden = forward_step(model, batch, tokens, active);
        bool any = false;
        for (std::size_t i = 0; i < rows; ++i) {
            running[i] = 0;
            if (!active[i]) continue;
            AuctionRow& row = r[i];
            const std::span<const float> h = hidden.subspan(i * D, D);
            if (row.mode == Mode::Play) {
                const auto t = generate_card(model, start, row.play, h, batch.norm_scratch(),
                                             temperature, rng);
                if (!t) {
                    row.mode = Mode::Dropped;
                    continue;
                }
                if (row.play.state.played_count == 32) {
                    row.mode = Mode::Complete;
                    continue;
                }
                tokens[i] = *t;
            } else {
                const BidLogits logits = bid_logits(model, h, batch.norm_scratch());
                // Taken before the step below, which moves current_player on; the token must name
                // the seat that made the bid.
                const Seat bidder = row.position.current_player;
                const std::uint8_t a = sample_bid_from_logits(
                    logits, engine::legal_bid_mask(row.position), temperature, rng);
                tokens[i] = bid_token(a, IDENTITY_SLOTS, relative_seat(bidder, observer));
                row.position.step(a);
                ++row.auction_count;
                if (row.position.phase == Phase::Done) { // passed out
                    row.mode = Mode::Dropped;
                    continue;
                }
                if (row.position.phase == Phase::Playing) {
                    // play_start takes current_player as the leader, so it must see the position
                    // after the closing bid.
                    row.play.state = play_start(row.position);
                    row.mode = Mode::Play;
                }
            }
            running[i] = 1;
            any = true;
        }
        if (any) forward_step(model, batch, tokens, running);
    }

    for (const AuctionRow& row : r) {
        if (row.mode != Mode::Complete) continue;
        Deal d = row.play.world.hands;
        // The observer's hand is known, so it is set from the context; whole_deal then rejects a
        // row whose generated hands overlap it.
        d[observer] = ctx.hand();
        if (whole_deal(d)) out.push_back(d);
    }
}

} // namespace

std::optional<std::vector<Deal>> sample_auction_deals(PlaygenContext& context,
                                                      const GameState& position, std::size_t n,
                                                      float temperature,
                                                      platform::RandomSource& rng) {
    if (!context.model().has_bid_head || !context.active() || context.overflow() || n == 0 ||
        position.phase != Phase::Bidding)
        return std::nullopt;
    // The rows step their own copies of the position with the engine.
    if (const char* field = engine::unplayable_field(position))
        fatal(fmt::format("playgen auction deals: position field {} out of range", field));
    // Each batch takes the context's cache as its prefix, so observed bids still pending must be
    // run first or the rows would continue an older auction.
    context.flush_pending();
    std::vector<Deal> collected;
    // An attempt adds at most one deal per row, so the list cannot pass n: if 10 are wanted and
    // the first batch yields 7, the next runs 3 rows.
    for (int attempt = 0; attempt < AUCTION_DEAL_ATTEMPTS && collected.size() < n; ++attempt)
        run_attempt(context, position, n - collected.size(), temperature, rng, collected);
    return collected;
}

} // namespace duvrel::playgen
