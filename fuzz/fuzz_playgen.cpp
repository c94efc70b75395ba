// A playgen model file as its loader reads it, then, for a small model, the
// model asked for bids through an observer's context and for play worlds.
//
// Input: the file. The deal, the observer, how far the deal is played and
// the temperature follow from the file's length.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "engine/bidding.hpp"
#include "harness.hpp"
#include "nets.hpp"
#include "playgen/context.hpp"
#include "playgen/model.hpp"
#include "playgen/play_worlds.hpp"
#include "positions.hpp"
#include "search/rollout.hpp"

using namespace duvrel;
using playgen::PlaygenModel;

namespace {

// The entry point compares these whole, not as prefixes, so a loader message that is reworded or
// added must be changed here as well.
constexpr std::string_view LOAD_ERRORS[] = {
    "weight file too short",       "bad DUVRPG magic",      "playgen model has d_model 0",
    "playgen model has n_heads 0", "weight file truncated", "trailing weight data"};

// Recomputes each tensor's length from the model's own dimensions, then the file's length from the
// matching format. With d_model 8, card_w must hold 256 floats and bid_w 344, or none without a
// bid head.
void expect_shapes(const PlaygenModel& m, std::size_t file_size) {
    const std::size_t D = m.d_model, F = m.ffn;
    bool ok = F == playgen::ffn_width(D) && m.tok_emb.size() == m.vocab * D &&
              m.emb_suit.size() == 5 * D && m.emb_seat.size() == 5 * D &&
              m.emb_phase.size() == 3 * D && m.pos_emb.size() == m.max_positions * D &&
              m.layers.size() == m.n_layers && m.final_norm.size() == D &&
              m.card_w.size() == 32 * D && m.card_b.size() == 32 &&
              m.bid_w.size() == (m.has_bid_head ? 43 * D : 0) &&
              m.bid_b.size() == (m.has_bid_head ? 43 : 0) && m.n_heads > 0;
    // Query, key and value share one matrix and one bias, hence the factor 3: with D = 8, w_qkv
    // holds 192 floats and b_qkv 24.
    for (const playgen::PlaygenLayer& y : m.layers)
        ok = ok && y.ln1.size() == D && y.w_qkv.size() == 3 * D * D && y.b_qkv.size() == 3 * D &&
             y.w_o.size() == D * D && y.b_o.size() == D && y.ln2.size() == D &&
             y.w_gate.size() == F * D && y.b_gate.size() == F && y.w_up.size() == F * D &&
             y.b_up.size() == F && y.w_down.size() == D * F && y.b_down.size() == D;
    fuzz::expect(ok, "a playgen model whose tensors do not have their shapes");
    const playgen::ModelFormat* format = nullptr;
    // Vocabulary, position count and version flag must all match one table entry; format stays
    // null otherwise, which is why it is tested before it is dereferenced below.
    for (const auto& f : playgen::MODEL_FORMATS)
        if (f.vocab == m.vocab && f.max_positions == m.max_positions && f.is_v3 == m.is_v3) format = &f;
    fuzz::expect(format != nullptr, "a playgen model of no known format");
    const auto floats = playgen::model_float_count(*format, D, m.n_layers);
    // What follows the header is counted in four-byte floats. The count itself can be absent, so
    // it is tested before it is read.
    fuzz::expect(floats && (file_size - playgen::HEADER_BYTES) / 4 == *floats,
                 "a playgen model that does not account for its file");
}

// The model plays a deal through an observer's context: the bid head
// speaks for every seat (a uniform legal card plays), then play worlds are
// drawn where the deal stands.
void generate(std::shared_ptr<const PlaygenModel> model, std::size_t seed) {
    // Everything random below comes from this one generator, seeded with the file's length, so a
    // failing input replays the same deal and draws.
    platform::Rng rng = platform::Rng::from_seed(seed);
    const engine::Seat observer = seed & 3;
    // Zero comes from multiples of 7 and of 5; other lengths give 0.4 to 1.6. Length 9 gives 1.6,
    // while 14 gives 0 although 14 % 5 is 4.
    const float temperature = seed % 7 == 0 ? 0.0f : static_cast<float>(seed % 5) * 0.4f;
    // Between 0 and 30 cards, so the worlds are drawn at many depths of play but never after the
    // full 32.
    const int cards = static_cast<int>(seed % 31);
    playgen::PlaygenContext ctx(model);
    engine::GameState g = fuzz::fresh_auction(seed);
    ctx.begin(g, observer);
    while (g.phase == engine::Phase::Bidding) {
        const std::uint64_t legal = engine::legal_bid_mask(g);
        std::uint8_t a;
        // Without logits for this seat the bid is drawn uniformly from the same legal mask, so the
        // auction goes on either way.
        if (const auto logits = ctx.query_bid_logits(g.current_player, g.phase)) {
            a = playgen::sample_bid_from_logits(*logits, legal, temperature, rng);
            fuzz::expect((legal >> a) & 1, "the bid head drew an illegal bid");
        } else {
            a = search::uniform_action(legal, rng);
        }
        // The context must see the action before the step, while g and its current player still
        // describe the position in which it was chosen.
        ctx.observe(g, g.current_player, a);
        g.step(a);
    }
    // The phase test ends the loop early when play is over, and skips it when the auction ended
    // without leading to play.
    for (int k = 0; k < cards && g.phase == engine::Phase::Playing; ++k) {
        const std::uint8_t c = search::uniform_action(engine::legal_moves(g), rng);
        ctx.observe(g, g.current_player, c);
        g.step(c);
    }
    // Three worlds are asked for from the position reached. The observer's hand must be the real
    // one; the other hands may differ in cards but not in size.
    for (const search::World& w : playgen::sample_play_worlds(ctx, g, 3, temperature, rng)) {
        fuzz::expect(w.hands[observer] == g.hands[observer], "a play world without the observer's hand");
        engine::CardMask all = 0;
        for (engine::Seat s = 0; s < 4; ++s) {
            fuzz::expect(engine::popcount(w.hands[s]) == engine::popcount(g.hands[s]),
                         "a play world with a hand of the wrong size");
            // The running union exposes a card dealt to two seats, and the second test a card that
            // has already been played.
            fuzz::expect((all & w.hands[s]) == 0 && (w.hands[s] & g.played) == 0,
                         "a play world with a card in two places");
            all |= w.hands[s];
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    auto loaded = PlaygenModel::load(fuzz::as_file(file));
    // The same bytes go through both loaders, which must agree on acceptance and, when they
    // refuse, on the message.
    const auto direct = PlaygenModel::from_bytes(file);
    if (!loaded) {
        const platform::IoError& e = loaded.error();
        fuzz::expect(e.kind == platform::IoError::Kind::InvalidData &&
                         std::find(std::begin(LOAD_ERRORS), std::end(LOAD_ERRORS), e.message) !=
                             std::end(LOAD_ERRORS),
                     "a playgen model refused with another error");
        fuzz::expect(!direct && direct.error().message == e.message,
                     "a playgen file read whole and from its bytes answers differently");
        return 0;
    }
    fuzz::expect(direct.has_value(), "a playgen file read whole and from its bytes answers differently");
    // The shapes are checked before the early return below, so version-3 and large models are
    // covered too.
    expect_shapes(*loaded, size);
    // A version-3 model loads, and every context refuses it; large models
    // are only loaded, so that one input takes a bounded time.
    if (loaded->is_v3 || loaded->d_model > 24 || loaded->n_layers > 3) return 0;
    // The model is moved into shared ownership for the context, so loaded must not be read after
    // this.
    generate(std::make_shared<const PlaygenModel>(std::move(*loaded)), size);
    return 0;
}
