// The Python fixture writer (tests/fixtures/nets.py) against the loaders:
// the files it writes load with the intended architecture and its NumPy
// reference gives the networks' Q-values bit for bit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "belief/belief_net.hpp"
#include "bid/bid_net.hpp"
#include "dmc/dmc_net.hpp"
#include "nn_kernels/weight_file.hpp"
#include "fixture_util.hpp"
#include "nn_reference.hpp"

using namespace duvrel;
namespace fs = std::filesystem;

namespace {

using fixture::quoted;

// Goes through the loaders' own reader with a bound of 2^26 floats and a fit check that accepts
// every count. A failed read marks the test as failed but still returns, with an empty vector; the
// callers' size check on the expected values then ends the test before any of them is compared.
std::vector<float> floats_of(const fs::path& p) {
    auto f = nn::read_weight_file(p.string(), std::size_t{1} << 26,
                                  [](std::size_t) { return std::optional<platform::IoError>(); });
    EXPECT_TRUE(f.has_value()) << p;
    return f ? *f : std::vector<float>{};
}

// The tests take false to mean that Python or NumPy is not there, and skip.
bool write_fixture(const fs::path& dir, const std::string& args) {
    return fixture::run("nets.py", dir, args);
}

class FixtureWriter : public testing::Test {
  protected:
    // Each case writes to its own subdirectory. TearDown also runs after a skip or a failed
    // ASSERT, so the whole tree goes in every outcome.
    fs::path dir = nnref::temp_path("fixture");
    void TearDown() override { fs::remove_all(dir); }
};

// The loader is told only the hidden width; input width, layer count and the dueling flag must
// come out of the file itself, which the architecture check proves.
TEST_F(FixtureWriter, BidFilesAndReference) {
    struct Case {
        std::uint32_t d, h, l;
        bool dueling;
    };
    // The input widths 108, 110 and 113 leave 4, 6 and 1 values over after the last full group of
    // eight.
    for (const Case c : {Case{108, 16, 2, false}, Case{108, 16, 3, true}, Case{113, 32, 4, false},
                         Case{110, 24, 4, true}, Case{108, 256, 2, false}}) {
        const fs::path sub = dir / fmt::format("bid_{}_{}_{}_{}", c.d, c.h, c.l, c.dueling);
        // The cast matters: fmt prints a bool as true or false, and the script is given 0 or 1.
        if (!write_fixture(sub, fmt::format("bid {} {} {} {} {} {}", quoted(sub.string()), c.d,
                                            c.h, c.l, int(c.dueling), c.d + c.l)))
            GTEST_SKIP() << "no Python with NumPy";
        auto net = bid::BidNet::load((sub / "weights.bin").string(), c.h);
        ASSERT_TRUE(net.has_value()) << net.error().message;
        EXPECT_EQ(net->architecture(), (bid::BidArchitecture{c.d, c.h, c.l, c.dueling}));
        const auto obs = floats_of(sub / "obs.bin"), want = floats_of(sub / "q.bin");
        ASSERT_EQ(want.size(), 43u);
        // One set of expected values serves every kernel path, so the paths must agree with each
        // other as well as with NumPy, with no tolerance.
        nnref::on_each_path(
            [&] { EXPECT_TRUE(nnref::same_bits(net->forward(obs).data(), want.data(), 43)); });
    }
}

TEST_F(FixtureWriter, DmcFilesAndReference) {
    struct Case {
        std::uint32_t d, h;
        bool dueling, residual;
    };
    // The four cases cover each pairing of dueling and residual once, over both observation
    // widths, 415 and 411.
    for (const Case c : {Case{415, 24, false, false}, Case{411, 24, true, true},
                         Case{415, 40, true, false}, Case{411, 1024, false, true}}) {
        const fs::path sub = dir / fmt::format("dmc_{}_{}_{}_{}", c.d, c.h, c.dueling, c.residual);
        if (!write_fixture(sub, fmt::format("dmc {} {} {} {} {} {}", quoted(sub.string()), c.d,
                                            c.h, int(c.dueling), int(c.residual), c.h)))
            GTEST_SKIP() << "no Python with NumPy";
        auto net = dmc::DmcNet::load((sub / "weights.bin").string(), c.h);
        ASSERT_TRUE(net.has_value()) << net.error().message;
        EXPECT_EQ(net->architecture(), (dmc::DmcArchitecture{c.d, c.h, c.dueling}));
        // The residual flag is not part of the loaded architecture, so it is copied from the case;
        // it must be set before the first forward call for the net to compute what the writer was
        // asked for.
        net->residual = c.residual;
        const auto obs = floats_of(sub / "obs.bin"), want = floats_of(sub / "q.bin");
        ASSERT_EQ(want.size(), 32u);
        nnref::on_each_path(
            [&] { EXPECT_TRUE(nnref::same_bits(net->forward(obs).data(), want.data(), 32)); });
    }
}

TEST_F(FixtureWriter, BeliefFilesAndReference) {
    struct Case {
        std::uint32_t d, h, k;
    };
    // The output is 4 seats times 32 cards, 128 values, for k = 3 and k = 4 alike.
    for (const Case c : {Case{330, 16, 3}, Case{304, 20, 4}, Case{380, 24, 3}, Case{108, 512, 4}}) {
        const fs::path sub = dir / fmt::format("belief_{}_{}_{}", c.d, c.h, c.k);
        const std::uint32_t seed = c.d + c.k;
        if (!write_fixture(sub, fmt::format("belief {} {} {} {} {}", quoted(sub.string()), c.d,
                                            c.h, c.k, seed)))
            GTEST_SKIP() << "no Python with NumPy";
        auto net = belief::BeliefNet::load((sub / "weights.bin").string(), c.h);
        ASSERT_TRUE(net.has_value()) << net.error().message;
        EXPECT_EQ(net->architecture(), (belief::BeliefArchitecture{c.d, c.h, c.k}));
        const auto obs = floats_of(sub / "obs.bin"), want = floats_of(sub / "q.bin");
        ASSERT_EQ(want.size(), 128u);
        nnref::on_each_path(
            [&] { EXPECT_TRUE(nnref::same_bits(net->forward(obs).data(), want.data(), 128)); });

        // The writer's card weights: the module's to 1e-6 relative (its exp is
        // taken in double and rounded).
        const auto cards = floats_of(sub / "cards.bin");
        ASSERT_EQ(cards.size(), 128u);
        // The seat comes from the low two bits of the seed: 330 + 3 = 333 gives seat 1, and 380 +
        // 3 = 383 gives seat 3. The reference weights match only for that same seat.
        const engine::Seat me = seed & 3;
        std::array<engine::CardMask, 4> hands{};
        // The observer holds cards 0 to 7, the whole first suit; the other hands stay empty.
        hands[me] = 0xFF;
        const auto w = belief::card_weights_from_logits(
            net->forward(obs), c.k, engine::GameState::from_hands(0, hands), me);
        // The tolerance scales with the expected weight, so where the writer gives 0 the module
        // must give exactly 0.
        for (int s = 0; s < 4; ++s)
            for (int card = 0; card < 32; ++card)
                EXPECT_NEAR(w[s][card], cards[32 * s + card], 1e-6f * cards[32 * s + card])
                    << s << " " << card;
    }
}

} // namespace
