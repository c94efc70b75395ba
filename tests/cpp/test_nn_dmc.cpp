/*
 * Checks the DMC network, which gives 32 Q-values, one per card: layout inference from the float
 * count, loading and its errors, the forward pass, and the choice among legal cards. Forward
 * results must match the nnref reference bit for bit, with the residual connection off and on.
 * Decision tests use bias_network, whose outputs are known in advance, so the expected card can be
 * read off the test. The last test takes decisions through a suit permutation, where legal cards
 * go in and come out as real cards while ties are settled in canonical order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "dmc/dmc_net.hpp"
#include "dmc/dmc_obs.hpp"
#include "nn_reference.hpp"
#include "platform/fatal.hpp"

using namespace duvrel;
using dmc::DmcArchitecture;
using dmc::DmcNet;
using nnref::on_each_path;
using nnref::same_bits;
using platform::IoError;

namespace {

std::vector<float> dmc_weights(std::size_t d, std::size_t h, bool dueling, std::uint64_t seed) {
    return nnref::random_floats(nnref::dmc_count(d, h, dueling), seed, 0.25f);
}

TEST(DmcArchitecture, Inference) {
    using Case = nnref::InferenceCase<DmcArchitecture>;
    // At hidden 1 a plain layout needs 75 + width floats and a dueling one 77 + width, so one
    // count fits both with widths 2 apart. 75 + 300 could also be dueling 298, and plain wins as
    // neither is preferred; 77 + 372 could be plain 374, and the preferred 372 makes it dueling.
    // At hidden 1024 the heads differ by 1025 floats and the width moves in steps of 1024, so 2
    // extra floats fit neither.
    const Case cases[] = {
        {2564128, 1024, DmcArchitecture{415, 1024, false}},
        {2565153, 1024, DmcArchitecture{415, 1024, true}},
        {nnref::dmc_count(411, 1024, false), 1024, DmcArchitecture{411, 1024, false}},
        {nnref::dmc_count(411, 512, true), 512, DmcArchitecture{411, 512, true}},
        // Widths up to 4096 and hidden widths up to 4096, which bound the file.
        {nnref::dmc_count(4096, 16, false), 16, DmcArchitecture{4096, 16, false}},
        {nnref::dmc_count(4097, 16, false), 16, std::nullopt},
        {nnref::dmc_count(415, 4096, false), 4096, DmcArchitecture{415, 4096, false}},
        {nnref::dmc_count(415, 4097, false), 4097, std::nullopt},
        {dmc::max_dmc_file_floats(1024), 1024, DmcArchitecture{4096, 1024, true}},
        // Hidden 1 is the width at which both heads fit (they differ by H + 1).
        {75 + 300, 1, DmcArchitecture{300, 1, false}}, // neither preferred: plain
        {75 + 415, 1, DmcArchitecture{415, 1, false}}, // plain preferred
        {77 + 372, 1, DmcArchitecture{372, 1, true}},  // only the dueling width preferred
        {77 + 444, 1, DmcArchitecture{444, 1, true}},  //
        {76, 1, DmcArchitecture{1, 1, false}},         // dueling would need width 0
        {75, 1, std::nullopt},
        {0, 1024, std::nullopt},
        {2564128 + 2, 1024, std::nullopt},
        // Widths that divide by zero or overflow the sizes do not fit.
        {2564128, 0, std::nullopt},
        {2564128, std::uint64_t{1} << 32, std::nullopt},
        {std::numeric_limits<std::size_t>::max(), 4294967295u, std::nullopt},
        {std::numeric_limits<std::size_t>::max(), 1, std::nullopt}, // width above 32 bits
    };
    const auto message = [](std::size_t floats, std::uint64_t hidden) {
        return fmt::format("cannot infer obs_dim: {} floats, hidden={} (neither standard nor "
                           "dueling layout fits)",
                           floats, hidden);
    };
    nnref::expect_inference(cases, dmc::infer_dmc_architecture, message);
}

TEST(DmcNet, ForwardMatchesReference) {
    // Seeds 411, 412, 415 and 416 follow from width plus head, so each of the four networks has
    // its own weights.
    for (const std::size_t d : {411, 415})
        for (const bool dueling : {false, true}) {
            const std::size_t h = 40;
            const auto f = dmc_weights(d, h, dueling, d + dueling);
            const std::string path = nnref::write_floats("dmc", f);
            auto net = DmcNet::load(path, h);
            std::remove(path.c_str());
            ASSERT_TRUE(net.has_value()) << net.error().message;
            EXPECT_EQ(net->architecture(), (DmcArchitecture{std::uint32_t(d), 40, dueling}));
            // The residual connection adds no floats, so a file cannot reveal it. It is off after
            // loading, and whoever needs it must set it.
            EXPECT_FALSE(net->residual);
            const auto obs = nnref::random_floats(d, 3);
            for (const bool residual : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "d=" << d << " dueling=" << dueling << " residual=" << residual);
                // Switched on the loaded network between passes: the same weights serve both
                // settings, and the next forward call must follow the new value.
                net->residual = residual;
                const auto want = nnref::dmc_forward(f, d, h, dueling, residual, obs.data());
                on_each_path(
                    [&] { EXPECT_TRUE(same_bits(net->forward(obs).data(), want.data(), 32)); });
            }
            // The residual connection changes the result.
            net->residual = false;
            // Guards the comparisons above: if the switch had no effect on the output, matching
            // the reference twice would prove little.
            const auto plain = net->forward(obs);
            net->residual = true;
            EXPECT_FALSE(same_bits(plain.data(), net->forward(obs).data(), 32));
        }
}

TEST(DmcNet, FullSizeNetworksFromFile) {
    for (const bool dueling : {false, true}) {
        const auto f = dmc_weights(415, 1024, dueling, 11 + dueling);
        // The dueling head adds 1024 weights and one bias, 1025 floats, which is the difference
        // between the two counts.
        ASSERT_EQ(f.size(), dueling ? 2565153u : 2564128u);
        const std::string path = nnref::write_floats("dmc_full", f);
        auto net = DmcNet::load(path, 1024);
        std::remove(path.c_str());
        ASSERT_TRUE(net.has_value()) << net.error().message;
        EXPECT_EQ(net->architecture(), (DmcArchitecture{415, 1024, dueling}));
        const auto obs = nnref::random_floats(415, 12);
        const auto want = nnref::dmc_forward(f, 415, 1024, dueling, false, obs.data());
        on_each_path([&] { EXPECT_TRUE(same_bits(net->forward(obs).data(), want.data(), 32)); });
    }
}

TEST(DmcNet, LoadAndCountErrors) {
    const std::string seven = nnref::write_bytes("dmc7", 7);
    auto r = DmcNet::load(seven, 1024);
    std::remove(seven.c_str());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "weight file size not a multiple of 4");

    r = DmcNet::load(nnref::temp_path("no_such_dmc"), 1024);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::Os);
    r = DmcNet::load("/dev/zero", 1024);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::Os);

    const std::string empty = nnref::write_bytes("dmc0", 0);
    // An empty file with hidden width 0 must end in an ordinary error and not in a division by
    // zero during inference.
    r = DmcNet::load(empty, 0);
    std::remove(empty.c_str());
    EXPECT_EQ(r.error().message, "cannot infer obs_dim: 0 floats, hidden=0 (neither standard nor "
                                 "dueling layout fits)");

    // from_floats takes the hidden width before the observation width, the reverse of BidNet. Both
    // are plain integers, so swapped arguments compile without complaint.
    r = DmcNet::from_floats(std::vector<float>(5), 1024, 415, true);
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().message, "weight file has 5 floats, expected 2565153 for hidden=1024, "
                                 "dueling=true");
    // With hidden 0 only the 32 output biases would remain, so the count matches and just the
    // check of the shape can refuse this.
    r = DmcNet::from_floats(std::vector<float>(32), 0, 415, false);
    EXPECT_EQ(r.error().message, "unsupported architecture: obs_dim=415, hidden=0, dueling=false");
}

// A network whose Q-values are its output biases (zero output weights).
DmcNet bias_network(const std::vector<float>& q, std::size_t d = 415) {
    const std::size_t h = 4;
    auto f = dmc_weights(d, h, false, 1);
    // The array ends with 32 * h output weights followed by 32 biases; for h = 4 this clears 128
    // floats. Each output is then its bias, whatever the observation.
    std::fill(f.end() - 32 - 32 * h, f.end() - 32, 0.0f);
    // q may hold at most 32 values, as a longer one would be copied past the end of f.
    std::copy(q.begin(), q.end(), f.end() - 32);
    auto net = DmcNet::from_floats(f, h, d, false);
    EXPECT_TRUE(net.has_value());
    return std::move(*net);
}

TEST(DmcNet, DecideAndObservationWidths) {
    std::vector<float> q(32, 0.0f);
    q[3] = q[5] = 2.0f;
    q[9] = 7.0f;
    DmcNet net = bias_network(q);
    const auto obs = nnref::random_floats(415, 2);
    // Card 9 has the highest value but is not in the mask. Cards 3 and 5 tie at 2, and the lower
    // code wins.
    auto c = net.decide(obs, (1u << 3) | (1u << 5));
    EXPECT_EQ(c.best_action, 3);
    ASSERT_EQ(c.q_values.size(), 2u);
    EXPECT_EQ(c.q_values[1], (std::pair<std::uint8_t, float>{5, 2.0f}));
    EXPECT_EQ(net.decide(obs, ~0u).best_action, 9);

    // A 444-wide network fed the 415 layout sees zeros after it; a 372-wide
    // one reads the first 372 entries.
    for (const std::size_t d : {372, 444}) {
        const std::size_t h = 8;
        const auto f = dmc_weights(d, h, false, d);
        auto wide = DmcNet::from_floats(f, h, d, false);
        ASSERT_TRUE(wide.has_value());
        std::vector<float> fed(d, 0.0f);
        // For 372 the copy stops after 372 entries; for 444 it takes all 415 and leaves 29 zeros
        // at the end. The network gets the unpadded obs and must reach the same result.
        std::copy(obs.begin(), obs.begin() + std::min<std::size_t>(d, 415), fed.begin());
        const auto want = nnref::dmc_forward(f, d, h, false, false, fed.data());
        EXPECT_TRUE(same_bits(wide->forward(obs).data(), want.data(), 32));
    }
}

TEST(DmcNet, CanonicalDecisionMapsBackToRealCards) {
    // perm [1, 0, 3, 2]: slot 0 shows hearts, slot 1 spades, slot 2 clubs, slot 3
    // diamonds. Canonical card 8k + r is real card 8 perm[k] + r.
    const auto perm = duvrel::suit_perm::SuitPerm::from_order({1, 0, 3, 2});
    // Wraps a network as the callable that decide_canonical expects. The network is held by
    // reference and must outlive the callable.
    auto decide = [](DmcNet& n) {
        return [&n](std::span<const float> x, engine::CardMask m) { return n.decide(x, m); };
    };
    std::vector<float> q(32, 0.0f);
    q[0] = 1.0f;  // canonical 7 of slot 0 = real card 8 (7 of hearts)
    q[17] = 5.0f; // canonical slot 2 rank 1 = real 8 of clubs, card 25
    q[26] = 5.0f; // canonical slot 3 rank 2 = real 9 of diamonds, card 18
    DmcNet net = bias_network(q, 411);
    const auto obs = nnref::random_floats(411, 3);
    // Real legal cards: 7 of hearts (8), 9 of diamonds (18), 8 of clubs (25), 7 of spades (0).
    const engine::CardMask legal = (1u << 8) | (1u << 18) | (1u << 25) | (1u << 0);
    // Each real card 8s + r moves to the slot k with perm[k] = s: 18 = 8 * 2 + 2 is in slot 3 and
    // becomes 26, while 25 = 8 * 3 + 1 is in slot 2 and becomes 17. On the tie at 5 the canonical
    // order favours real card 25; breaking it by real codes would give 18.
    const auto c = dmc::decide_canonical(decide(net), obs, legal, perm);
    // Canonical order: 0 (real 8), 8 (real 0), 17 (real 25), 26 (real 18);
    // 17 and 26 tie, the lower canonical code wins.
    EXPECT_EQ(c.best_action, 25);
    // The entries keep canonical order but carry real codes, so the list is not sorted by card.
    // Each value comes from the canonical index, as with 5 for real card 25 out of q[17].
    const std::vector<std::pair<std::uint8_t, float>> want = {
        {8, 1.0f}, {0, 0.0f}, {25, 5.0f}, {18, 5.0f}};
    EXPECT_EQ(c.q_values, want);

    // All values NaN: the first canonical legal card, as a real card.
    DmcNet nan_net =
        bias_network(std::vector<float>(32, std::numeric_limits<float>::quiet_NaN()), 411);
    // Real cards 0 and 25 become canonical 8 and 17, so the first one is real card 0.
    EXPECT_EQ(dmc::decide_canonical(decide(nan_net), obs, (1u << 0) | (1u << 25), perm).best_action,
              0);
    // Without a permutation the lowest real code is taken, here 18. Through perm the same two
    // cards would give 25, since 17 comes before 26.
    EXPECT_EQ(nan_net.decide(obs, (1u << 25) | (1u << 18)).best_action, 18);
    // A default SuitPerm leaves codes as they are. Of the legal cards 0, 8, 18 and 25 only card 0
    // has a value above zero, as q[17] and q[26] now belong to cards that are not legal.
    EXPECT_EQ(dmc::decide_canonical(decide(net), obs, legal, duvrel::suit_perm::SuitPerm{}).best_action,
              0); // identity
}

} // namespace
