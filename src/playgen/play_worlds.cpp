/*
 * Samples hidden hands by letting the model finish the deal in n parallel rows.
 * `sample_play_worlds` flushes the context's pending tokens, copies its cache into a batch, then
 * spends two forward passes on a card: one on the to-act marker, whose hidden state
 * `generate_card` draws from, and one on the card drawn. The model works in suit slots while play
 * state and hands use real suits, so masks are mapped by `to_slots` before a draw and cards by
 * `from_slot` after it.
 */
#include "playgen/play_worlds.hpp"

#include <cmath>
#include <limits>

namespace duvrel::playgen {

namespace {

// With a nonzero mask the result is always one of its indices: only masked entries get weight, and
// the fallback reads the mask itself. Example at temperature 1: logits 2 and 1 weigh 1 and 0.368,
// so a draw fraction of 0.5 gives r = 0.684 and the first index, while 0.9 gives 1.231 and the
// second.
template <std::size_t N>
std::uint8_t sample_index(const std::array<float, N>& logits, std::uint64_t mask, float temperature,
                          platform::RandomSource& rng) {
    float top = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < N; ++i)
        if ((mask >> i & 1) && logits[i] > top) top = logits[i];
    // The floor keeps the division finite at temperature 0, which then acts almost as a maximum: a
    // logit 0.01 below the top weighs only exp(-10).
    const float t = temperature > 0.001f ? temperature : 0.001f;
    std::array<float, N> w{};
    float sum = 0.0f;
    for (std::size_t i = 0; i < N; ++i)
        if (mask >> i & 1) {
            w[i] = std::exp((logits[i] - top) / t);
            sum = sum + w[i];
        }
    // A float holds 24 bits exactly, so the fraction stays below 1. Converting all 32 bits could
    // round up to 1.
    float r = sum * (static_cast<float>(rng.next_u32() >> 8) * (1.0f / 16777216.0f));
    std::size_t last = N;
    for (std::size_t i = 0; i < N; ++i) {
        // Without this skip, a draw of exactly 0 would return index 0 even when the mask excludes
        // it.
        if (!(w[i] > 0.0f)) continue;
        r = r - w[i];
        if (r <= 0.0f) return static_cast<std::uint8_t>(i);
        last = i;
    }
    // Rounding left some weight over: the last index that had any.
    if (last != N) return static_cast<std::uint8_t>(last);
    // Reached when no weight is positive, for example when all masked logits are NaN. The zero
    // test comes first because the builtin is undefined for 0.
    return mask == 0 ? 0 : static_cast<std::uint8_t>(63 - __builtin_clzll(mask));
}

// The card set with the byte of each suit moved to the byte of its slot.
CardMask to_slots(CardMask cards, const SuitSlots& slots) {
    CardMask out = 0;
    // With slots {2, 1, 0, 3}, the cards of suit 0 land in bits 16 to 23. Slots must be distinct,
    // or two suits would merge.
    for (Suit s = 0; s < 4; ++s) out |= CardMask{engine::suit_byte(cards, s)} << (8 * slots[s]);
    return out;
}

// The card of a slot card: the suit whose slot it is (suit 0 if none).
Card from_slot(std::uint8_t idx, const SuitSlots& slots) {
    Suit suit = 0;
    // The inverse lookup of `to_slots`: with slots {2, 1, 0, 3}, index 18 is slot 2, rank 2, hence
    // rank 2 of suit 0.
    for (Suit s = 0; s < 4; ++s)
        if (slots[s] == idx >> 3) {
            suit = s;
            break;
        }
    return engine::make_card(suit, static_cast<engine::Rank>(idx & 7));
}

} // namespace

std::uint8_t sample_card_from_logits(const CardLogits& logits, CardMask mask, float temperature,
                                     platform::RandomSource& rng) {
    return sample_index(logits, mask, temperature, rng);
}

std::uint8_t sample_bid_from_logits(const BidLogits& logits, std::uint64_t legal, float temperature,
                                    platform::RandomSource& rng) {
    // Bits from 43 up have no logit, yet the sampler's fallback could return one, so they are
    // cleared first.
    return sample_index(logits, legal & ((std::uint64_t{1} << BID_LOGITS) - 1), temperature, rng);
}

std::optional<Token> generate_card(const PlaygenModel& model, const GenerationStart& start,
                                   PlayRow& row, std::span<const float> hidden,
                                   std::span<float> scratch, float temperature,
                                   platform::RandomSource& rng) {
    RowPlayState& st = row.state;
    // Kept from before `play`, because the returned token must name the seat that played.
    const Seat g = st.to_act;
    const CardMask allowed = g == start.observer ? sampler_legal_cards(st, row.observer_hand, g)
                                                 : candidate_cards(st, start.context_hand, g);
    if (allowed == 0 || st.left[g] == 0) return std::nullopt;
    const CardLogits logits = card_logits(model, hidden, scratch);
    const std::uint8_t idx =
        sample_card_from_logits(logits, to_slots(allowed, start.slots), temperature, rng);
    const Card c = from_slot(idx, start.slots);
    row.world.hands[g] |= engine::bit(c);
    // Taken out of this row's copy only, so the row cannot draw the card twice and other rows keep
    // theirs.
    if (g == start.observer) row.observer_hand &= ~engine::bit(c);
    st.play(c);
    // The token keeps the slot index, not the real suit: index 18 becomes id 8 with suit slot 2.
    return make_token(static_cast<std::uint8_t>(TOK_CARD + (idx & 7)),
                      static_cast<std::uint8_t>(idx >> 3), relative_seat(g, start.observer),
                      TokenPhase::Play);
}

std::vector<search::World> sample_play_worlds(PlaygenContext& context,
                                              const engine::GameState& position, std::size_t n,
                                              float temperature, platform::RandomSource& rng) {
    if (n == 0) return {};
    const std::optional<GenerationStart> start = context.generation_start(position);
    if (!start) return {};
    // Must precede the copy below, which takes both the contents and the length of the cache.
    context.flush_pending();
    const PlaygenModel& model = context.model();
    const std::size_t D = model.d_model;
    // The capacity check of the start guarantees this room; rows need no more.
    BatchKvCache batch = BatchKvCache::from_prefix(model, context.cache(), n,
                                                   context.cache().length() + 2 * start->remaining);

    std::vector<PlayRow> rows(n, PlayRow{start->seed, {}, start->observer_hand});
    std::vector<Token> tokens(n);
    // Dead rows keep their place, so row r's hidden state stays at offset r * D.
    std::vector<std::uint8_t> active(n, 1);
    std::size_t alive = n;
    // With 8 cards remaining this makes at most 15 passes: 8 markers and 7 cards.
    for (unsigned step = 0; step < start->remaining && alive != 0; ++step) {
        for (std::size_t r = 0; r < n; ++r)
            tokens[r] = to_act_token(relative_seat(rows[r].state.to_act, start->observer),
                                     TokenPhase::Play);
        const std::span<const float> hidden = forward_step(model, batch, tokens, active);
        for (std::size_t r = 0; r < n; ++r) {
            if (!active[r]) continue;
            const auto t = generate_card(model, *start, rows[r], hidden.subspan(r * D, D),
                                         batch.norm_scratch(), temperature, rng);
            if (t) {
                tokens[r] = *t;
            } else {
                active[r] = 0;
                --alive;
            }
        }
        // The last card's own step would feed nothing.
        if (step + 1 < start->remaining && alive != 0) forward_step(model, batch, tokens, active);
    }

    std::vector<search::World> worlds;
    for (std::size_t r = 0; r < n; ++r) {
        if (!active[r]) continue;
        search::World w = rows[r].world;
        w.hands[start->observer] = start->observer_hand;
        bool sizes = true;
        // Only the sizes of the position's hands are compared, not their cards. A row that died
        // was skipped above, so the result can hold fewer than n worlds, or none.
        for (Seat s = 0; s < 4; ++s)
            sizes = sizes && engine::popcount(w.hands[s]) == engine::popcount(position.hands[s]);
        if (sizes) worlds.push_back(w);
    }
    return worlds;
}

} // namespace duvrel::playgen
