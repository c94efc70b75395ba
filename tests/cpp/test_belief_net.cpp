// The belief network: architecture inference, the forward pass against the
// scalar eight-lane reference, and the turn of logits into card weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "belief/belief_net.hpp"
#include "engine/bidding.hpp"
#include "nn_reference.hpp"
#include "platform/fatal.hpp"

using namespace duvrel;
using belief::BeliefArchitecture;
using belief::BeliefNet;
using belief::CardWeights;
using engine::Card;
using engine::CardMask;
using engine::GameState;
using engine::Seat;
using nnref::on_each_path;
using nnref::same_bits;
using platform::IoError;

namespace {

// Checks the belief network in three stages: the shape worked out from a float count and hidden
// width, the logits of the forward pass, and the card weights made from them. belief_weights
// builds the floats of a network, reference_logits reads them back in layout order, and
// reference_weights turns logits into weights per seat; the results are compared bit for bit, with
// the forward pass run on each kernel path. Classes are relative to the observer: the last three
// are left, partner and right, and with four classes class 0 is the observer. Logits are grouped
// by card, K in a row.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Two hidden layers take h * (d + 3) + h * (h + 3), the output layer 32 * k * h weights and 32 * k
// biases. For 330, 512 and 3: 512 * 848 + 49152 + 96 = 483424.
std::size_t belief_count(std::size_t d, std::size_t h, std::size_t k) {
    return h * (d + h + 6) + 32 * k * h + 32 * k;
}

std::vector<float> belief_weights(std::size_t d, std::size_t h, std::size_t k,
                                  std::uint64_t seed) {
    return nnref::random_floats(belief_count(d, h, k), seed, 0.25f);
}

// Two hidden layers, then the bare output layer: 32K logits.
std::vector<float> reference_logits(const std::vector<float>& f, std::size_t d, std::size_t h,
                                    std::size_t k, const float* obs) {
    nnref::Reader r{f};
    std::vector<float> x(obs, obs + d);
    x = nnref::hidden_layer(r, x, h);
    x = nnref::hidden_layer(r, x, h);
    const float* W = r.take(32 * k * h);
    const float* b = r.take(32 * k);
    // Fails when belief_count and the layout read here disagree.
    EXPECT_EQ(r.pos, f.size());
    return nnref::matvec(W, b, x.data(), h, 32 * k);
}

// The softmax written out on its own: the largest finite-or-infinite logit
// subtracted, exp in single precision, shares summed in class order; with
// four classes the observer's share dropped and the rest divided by their
// sum. Known cards and non-finite cards stay 0.
CardWeights reference_weights(const std::vector<float>& logits, std::size_t k, CardMask known,
                              Seat me) {
    CardWeights w{};
    // Left, partner, right in class order; me ^ 2 is the seat opposite. For me = 3 this gives
    // seats 0, 1, 2.
    const Seat seat_of_class3[3] = {Seat((me + 1) & 3), Seat(me ^ 2), Seat((me + 3) & 3)};
    for (int c = 0; c < 32; ++c) {
        // Skipping leaves the zeros set by the initialiser, here and for non-finite cards below.
        if (known >> c & 1) continue;
        // A NaN logit never compares greater, so it cannot become the maximum; it still reaches
        // the sum through exp.
        float m = -INF;
        for (std::size_t j = 0; j < k; ++j)
            if (logits[k * c + j] > m) m = logits[k * c + j];
        float e[4], s = 0.0f;
        // With a finite maximum each term is at most 1 and the largest is exactly 1, so s lies
        // between 1 and k and the divisions below are well defined. An infinite maximum gives
        // infinity minus infinity, which is NaN and makes s NaN.
        for (std::size_t j = 0; j < k; ++j) s = s + (e[j] = std::exp(logits[k * c + j] - m));
        if (!std::isfinite(s)) continue;
        // With four classes e[0] is the observer's own, so the other three start one further on.
        const float* others = k == 3 ? e : e + 1;
        float by_seat[4] = {0, 0, 0, 0};
        for (int j = 0; j < 3; ++j) by_seat[seat_of_class3[j]] = others[j] / s;
        if (k == 4) {
            // The shares are added in seat order, not class order, because the order decides the
            // last bit; the observer's entry adds 0.
            const float t = ((by_seat[0] + by_seat[1]) + by_seat[2]) + by_seat[3];
            // All three shares can underflow to 0, as with logits {1000, 0, 0, 0}. The card then
            // keeps zeros instead of the NaN of 0 / 0.
            if (t > 0.0f)
                for (float& p : by_seat) p = p / t;
        }
        for (int j = 0; j < 3; ++j) w[seat_of_class3[j]][c] = by_seat[seat_of_class3[j]];
    }
    return w;
}

// A deal in the play: the observer holds cards, cards were played, and two
// lie on the table.
struct PlayPosition {
    GameState g;
    Seat observer;
    // Cards whose place the observer knows, from the hand, the play and the table; their weights
    // must be 0 for all seats.
    CardMask known;
};

PlayPosition play_position(std::uint64_t seed, Seat observer) {
    platform::Rng rng = platform::Rng::from_seed(seed);
    GameState g = GameState::random_deal(0, rng);
    for (const std::uint8_t a : {1, 0, 0, 0}) g.step(a); // 80 spades by East
    // Six cards make one full trick of four and two on the table. Taking the lowest legal card
    // needs no draws, so the position depends on the seed alone.
    for (int i = 0; i < 6; ++i) g.step(engine::lowest_card(engine::legal_moves(g)));
    CardMask known = g.played | g.hands[observer];
    // Table cards are added on their own, so the mask holds them whether or not g.played does.
    // Empty slots hold values above 31 and must be skipped before the shift.
    for (const Card c : g.current_trick)
        if (c < 32) known |= engine::bit(c);
    EXPECT_EQ(g.trick_count, 2);
    return {g, observer, known};
}

::testing::AssertionResult same_weights(const CardWeights& a, const CardWeights& b) {
    for (int s = 0; s < 4; ++s) {
        auto r = same_bits(a[s].data(), b[s].data(), 32);
        // Reports the first seat that differs, on top of the entry same_bits names.
        if (!r) return r << " (seat " << s << ")";
    }
    return ::testing::AssertionSuccess();
}

// ---- architecture ------------------------------------------------------------

TEST(BeliefArchitecture, Inference) {
    using Case = nnref::InferenceCase<BeliefArchitecture>;
    // With H = 1: fixed = 7 + 64K; with H = 2: 16 + 96K.
    const Case cases[] = {
        {483424, 512, BeliefArchitecture{330, 512, 3}},
        {486528, 512, BeliefArchitecture{304, 512, 4}},
        {belief_count(380, 256, 3), 256, BeliefArchitecture{380, 256, 3}},
        {belief_count(108, 512, 4), 512, BeliefArchitecture{108, 512, 4}},
        {belief_count(7, 64, 4), 64, BeliefArchitecture{7, 64, 4}}, // any width loads
        // Widths up to 4096 and hidden widths up to 4096, which bound the file.
        {belief_count(4096, 64, 3), 64, BeliefArchitecture{4096, 64, 3}},
        {belief_count(4097, 64, 3), 64, std::nullopt},
        {belief_count(108, 4096, 3), 4096, BeliefArchitecture{108, 4096, 3}},
        {belief_count(108, 4097, 3), 4097, std::nullopt},
        {belief::max_belief_file_floats(512), 512, BeliefArchitecture{4096, 512, 4}},
        // Below 33 both class counts can fit one file.
        {199 + 380, 1, BeliefArchitecture{380, 1, 3}}, // K = 4 would be 316: K = 3 first
        {263 + 108, 1, BeliefArchitecture{108, 1, 4}}, // K = 3 would be 172: preferred width
        {400 + 2 * 304, 2, BeliefArchitecture{304, 2, 4}}, // K = 3 would be 352
        {199 + 100, 1, BeliefArchitecture{100, 1, 3}}, // neither preferred: the first fit
        {263, 1, BeliefArchitecture{64, 1, 3}},        // K = 4 needs at least one column
        {199, 1, std::nullopt},                        // fixed == floats fits nothing
        {0, 512, std::nullopt},
        {483424 + 1, 512, std::nullopt},
        // Widths that divide by zero or overflow the sizes fit nothing.
        {483424, 0, std::nullopt},
        {483424, std::uint64_t{1} << 32, std::nullopt},
        {std::numeric_limits<std::size_t>::max(), 4294967295u, std::nullopt},
        {std::numeric_limits<std::size_t>::max(), 1, std::nullopt}, // width above 32 bits
    };
    // The hidden width stays 64 bits wide here, so a row with 2 to the power 32 expects 4294967296
    // in the text and not a truncated 0.
    const auto message = [](std::size_t floats, std::uint64_t hidden) {
        return fmt::format("cannot infer obs_dim: {} floats, hidden={} (expected layout doesn't "
                           "fit)",
                           floats, hidden);
    };
    // The observation width is what remains after the fixed part, divided by H. For 483424 floats
    // and H = 512, K = 3 has a fixed part of 314464 and leaves 168960 = 330 * 512; K = 4 leaves
    // 152544, which 512 does not divide, so only K = 3 fits.
    nnref::expect_inference(cases, belief::infer_belief_architecture, message);
}

// Goes from the file inwards: a size that is not whole floats, a missing file, a count that fits
// no shape, and then shapes given outright to from_floats.
TEST(BeliefNet, LoadErrors) {
    // Ten bytes are two floats and two bytes over.
    const std::string ten = nnref::write_bytes("belief10", 10);
    auto r = BeliefNet::load(ten, 512);
    std::remove(ten.c_str());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().message, "weight file size not a multiple of 4");

    // Nothing was written under this name, so the error has to be of the operating system's kind.
    r = BeliefNet::load(nnref::temp_path("no_such_belief"), 512);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::Os);

    // 199 is exactly the fixed part for H = 1 and K = 3 (7 + 192), which leaves no float for an
    // input column. The same file is loaded with hidden width 0 first, so it is removed only after
    // the second load.
    const std::string small = nnref::write_floats("belief_small", std::vector<float>(199));
    r = BeliefNet::load(small, 0);
    EXPECT_EQ(r.error().message,
              "cannot infer obs_dim: 199 floats, hidden=0 (expected layout doesn't fit)");
    r = BeliefNet::load(small, 1);
    std::remove(small.c_str());
    EXPECT_EQ(r.error().message,
              "cannot infer obs_dim: 199 floats, hidden=1 (expected layout doesn't fit)");

    // With the shape given there is nothing to infer, and the message names the count that shape
    // needs.
    r = BeliefNet::from_floats(std::vector<float>(5), 330, 512, 3);
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().message,
              "weight file has 5 floats, expected 483424 for obs_dim=330, hidden=512, "
              "num_classes=3");
    // Class counts on either side of 3 and 4, then a zero observation width and a zero hidden
    // width.
    const std::uint32_t bad[][3] = {{330, 512, 2}, {330, 512, 5}, {0, 512, 3}, {330, 0, 3}};
    for (const auto& [d, h, k] : bad) {
        // The count belongs to 330, 512, 3 and matches none of these shapes. The expected text
        // still complains of the architecture, so that check has to come before the one on the
        // count.
        r = BeliefNet::from_floats(std::vector<float>(483424), d, h, k);
        EXPECT_EQ(r.error().message, fmt::format("unsupported architecture: obs_dim={}, "
                                                 "hidden={}, num_classes={}",
                                                 d, h, k));
    }
}

// ---- forward pass --------------------------------------------------------------

TEST(BeliefNet, ForwardMatchesReference) {
    struct Case {
        std::uint32_t d, k;
    };
    // Only 304 is a multiple of 8; the other widths leave 2, 4, 4 and 5 entries for the tail of
    // the first layer.
    for (const Case c : {Case{330, 3}, Case{304, 4}, Case{380, 3}, Case{108, 4}, Case{13, 3}}) {
        const std::size_t h = 20; // not a multiple of 8: tails in the hidden layers too
        SCOPED_TRACE(testing::Message() << "d=" << c.d << " k=" << c.k);
        const auto f = belief_weights(c.d, h, c.k, c.d + c.k);
        const std::string path = nnref::write_floats("belief", f);
        // Loading has to infer d and k from the size. At H = 20 the fixed parts for the two class
        // counts differ by 672, which 20 does not divide, so only one class count can fit.
        auto net = BeliefNet::load(path, h);
        // Removed before the ASSERT, which would leave the test early and the file behind.
        std::remove(path.c_str());
        ASSERT_TRUE(net.has_value()) << net.error().message;
        EXPECT_EQ(net->architecture(), (BeliefArchitecture{c.d, 20, c.k}));
        EXPECT_EQ(net->obs_dim(), c.d);
        EXPECT_EQ(net->output_dim(), 32 * c.k);
        const auto obs = nnref::random_floats(c.d, 5);
        const auto want = reference_logits(f, c.d, h, c.k, obs.data());
        on_each_path([&] {
            const BeliefNet::Logits got = net->forward(obs);
            EXPECT_TRUE(same_bits(got.data(), want.data(), 32 * c.k));
            // With three classes the logits end at 96, and the rest of the 128 entries must be
            // positive zero; comparing bits also rejects -0.0. With four classes this loop is
            // empty.
            for (std::size_t i = 32 * c.k; i < 128; ++i) EXPECT_EQ(nnref::bits(got[i]), 0u) << i;
        });
    }
}

TEST(BeliefNet, FullSizeNetworksFromFile) {
    struct Case {
        std::size_t floats;
        std::uint32_t d, k;
    };
    // The counts are written out as numbers, so reference_logits checks them against the layout
    // independently of belief_count.
    for (const Case c : {Case{483424, 330, 3}, Case{486528, 304, 4}}) {
        const auto f = nnref::random_floats(c.floats, c.floats, 0.25f);
        const std::string path = nnref::write_floats("belief_full", f);
        auto net = BeliefNet::load(path, 512);
        std::remove(path.c_str());
        ASSERT_TRUE(net.has_value()) << net.error().message;
        EXPECT_EQ(net->architecture(), (BeliefArchitecture{c.d, 512, c.k}));
        const auto obs = nnref::random_floats(c.d, 6);
        const auto want = reference_logits(f, c.d, 512, c.k, obs.data());
        on_each_path(
            [&] { EXPECT_TRUE(same_bits(net->forward(obs).data(), want.data(), 32 * c.k)); });
    }
}

TEST(BeliefNet, ReadsOnlyTheObservationItIsGiven) {
    // A 380-wide network given a 304-entry observation sees zeros after it;
    // given more than 380 entries, only the first 380. An empty observation
    // is all zeros.
    const std::size_t d = 380, h = 16;
    const auto f = belief_weights(d, h, 3, 9);
    auto net = BeliefNet::from_floats(f, d, h, 3);
    ASSERT_TRUE(net.has_value());
    const auto obs = nnref::random_floats(400, 10);
    // Nothing, a shorter observation, one entry short, the exact width, and more than the network
    // reads.
    for (const std::size_t given : {std::size_t{0}, std::size_t{304}, std::size_t{379},
                                    std::size_t{380}, std::size_t{400}}) {
        SCOPED_TRACE(given);
        // The observation the network should act on: the entries given, cut at 380, with zeros
        // after them.
        std::vector<float> fed(d, 0.0f);
        std::copy_n(obs.begin(), std::min(given, d), fed.begin());
        const auto want = reference_logits(f, d, h, 3, fed.data());
        // Twice: the padding buffer is reused and must not keep earlier entries.
        for (int round = 0; round < 2; ++round)
            EXPECT_TRUE(same_bits(net->forward(std::span(obs).first(given)).data(), want.data(),
                                  96));
    }
}

// ---- card weights from logits ------------------------------------------------------

TEST(CardWeightsFromLogits, EdgeCases) {
    const PlayPosition pos = play_position(3, 2);
    // The seats around observer 2, written out: (2 + 1) & 3 = 3, 2 ^ 2 = 0, (2 + 3) & 3 = 1.
    const Seat me = pos.observer, left = 3, partner = 0, right = 1;
    Card table = engine::NO_CARD, unknown = engine::NO_CARD;
    for (const Card c : pos.g.current_trick)
        if (c < 32) table = c;
    // Takes the lowest card the observer cannot place, as the sample for all such cards.
    for (Card c = 0; c < 32 && unknown == engine::NO_CARD; ++c)
        if (!(pos.known >> c & 1)) unknown = c;
    // Both cards index the weights below, so the test must stop here if either was not found.
    ASSERT_NE(table, engine::NO_CARD);
    ASSERT_NE(unknown, engine::NO_CARD);

    struct Case {
        const char* what;
        std::uint32_t k;
        // Only the first k entries are used; rows with three logits leave the fourth at 0.
        std::array<float, 4> logits; // the same for every card
        std::array<float, 3> by_class; // want: left, partner, right
        bool exact = true;              // else to within 4 ulps
    };
    // Equal logits with four classes give shares of 0.25, whose sum 0.75 is exact, and 0.25 / 0.75
    // rounds to the same float as 1 / 3. The row for the observer's dropped share has inexact
    // shares that are divided twice, so it allows a few ulps.
    const float third = 1.0f / 3.0f;
    const Case cases[] = {
        {"equal, K=3", 3, {0.5f, 0.5f, 0.5f}, {third, third, third}},
        {"equal, K=4", 4, {-2.0f, -2.0f, -2.0f, -2.0f}, {third, third, third}},
        {"large, K=3", 3, {1000.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}},
        {"large, K=4", 4, {0.0f, 0.0f, 1000.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
        {"observer's share dropped", 4, {1.0f, 0.0f, 0.0f, 0.0f}, {third, third, third}, false},
        {"all on the observer", 4, {1000.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {"-inf class", 3, {-INF, 0.0f, 0.0f}, {0.0f, 0.5f, 0.5f}},
        {"NaN", 3, {0.0f, NaN, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {"+inf", 3, {INF, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {"all -inf", 3, {-INF, -INF, -INF}, {0.0f, 0.0f, 0.0f}},
        {"NaN, K=4", 4, {0.0f, 0.0f, 0.0f, NaN}, {0.0f, 0.0f, 0.0f}},
        {"+inf on the observer", 4, {INF, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> logits(32 * c.k);
        // With the same logits everywhere, a card's weights can depend only on whether it is
        // known.
        for (int card = 0; card < 32; ++card)
            for (std::uint32_t j = 0; j < c.k; ++j) logits[c.k * card + j] = c.logits[j];
        const CardWeights w = belief::card_weights_from_logits(logits, c.k, pos.g, me);
        // In the order of by_class: left, partner, right.
        const float got[3] = {w[left][unknown], w[partner][unknown], w[right][unknown]};
        for (int j = 0; j < 3; ++j) {
            if (c.exact)
                EXPECT_EQ(got[j], c.by_class[j]) << j;
            else
                EXPECT_FLOAT_EQ(got[j], c.by_class[j]) << j;
        }
        // Extends the sample to the whole table: the observer's row is 0, known cards are 0 for
        // all seats, and the other cards equal the sample card.
        for (int card = 0; card < 32; ++card) {
            EXPECT_EQ(w[me][card], 0.0f) << card;
            if (pos.known >> card & 1)
                for (int s = 0; s < 4; ++s) EXPECT_EQ(w[s][card], 0.0f) << s << " " << card;
            else
                for (int s = 0; s < 4; ++s) EXPECT_EQ(w[s][card], w[s][unknown]) << card;
        }
        for (int s = 0; s < 4; ++s) EXPECT_EQ(w[s][table], 0.0f);
    }
}

TEST(CardWeightsFromLogits, ClassesBelongToTheSeatsAroundTheObserver) {
    // Card c's logits favour one class; that class's seat gets (nearly) all of it.
    for (const std::uint32_t k : {3u, 4u})
        for (Seat me = 0; me < 4; ++me) {
            const GameState g = GameState::from_hands(0, {0, 0, 0, 0}); // nothing known
            std::vector<float> logits(32 * k, 0.0f);
            // k - 3 steps over the observer's class when there are four. For k = 4 and card 5 the
            // index is 20 + 1 + 2 = 23, class 3, which is the right-hand seat.
            for (int c = 0; c < 32; ++c) logits[k * c + (k - 3) + c % 3] = 100.0f;
            const CardWeights w = belief::card_weights_from_logits(logits, k, g, me);
            for (int c = 0; c < 32; ++c) {
                const Seat want = static_cast<Seat>((me + 1 + c % 3) & 3); // left, partner, right
                // Exactly 1 although the other terms are not quite 0: exp(-100) is about 4e-44,
                // far too small to change a float sum of 1.
                EXPECT_EQ(w[want][c], 1.0f) << "k=" << k << " me=" << int(me) << " card " << c;
            }
        }
}

TEST(CardWeightsFromLogits, RandomLogitsAgainstReference) {
    // Single-precision softmax, compared bit for bit with the reference written
    // from the same operations; and with a double-precision softmax to 1e-6
    // relative: the float subtraction l - m rounds exp's argument (up to 12
    // here) by at most half an ulp, 4.8e-7, which exp turns into the same
    // relative error; the exp, the sums and the divisions add a few 6e-8.
    for (const std::uint32_t k : {3u, 4u})
        for (std::uint64_t seed = 1; seed <= 20; ++seed) {
            // Seeds 1 to 20 put the observer in each seat five times.
            const PlayPosition pos = play_position(seed, static_cast<Seat>(seed & 3));
            // Logits lie in [-6, 6), so two of them differ by at most 12.
            const auto logits = nnref::random_floats(32 * k, seed * 7 + k, 6.0f);
            const CardWeights got =
                belief::card_weights_from_logits(logits, k, pos.g, pos.observer);
            EXPECT_TRUE(same_weights(got, reference_weights(logits, k, pos.known, pos.observer)))
                << "k=" << k << " seed " << seed;
            for (int c = 0; c < 32; ++c) {
                if (pos.known >> c & 1) continue;
                const float* l = logits.data() + k * c;
                double e[4], s = 0;
                // No maximum is subtracted here: exp(6) is about 403, far from overflow in double
                // precision.
                for (std::uint32_t j = 0; j < k; ++j) s += e[j] = std::exp(double(l[j]));
                const double* others = k == 3 ? e : e + 1;
                const double rest = others[0] + others[1] + others[2];
                for (int j = 0; j < 3; ++j) {
                    const Seat seat = static_cast<Seat>((pos.observer + 1 + j) & 3);
                    // With four classes the total s cancels: dividing each share by the sum of the
                    // three shares is the same as dividing its exp by `rest`.
                    const double want = k == 3 ? others[j] / s : others[j] / rest;
                    // The tolerance scales with the wanted value, so small probabilities are held
                    // to the same relative precision as large ones.
                    EXPECT_NEAR(got[seat][c], want, 1e-6 * want) << c;
                }
            }
        }
}

TEST(CardWeightsFromLogits, NetworkProbabilities) {
    // Forward pass and softmax together, against the two references.
    for (const std::uint32_t k : {3u, 4u}) {
        const std::size_t d = k == 3 ? 330 : 304, h = 24;
        const auto f = belief_weights(d, h, k, 40 + k);
        auto net = BeliefNet::from_floats(f, d, h, k);
        ASSERT_TRUE(net.has_value());
        const PlayPosition pos = play_position(50 + k, 1);
        const auto obs = nnref::random_floats(d, 60 + k);
        // The wanted weights come entirely from the two references and are computed once, so both
        // kernel paths are held to the same bits.
        const auto logits = reference_logits(f, d, h, k, obs.data());
        const CardWeights want = reference_weights(logits, k, pos.known, pos.observer);
        on_each_path([&] {
            // With three classes `out` has entries past the 96 in use; they must not affect the
            // weights.
            const BeliefNet::Logits out = net->forward(obs);
            EXPECT_TRUE(same_weights(
                belief::card_weights_from_logits(out, net->num_classes(), pos.g, pos.observer),
                want));
        });
    }
}

TEST(CardWeightsFromLogits, CallerErrorsAreFatal) {
    // Four disjoint hands of eight cards, so the position itself gives no cause for an error.
    const GameState g = GameState::from_hands(0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000});
    const std::vector<float> logits(128, 0.0f);
    EXPECT_THROW(belief::card_weights_from_logits(logits, 2, g, 0), Fatal);
    EXPECT_THROW(belief::card_weights_from_logits(logits, 5, g, 0), Fatal);
    // Seats run from 0 to 3.
    EXPECT_THROW(belief::card_weights_from_logits(logits, 3, g, 4), Fatal);
    // One logit short of the 32 * 3 = 96 needed; the next line is one short of 128 for four
    // classes.
    EXPECT_THROW(belief::card_weights_from_logits(std::span(logits).first(95), 3, g, 0), Fatal);
    EXPECT_THROW(belief::card_weights_from_logits(std::span(logits).first(127), 4, g, 0), Fatal);
    // Exactly 96 is enough, which fixes the limit from the other side.
    EXPECT_NO_THROW(belief::card_weights_from_logits(std::span(logits).first(96), 3, g, 0));
}

TEST(CardWeightsFromLogits, EmptyTableSlotsAreNoCards) {
    // Table bytes above 31 hold no card: they hide nothing.
    GameState g = GameState::from_hands(0, {0xFF, 0, 0, 0});
    // Of the four bytes only 9 is a card. Taken modulo 32, 200 would become 8, a card the loop
    // below expects to be open.
    g.current_trick = {engine::NO_CARD, 32, 200, 9};
    const std::vector<float> logits(96, 0.0f);
    const CardWeights w = belief::card_weights_from_logits(logits, 3, g, 0);
    for (int c = 0; c < 32; ++c) {
        // Cards 0 to 7 are the observer's hand 0xFF, and 9 lies on the table.
        const bool known = c < 8 || c == 9;
        // Equal logits give each of the three other seats a third; seat 1 stands for them here.
        EXPECT_EQ(w[1][c], known ? 0.0f : 1.0f / 3.0f) << c;
    }
}

} // namespace
