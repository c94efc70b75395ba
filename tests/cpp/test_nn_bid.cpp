/*
 * Checks the bidding network from weight file to chosen action: the layout is inferred from the
 * float count and hidden width, the floats are loaded or taken from memory, and a forward pass
 * yields 43 Q-values from which masked_argmax picks a legal action. Forward results are compared
 * bit for bit with the separate reference in nnref, so a change in the order of float operations
 * can fail these tests. Files are written under temporary names and mostly removed right after
 * loading, before the assertions, so that a failure leaves nothing behind. Error texts are
 * compared in full.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bid/bid_net.hpp"
#include "nn_reference.hpp"

using namespace duvrel;
using bid::BidArchitecture;
using bid::BidNet;
using nnref::on_each_path;
using nnref::same_bits;
using platform::IoError;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Weights scaled so that the layers stay in a plain numeric range.
std::vector<float> bid_weights(std::size_t d, std::size_t h, std::size_t l, bool dueling,
                               std::uint64_t seed) {
    return nnref::random_floats(nnref::bid_count(d, h, l, dueling), seed, 0.25f);
}

TEST(BidArchitecture, Inference) {
    using Case = nnref::InferenceCase<BidArchitecture>;
    // One float count can fit several layouts, so most rows pin down a tie-break: preferred width
    // first, then most layers, then dueling before plain. With hidden 1 and the count of (2,
    // plain, 108), each added layer costs 4 in width and the dueling head 2, so the six candidates
    // have widths 108, 106, 104, 102, 100 and 98. A new row should state which other layouts fit,
    // or it may not test the rule it is meant for.
    const Case cases[] = {
        {105771, 256, BidArchitecture{108, 256, 2, false}},
        {nnref::bid_count(108, 256, 2, true), 256, BidArchitecture{108, 256, 2, true}},
        {nnref::bid_count(113, 512, 4, false), 512, BidArchitecture{113, 512, 4, false}},
        // Fits (2, dueling, 367) and (3, dueling, 108): the preferred width wins.
        {172332, 256, BidArchitecture{108, 256, 3, true}},
        // Fits (2, dueling, 459) and (3, dueling, 200), neither preferred: most layers.
        {nnref::bid_count(200, 256, 3, true), 256, BidArchitecture{200, 256, 3, true}},
        // Hidden 1: all six trials fit. Only (2, plain) has a preferred width, so it
        // beats (4, dueling, 98).
        {nnref::bid_count(108, 1, 2, false), 1, BidArchitecture{108, 1, 2, false}},
        // (4, dueling, 108), (4, plain, 110) and (3, plain, 114) are preferred:
        // most layers, then dueling.
        {nnref::bid_count(108, 1, 4, true), 1, BidArchitecture{108, 1, 4, true}},
        // 117 is not preferred: (4, plain, 107) wins over (2, plain, 117).
        {nnref::bid_count(117, 2, 2, false), 2, BidArchitecture{107, 2, 4, false}},
        // Equal layers: dueling before plain (hidden 1, both heads fit at 4 layers).
        {nnref::bid_count(300, 1, 4, true), 1, BidArchitecture{300, 1, 4, true}},
        // Widths 1 and 500 are the bounds.
        {nnref::bid_count(1, 64, 4, false), 64, BidArchitecture{1, 64, 4, false}},
        {nnref::bid_count(500, 512, 2, false), 512, BidArchitecture{500, 512, 2, false}},
        // The only fit has width 501, or 0 (fixed == F): no architecture.
        {nnref::bid_count(501, 512, 2, false), 512, std::nullopt},
        // Hidden widths up to 4096, which bound the file.
        {nnref::bid_count(108, 4096, 2, false), 4096, BidArchitecture{108, 4096, 2, false}},
        {nnref::bid_count(108, 4097, 2, false), 4097, std::nullopt},
        {bid::max_bid_file_floats(1024), 1024, BidArchitecture{500, 1024, 4, true}},
        {nnref::bid_count(0, 64, 2, false), 64, std::nullopt},
        {0, 256, std::nullopt},
        // Hidden widths that divide by zero or overflow the sizes do not fit.
        {105771, 0, std::nullopt},
        {105771, std::uint64_t{1} << 32, std::nullopt},
        {std::numeric_limits<std::size_t>::max(), std::uint64_t{1} << 31, std::nullopt},
        {std::numeric_limits<std::size_t>::max(), 4294967295u, std::nullopt},
        {std::numeric_limits<std::size_t>::max(), 256, std::nullopt},
    };
    // Rebuilt from the inputs of each row, so that the rows without an architecture are also held
    // to the exact error text.
    const auto message = [](std::size_t floats, std::uint64_t hidden) {
        return fmt::format("cannot infer architecture: {} floats, hidden={} (tried 2-4 layers, "
                           "standard+dueling)",
                           floats, hidden);
    };
    // The table, the function under test and the message builder go to a shared helper, which the
    // DMC inference test uses with its own architecture type.
    nnref::expect_inference(cases, bid::infer_bid_architecture, message);
}

// The width and hidden size stay small so that all six combinations of 2 to 4 layers and both
// heads can run against the reference.
TEST(BidNet, ForwardMatchesReferenceForEveryLayerCountAndHead) {
    const std::size_t d = 108, h = 24;
    for (std::size_t l = 2; l <= 4; ++l)
        for (const bool dueling : {false, true}) {
            SCOPED_TRACE(testing::Message() << "layers=" << l << " dueling=" << dueling);
            // The seed differs for each combination, from 200 for two plain layers to 401 for four
            // dueling ones, so no two cases start from the same random stream.
            const auto f = bid_weights(d, h, l, dueling, 100 * l + dueling);
            const std::string path = nnref::write_floats("bid", f);
            // Only the hidden width is given. Observation width, layer count and head come from
            // the file size, and the architecture check below must pass before the reference
            // comparison means anything.
            auto net = BidNet::load(path, h);
            std::remove(path.c_str());
            ASSERT_TRUE(net.has_value()) << net.error().message;
            EXPECT_EQ(net->architecture(), (BidArchitecture{108, 24, std::uint32_t(l), dueling}));
            for (std::uint64_t s = 0; s < 3; ++s) {
                const auto obs = nnref::random_floats(d, 7 + s);
                const auto want = nnref::bid_forward(f, d, h, l, dueling, obs.data());
                // One network object serves all observations and repeats, so state left over from
                // an earlier forward pass would show up as a mismatch.
                on_each_path([&] {
                    const auto q = net->forward(obs);
                    EXPECT_TRUE(same_bits(q.data(), want.data(), 43));
                });
            }
        }
}

TEST(BidNet, FullSizeNetworkFromFile) {
    // The production shape: 108 -> 256, two layers, plain: 105771 floats.
    const auto f = bid_weights(108, 256, 2, false, 9);
    ASSERT_EQ(f.size(), 105771u);
    const std::string path = nnref::write_floats("bid_full", f);
    // No width is passed: load_auto has to settle on hidden 256 by itself from the 105771 floats.
    auto net = BidNet::load_auto(path);
    std::remove(path.c_str());
    ASSERT_TRUE(net.has_value()) << net.error().message;
    EXPECT_EQ(net->architecture(), (BidArchitecture{108, 256, 2, false}));
    const auto obs = nnref::random_floats(108, 1);
    const auto want = nnref::bid_forward(f, 108, 256, 2, false, obs.data());
    on_each_path([&] { EXPECT_TRUE(same_bits(net->forward(obs).data(), want.data(), 43)); });
}

TEST(BidNet, LoadAutoTriesTheWidthsInOrder) {
    // This file holds 342571 floats. At hidden 256 that count divides evenly for plain layouts
    // too, with widths 1033, 774 and 515 for 2, 3 and 4 layers. All of them exceed the bound of
    // 500, so the 256 attempt fails and 512 is tried. Raising the bound would make this file load
    // as a 256 network.
    const auto f = bid_weights(108, 512, 2, false, 3);
    const std::string path = nnref::write_floats("bid512", f);
    auto net = BidNet::load_auto(path);
    ASSERT_TRUE(net.has_value()) << net.error().message;
    EXPECT_EQ(net->hidden(), 512u);
    std::remove(path.c_str());

    // Fits no width: the error of the 256 attempt.
    const std::string bad = nnref::write_floats("bid_none", std::vector<float>(1001));
    auto err = BidNet::load_auto(bad);
    std::remove(bad.c_str());
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message, "cannot infer architecture: 1001 floats, hidden=256 (tried "
                                   "2-4 layers, standard+dueling)");
}

TEST(BidNet, LoadErrors) {
    const std::string ten = nnref::write_bytes("bid10", 10);
    // Both entry points must refuse the size before any inference: 10 bytes would otherwise count
    // as 2 floats and give the message about the architecture.
    for (auto r : {BidNet::load(ten, 256), BidNet::load_auto(ten)}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
        EXPECT_EQ(r.error().message, "weight file size not a multiple of 4");
    }
    std::remove(ten.c_str());

    auto missing = BidNet::load_auto(nnref::temp_path("no_such_file"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // Not regular files: refused by the OS-error path without reading forever.
    const std::string fifo = nnref::temp_path("bid_fifo");
    // mkfifo fails if the name already exists, which is why the fifo is removed at the end of the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each of these would hurt a plain read loop: a directory cannot be read as a file, opening a
    // fifo without a writer blocks, and /dev/zero never ends. The test finishing at all is part of
    // the check.
    for (const std::string& p : {testing::TempDir(), fifo, std::string("/dev/zero")}) {
        auto r = BidNet::load_auto(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().kind, IoError::Kind::Os) << p;
    }
    std::remove(fifo.c_str());
}

TEST(BidNet, FromFloatsChecksTheCount) {
    // The arguments after the floats are observation width, hidden width, layers and head. The DMC
    // counterpart takes the hidden width first.
    auto r = BidNet::from_floats(std::vector<float>(10), 108, 256, 2, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().message, "weight file has 10 floats, expected 105771 for obs_dim=108, "
                                 "hidden=256, layers=2, dueling=false");
    r = BidNet::from_floats(std::vector<float>(10), 108, 256, 3, true);
    EXPECT_EQ(r.error().message, "weight file has 10 floats, expected 172332 for obs_dim=108, "
                                 "hidden=256, layers=3, dueling=true");
    // Shapes no file can have.
    for (auto [d, h, l] : {std::array<std::uint32_t, 3>{108, 0, 2},
                           {0, 256, 2},
                           {108, 256, 1},
                           {108, 256, 5},
                           {4294967295u, 4294967295u, 4}}) {
        // The shape is judged before the count. With hidden 0 only the 43 output biases remain, so
        // 43 floats would match the count exactly, and for the largest shape the count itself
        // overflows 64 bits. In both cases the answer must be the message about the architecture,
        // not one about the number of floats.
        r = BidNet::from_floats(std::vector<float>(43), d, h, l, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message,
                  fmt::format("unsupported architecture: obs_dim={}, hidden={}, layers={}, "
                              "dueling=false",
                              d, h, l));
    }
}

TEST(BidNet, ObservationWidthMismatch) {
    // A 50-wide network fed 108 floats reads the first 50; fed 20 it sees
    // zeros after them. Neither reads past the buffer (checked under ASan).
    const std::size_t d = 50, h = 16;
    // The width of 50 lies between the other sizes, so the same weights serve for an observation
    // that is too long, one that is too short and an empty one.
    const auto f = bid_weights(d, h, 2, false, 4);
    auto net = BidNet::from_floats(f, d, h, 2, false);
    ASSERT_TRUE(net.has_value());
    const auto wide = nnref::random_floats(108, 5);
    std::vector<float> narrow(wide.begin(), wide.begin() + 20);
    std::vector<float> padded(d, 0.0f);
    std::copy(narrow.begin(), narrow.end(), padded.begin());
    // The reference takes a bare pointer and reads d floats from it. The wide buffer can be passed
    // as it is, but the narrow one must first be padded to 50 entries.
    const auto want_wide = nnref::bid_forward(f, d, h, 2, false, wide.data());
    const auto want_narrow = nnref::bid_forward(f, d, h, 2, false, padded.data());
    EXPECT_TRUE(same_bits(net->forward(wide).data(), want_wide.data(), 43));
    EXPECT_TRUE(same_bits(net->forward(narrow).data(), want_narrow.data(), 43));
    EXPECT_TRUE(
        same_bits(net->forward({}).data(),
                  nnref::bid_forward(f, d, h, 2, false, std::vector<float>(d).data()).data(), 43));
}

TEST(MaskedArgmax, Rules) {
    struct Case {
        std::vector<float> q; // remaining entries 0
        std::uint64_t legal;
        std::uint8_t best;
        std::vector<std::uint8_t> visited;
    };
    // Bits 0 to 42, one for each action. Rows that use ~all set only the 21 bits above them.
    const std::uint64_t all = (std::uint64_t{1} << 43) - 1;
    std::vector<std::uint8_t> every(43);
    std::iota(every.begin(), every.end(), std::uint8_t{0});
    // The rows match an upward scan that starts with the lowest legal action at minus infinity and
    // moves only to a strictly greater value. For mask 0b110, values -inf and -5 move the choice
    // to action 2, while -inf and NaN leave it at 1, as no comparison with NaN is true. An empty
    // mask gives action 0 and an empty list, so callers cannot tell it from a real choice of 0 by
    // best_action alone.
    const Case cases[] = {
        {{}, all, 0, every},                      // every value equal: action 0
        {{}, ~std::uint64_t{0}, 0, every},        //
        {{5, 1}, (1ull << 41) | 1, 0, {0, 41}},   // only pass and coinche compared
        {{-1}, (1ull << 41) | 1, 41, {0, 41}},    // coinche's 0 beats pass's -1
        {{0, 2, 2}, 0b110, 1, {1, 2}},            // ties go to the lower code
        {{0, NaN, 1}, 0b110, 2, {1, 2}},          // NaN listed, never chosen
        {{0, 3, NaN}, 0b110, 1, {1, 2}},          //
        {{0, NaN, NaN}, 0b110, 1, {1, 2}},        // all NaN: the first legal action
        {{0, -INF, NaN}, 0b110, 1, {1, 2}},       // -inf is never above the start
        {{0, -INF, -5}, 0b110, 2, {1, 2}},        //
        {{}, 0, 0, {}},                           // nothing legal
        {{}, ~all, 0, {}},                        // bits 43..63 ignored
        {{0, 0, 0, 7}, ~all | 0b1010, 3, {1, 3}}, //
    };
    for (const Case& c : cases) {
        std::vector<float> q(43, 0.0f);
        std::copy(c.q.begin(), c.q.end(), q.begin());
        const bid::QValueChoice got = bid::masked_argmax(q, c.legal);
        EXPECT_EQ(got.best_action, c.best) << std::hex << c.legal;
        // Stops the test on a size mismatch, because the loop below indexes the result by the
        // expected length.
        ASSERT_EQ(got.q_values.size(), c.visited.size());
        for (std::size_t i = 0; i < c.visited.size(); ++i) {
            EXPECT_EQ(got.q_values[i].first, c.visited[i]);
            // Compared as bits because a NaN never equals itself, and the listed value must be the
            // input value unchanged.
            EXPECT_EQ(nnref::bits(got.q_values[i].second), nnref::bits(q[c.visited[i]]));
        }
    }
}

TEST(BidNet, DecideUsesTheForwardPass) {
    // Zero output weights make the Q-values the output biases exactly.
    const std::size_t d = 108, h = 8;
    auto f = bid_weights(d, h, 2, false, 6);
    // The output layer ends the array: 43 * h weights, then 43 biases. With h = 8 that makes 344
    // weights to clear, starting 387 floats before the end.
    const std::size_t head = f.size() - 43 * h - 43;
    std::fill(f.begin() + head, f.end() - 43, 0.0f);
    for (int a = 0; a < 43; ++a)
        f[f.size() - 43 + a] = static_cast<float>(a % 7);
    auto net = BidNet::from_floats(f, d, h, 2, false);
    ASSERT_TRUE(net.has_value());
    const auto obs = nnref::random_floats(d, 1);
    // Bit 50 lies above the 43 actions and must not be listed, hence three entries for four bits
    // set. The biases are a % 7, and 6, 13 and 20 all leave 6, so the tie goes to the lowest
    // action.
    const auto c = net->decide(obs, (1ull << 6) | (1ull << 13) | (1ull << 20) | (1ull << 50));
    EXPECT_EQ(c.best_action, 6); // 6, 13 and 20 all have value 6
    ASSERT_EQ(c.q_values.size(), 3u);
    EXPECT_EQ(c.q_values[2], (std::pair<std::uint8_t, float>{20, 6.0f}));
}

TEST(BidNet, DuelingAdvantageShiftCancels) {
    const std::size_t d = 108, h = 16;
    auto f = bid_weights(d, h, 2, true, 8);
    auto base = BidNet::from_floats(f, d, h, 2, true);
    // In the dueling layout the last 43 floats are the advantage biases. Adding 3 to each raises
    // every advantage equally, and that common part has to drop out of the Q-values; in a plain
    // network the same edit would raise every Q-value by 3.
    for (std::size_t a = f.size() - 43; a < f.size(); ++a)
        f[a] += 3.0f;
    auto shifted = BidNet::from_floats(f, d, h, 2, true);
    ASSERT_TRUE(base && shifted);
    const auto obs = nnref::random_floats(d, 2);
    // A tolerance replaces the usual bit comparison, as the shifted sums round differently even
    // though the shift cancels.
    const auto q0 = base->forward(obs), q1 = shifted->forward(obs);
    for (int i = 0; i < 43; ++i)
        EXPECT_NEAR(q0[i], q1[i], 1e-5f);
}

} // namespace
