// The playgen model file: the three format versions, the tensor order and
// shapes, and every loading error in its order of checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nn_reference.hpp"
#include "playgen/model.hpp"
#include "playgen_test_util.hpp"

using namespace duvrel;
using platform::IoError;
using playgen::PlaygenModel;

namespace {

// Floats 0, 1, 2, ... so that each tensor's first entry is its offset.
std::vector<float> counting(std::size_t n) {
    // Because the value equals the index, a tensor read from the wrong place shows its wrong
    // offset at once. The largest count used here is under 7000, and a float holds whole numbers
    // exactly up to 2^24, so exact comparison is sound.
    std::vector<float> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(i);
    return f;
}

// Writes a model with counting floats for each version, loads it from memory and follows the
// tensors through the float area. A change to the tensor order, a shape or the per-version
// constants has to be mirrored both in the size formula and in the list of expected tensors.
TEST(PlaygenModel, VersionsFixVocabularyPositionsAndBidHead) {
    struct Case {
        int version;
        std::uint32_t vocab, positions;
        bool bid, v3;
    };
    // Version 2 adds 24 positions and the bid head to version 1. Version 3 keeps the bid head and
    // adds 10 vocabulary rows and 2 positions, so it moves the offset of each tensor after the
    // token embedding.
    for (const Case c : {Case{1, 31, 98, false, false}, Case{2, 31, 122, true, false},
                         Case{3, 41, 124, true, true}}) {
        SCOPED_TRACE(c.version);
        const std::uint32_t d = 12, layers = 2, heads = 3;
        const std::size_t n = pgtest::float_count(c.version, d, layers);
        const std::size_t f = 32; // floor(8 * 12 / 3)
        // The size is worked out by hand so that the helper's count is checked independently. The
        // 13 is 5 + 5 + 3 rows for suit, seat and phase, and the 7 * d in a layer is two norms,
        // the 3 * d bias, b_o and b_down. For version 1 this gives 142 * 12 + 2 * 1876 + 428 =
        // 5884 floats, and for version 2 it gives 6731.
        const std::size_t want = (c.vocab + c.positions + 13) * d +
                                 layers * (4 * d * d + 3 * d * f + 7 * d + 2 * f) + 33 * d + 32 +
                                 (c.bid ? 43 * d + 43 : 0);
        EXPECT_EQ(n, want);
        auto m =
            PlaygenModel::from_bytes(pgtest::model_bytes(c.version, d, layers, heads, counting(n)));
        ASSERT_TRUE(m.has_value()) << m.error().message;
        EXPECT_EQ(m->d_model, d);
        EXPECT_EQ(m->n_layers, layers);
        EXPECT_EQ(m->n_heads, heads);
        EXPECT_EQ(m->vocab, c.vocab);
        EXPECT_EQ(m->max_positions, c.positions);
        EXPECT_EQ(m->ffn, f);
        EXPECT_EQ(m->head_width(), 4u);
        EXPECT_EQ(m->has_bid_head, c.bid);
        EXPECT_EQ(m->is_v3, c.v3);

        // Every tensor in file order, with its shape.
        std::size_t at = 0;
        // Checks one tensor against the running offset and then moves the offset past it, so the
        // calls must follow file order. A failed size assertion leaves only the lambda, without
        // advancing the offset, so the tensors after it will usually fail too. The first failure
        // is the one to read.
        auto expect = [&](const std::vector<float>& t, std::size_t size, const char* name) {
            SCOPED_TRACE(name);
            ASSERT_EQ(t.size(), size);
            // Version 1 has empty bid tensors, and front() or back() on an empty vector is
            // undefined.
            if (size == 0) return;
            EXPECT_EQ(t.front(), static_cast<float>(at));
            EXPECT_EQ(t.back(), static_cast<float>(at + size - 1));
            at += size;
        };
        expect(m->tok_emb, c.vocab * d, "tok_emb");
        expect(m->emb_suit, 5 * d, "emb_suit");
        expect(m->emb_seat, 5 * d, "emb_seat");
        expect(m->emb_phase, 3 * d, "emb_phase");
        expect(m->pos_emb, c.positions * d, "pos_emb");
        ASSERT_EQ(m->layers.size(), layers);
        for (const playgen::PlaygenLayer& l : m->layers) {
            expect(l.ln1, d, "ln1");
            expect(l.w_qkv, 3 * d * d, "w_qkv");
            expect(l.b_qkv, 3 * d, "b_qkv");
            expect(l.w_o, d * d, "w_o");
            expect(l.b_o, d, "b_o");
            expect(l.ln2, d, "ln2");
            expect(l.w_gate, f * d, "w_gate");
            expect(l.b_gate, f, "b_gate");
            expect(l.w_up, f * d, "w_up");
            expect(l.b_up, f, "b_up");
            expect(l.w_down, d * f, "w_down");
            expect(l.b_down, d, "b_down");
        }
        expect(m->final_norm, d, "final_norm");
        expect(m->card_w, 32 * d, "card_w");
        expect(m->card_b, 32, "card_b");
        expect(m->bid_w, c.bid ? 43 * d : 0, "bid_w");
        expect(m->bid_b, c.bid ? 43 : 0, "bid_b");
        // Ending exactly at the total shows that the listed tensors cover the whole float area
        // with no gap at the end.
        EXPECT_EQ(at, n);
    }
}

TEST(PlaygenModel, FloatCountsAndFeedForwardWidth) {
    // The tiny models of the tests: D = 8, L = 1 is 2290 floats for version
    // 1, 2869 for version 2, 2965 for version 3.
    EXPECT_EQ(pgtest::float_count(1, 8, 1), 2290u);
    EXPECT_EQ(pgtest::float_count(2, 8, 1), 2869u);
    EXPECT_EQ(pgtest::float_count(3, 8, 1), 2965u);
    // The feed-forward width is floored.
    EXPECT_EQ(playgen::ffn_width(96), 256u);
    EXPECT_EQ(playgen::ffn_width(128), 341u);
    // With zero layers the files stay small, and they also show that a model without layers loads.
    // For d = 128 the width is 1024 / 3 = 341.33, floored to 341, and the loader must agree with
    // ffn_width or it would expect a different number of floats.
    for (const std::uint32_t d : {96u, 128u}) {
        auto m = PlaygenModel::from_bytes(
            pgtest::model_bytes(2, d, 0, 4, std::vector<float>(pgtest::float_count(2, d, 0))));
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->ffn, playgen::ffn_width(d));
    }
}

// Each case damages one valid version 2 file of 20 + 4 * 2869 = 11496 bytes. The expected message
// shows which check speaks first: length, then magic, then zero sizes, then the amount of float
// data.
TEST(PlaygenModel, ErrorsInTheirOrder) {
    const std::size_t n = pgtest::float_count(2, 8, 1);
    const std::vector<std::uint8_t> good = pgtest::model_bytes(2, 8, 1, 2, counting(n));
    // Edits a fresh copy, so no damage carries over from one case to the next.
    auto with = [&](auto&& edit) {
        std::vector<std::uint8_t> b = good;
        edit(b);
        return b;
    };
    // Overwrites one 32-bit header field in place. The magic fills bytes 0 to 7, d_model starts at
    // 8, the layer count at 12, the head count at 16 and the floats at 20.
    auto set_u32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error; // none: loads
    };
    // The body is compared in whole floats. Removing one byte leaves 2868 complete floats and is a
    // truncation, while one to three extra bytes make no further float and still load. A fourth
    // extra byte makes one float too many. Swapping the version digit changes the expected count
    // instead: 2290 for version 1, so the body is too long, and 2965 for version 3, so it is too
    // short.
    const Case cases[] = {
        {"empty", {}, "weight file too short"},
        {"19 bytes of a good file", {good.begin(), good.begin() + 19}, "weight file too short"},
        {"19 bytes of zeros", std::vector<std::uint8_t>(19), "weight file too short"},
        {"20 bytes, other magic", std::vector<std::uint8_t>(20, 'D'), "bad DUVRPG magic"},
        {"magic in lower case", with([](auto& b) { std::memcpy(b.data(), "duvrpg02", 8); }),
         "bad DUVRPG magic"},
        {"magic of version 4", with([](auto& b) { b[7] = '4'; }), "bad DUVRPG magic"},
        {"header only", {good.begin(), good.begin() + 20}, "weight file truncated"},
        {"d_model 0", with([&](auto& b) { set_u32(b, 8, 0); }), "playgen model has d_model 0"},
        {"n_heads 0", with([&](auto& b) { set_u32(b, 16, 0); }), "playgen model has n_heads 0"},
        {"sizes past 64 bits", with([&](auto& b) {
             // The layer term 4 * d * d * layers is near 2^98 here. A size calculation that
             // wrapped around in 64 bits could land on a small number, so the loader has to report
             // truncation whatever the product overflows to.
             set_u32(b, 8, 0xFFFFFFFFu);
             set_u32(b, 12, 0xFFFFFFFFu);
         }),
         "weight file truncated"},
        {"one layer too many", with([&](auto& b) { set_u32(b, 12, 2); }), "weight file truncated"},
        {"one layer too few", with([&](auto& b) { set_u32(b, 12, 0); }), "trailing weight data"},
        {"last float cut", {good.begin(), good.end() - 1}, "weight file truncated"},
        {"one float short", {good.begin(), good.end() - 4}, "weight file truncated"},
        {"version 1 magic over a version 2 body", with([](auto& b) { b[7] = '1'; }),
         "trailing weight data"},
        {"version 3 magic over a version 2 body", with([](auto& b) { b[7] = '3'; }),
         "weight file truncated"},
        {"1 extra byte", with([](auto& b) { b.push_back(1); }), nullptr},
        {"3 extra bytes", with([](auto& b) { b.insert(b.end(), 3, 7); }), nullptr},
        {"4 extra bytes", with([](auto& b) { b.insert(b.end(), 4, 0); }), "trailing weight data"},
        {"H does not divide D", with([&](auto& b) { set_u32(b, 16, 3); }), nullptr},
        {"more heads than width", with([&](auto& b) { set_u32(b, 16, 9); }), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = PlaygenModel::from_bytes(c.bytes);
        if (c.error == nullptr) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a model that loaded.
            EXPECT_TRUE(m.has_value()) << m.error().message;
            continue;
        }
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, IoError::Kind::InvalidData);
        EXPECT_EQ(m.error().message, c.error);
    }
    // A cut anywhere inside the float area is a truncation.
    for (std::size_t len = 20; len < good.size(); len += 97) {
        auto m = PlaygenModel::from_bytes(std::span(good.data(), len));
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message, "weight file truncated") << len;
    }
}

TEST(PlaygenModel, LoadReadsTheFileAndPassesOsErrorsOn) {
    const std::size_t n = pgtest::float_count(1, 8, 1);
    const std::vector<std::uint8_t> bytes = pgtest::model_bytes(1, 8, 1, 2, counting(n));
    const std::string path = nnref::temp_path("playgen_v1.bin");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    auto m = PlaygenModel::load(path);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_FALSE(m->has_bid_head);
    EXPECT_TRUE(m->bid_w.empty() && m->bid_b.empty());
    EXPECT_EQ(m->max_positions, 98u);
    // Without a bid head card_b is the last tensor, so its last entry is the last float of the
    // file, 2289. Finding it there shows that the read reached the end.
    EXPECT_EQ(m->card_b.back(), static_cast<float>(n - 1));
    std::remove(path.c_str());

    // The path was just removed, so this is a plain missing file. The directory below does exist
    // but cannot be read as a file, and both must come back as system errors, distinct from the
    // InvalidData kind used for bad content.
    auto missing = PlaygenModel::load(path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
    auto dir = PlaygenModel::load(::testing::TempDir());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind, IoError::Kind::Os);
}

// A file's length is checked against its header before the float area is
// read: a sparse file of gigabytes behind a small header is refused at once,
// and a header asking for more than any file holds allocates nothing.
TEST(PlaygenModel, LoadBoundsTheReadByTheHeader) {
    const std::size_t n = pgtest::float_count(2, 8, 1);
    const std::vector<std::uint8_t> bytes = pgtest::model_bytes(2, 8, 1, 2, counting(n));
    const std::string path = nnref::temp_path("playgen_bounded.bin");
    auto write = [&](std::span<const std::uint8_t> b) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    // An empty string means the file loaded.
    auto error_of = [&] {
        auto m = PlaygenModel::load(path);
        return m ? std::string() : m.error().message;
    };
    write(std::span(bytes).first(19));
    EXPECT_EQ(error_of(), "weight file too short");
    // A whole header followed by 80 bytes, which is 20 of the 2869 floats it calls for.
    write(std::span(bytes).first(100));
    EXPECT_EQ(error_of(), "weight file truncated");
    write(bytes);
    EXPECT_EQ(error_of(), "");
    // Growing the file this way adds zeros without writing them, so the test needs little disk
    // space. The 64-bit operand matters because 4 << 30 does not fit in a 32-bit int.
    ASSERT_EQ(::truncate(path.c_str(), std::int64_t{4} << 30), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(), "trailing weight data");
    // Reading 4 GiB would normally take longer than this limit, so the bound catches a loader that
    // reads first and checks afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Only the 20 header bytes are written, but the sizes ask for about 2^66 floats in the layers
    // alone. The check has to survive that overflow as well as refuse the size.
    std::vector<std::uint8_t> huge = pgtest::model_bytes(2, 0xFFFFFFu, 0xFFFFu, 2, {});
    write(huge);
    EXPECT_EQ(error_of(), "weight file truncated");
    std::remove(path.c_str());
}

} // namespace
