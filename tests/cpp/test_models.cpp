// The model caches (playgen models, bid and DMC weights): a file is read
// once per process and serves after it is gone, keys are exact texts (one
// bid file with two widths is two entries), a failed load inserts nothing,
// a fatal load poisons its cache; bots build networks of their own from the
// shared floats.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/model_cache.hpp"
#include "agent/models.hpp"
#include "nn_reference.hpp"
#include "playgen_test_util.hpp"

using namespace duvrel::agent;
using duvrel::Fatal;
using duvrel::bid::BidNet;
using duvrel::dmc::DmcNet;
using duvrel::search::AgentError;
using nnref::bid_count;
using nnref::dmc_count;
using nnref::random_floats;
using nnref::same_bits;
using nnref::write_floats;

// The file is deleted between the two loads, so the second can succeed only from memory. Networks
// built from the cached floats are then held against one that was loaded directly, bit for bit.
TEST(ModelCaches, DmcFileIsReadOnceAndBotsOwnTheirNetworks) {
    const auto floats = random_floats(dmc_count(415, 1024, false), 1, 0.05f);
    const std::string path = write_floats("cache_dmc.bin", floats);
    auto direct = DmcNet::load(path, 1024);
    ASSERT_TRUE(direct);
    const auto first = load_dmc_weights_cached(path);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)->arch, direct->architecture());
    std::remove(path.c_str());
    const auto second = load_dmc_weights_cached(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get()); // the same shared floats

    // Two bots' networks give the direct network's bits and do not share state.
    DmcNet a = dmc_net_from(**second), b = dmc_net_from(**second);
    // b runs on obs2 between a's two passes over obs1. If the two networks shared a working
    // buffer, a's repeated pass or b's own result could drift from the direct network's 32 values.
    const auto obs1 = random_floats(415, 2), obs2 = random_floats(415, 3);
    const auto want1 = direct->forward(obs1), want2 = direct->forward(obs2);
    const auto got_a = a.forward(obs1);
    (void)b.forward(obs2);
    EXPECT_TRUE(same_bits(got_a.data(), want1.data(), 32));
    EXPECT_TRUE(same_bits(a.forward(obs1).data(), want1.data(), 32));
    EXPECT_TRUE(same_bits(b.forward(obs2).data(), want2.data(), 32));
}

TEST(ModelCaches, BidKeysCarryTheWidthAndFailuresAreNotKept) {
    // The return value of write_floats is dropped further down, so this test relies on temp_path
    // and write_floats turning one name into the same path.
    const std::string path = nnref::temp_path("cache_bid.bin");
    // A file left over from an earlier run would turn the missing-file case into a successful
    // load.
    std::remove(path.c_str());
    // Missing: the system's message, and nothing cached.
    const auto missing = load_bid_weights_cached(path, 256);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, AgentError::Kind::Model);
    EXPECT_EQ(missing.error().message, path + ": No such file or directory (os error 2)");

    const auto floats = random_floats(bid_count(108, 256, 2, false), 4, 0.05f);
    write_floats("cache_bid.bin", floats);
    // Same path and width as the failed attempt above: this succeeds only if that failure left no
    // entry behind.
    const auto w256 = load_bid_weights_cached(path, 256);
    ASSERT_TRUE(w256) << w256.error().message;
    EXPECT_EQ((*w256)->arch, (duvrel::bid::BidArchitecture{108, 256, 2, false}));
    EXPECT_EQ((*w256)->floats.size(), floats.size());
    // The same file under another width is another entry, with the loader's text.
    const auto w512 = load_bid_weights_cached(path, 512);
    ASSERT_FALSE(w512);
    EXPECT_EQ(w512.error().message, path + ": " + BidNet::load(path, 512).error().message);

    std::remove(path.c_str());
    // With the file gone, width 256 still serves from its entry. Width 512 now reports a missing
    // file instead of the earlier shape error, which shows that its loader ran again and its
    // failure was not stored.
    EXPECT_TRUE(load_bid_weights_cached(path, 256));
    EXPECT_EQ(load_bid_weights_cached(path, 512).error().message,
              path + ": No such file or directory (os error 2)");
    // Another text naming the same file is another key.
    ASSERT_EQ(path.front(), '/');
    EXPECT_FALSE(load_bid_weights_cached("/" + path, 256));

    auto net = BidNet::from_floats(floats, 108, 256, 2, false);
    BidNet mine = bid_net_from(**w256);
    const auto obs = random_floats(108, 5);
    EXPECT_TRUE(same_bits(mine.forward(obs).data(), net->forward(obs).data(), 43));
}

TEST(ModelCaches, ReadF32File) {
    // A limit of 2 floats admits up to 2 * 4 + 3 = 11 bytes, and a tail shorter than one float is
    // dropped: 7 bytes give 1 float, 11 give 2. The first pair is spelled out because bare braces
    // give the loop no element type to deduce.
    for (const auto& [bytes, floats] : {std::pair{7, 1}, {3, 0}, {8, 2}, {0, 0}, {11, 2}}) {
        const std::string path = nnref::write_bytes("f32.bin", static_cast<std::size_t>(bytes));
        const auto r = read_f32_file(path, 2);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), static_cast<std::size_t>(floats)) << bytes;
    }
    // -0.0f equals 0.0f under ==, so only the comparison of bits shows that the sign survives the
    // file.
    const auto floats = std::vector<float>{1.5f, -0.0f, 3.25f};
    const auto r = read_f32_file(write_floats("f32.bin", floats), 3);
    ASSERT_TRUE(r);
    EXPECT_TRUE(same_bits(r->data(), floats.data(), 3));
    // Three floats are 12 bytes, one more than the limit allows: the result is an error, not the
    // first two floats.
    const auto over = read_f32_file(write_floats("f32.bin", floats), 2);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "file larger than 11 bytes");
    EXPECT_FALSE(read_f32_file(nnref::temp_path("no_such.bin"), 2));
    EXPECT_FALSE(read_f32_file(::testing::TempDir(), 2)); // a directory
}

TEST(ModelCaches, FilesThatFitNoNetworkAreRefusedUnread) {
    // A sparse file of 3 GiB: its size fits no layout, so it is never read.
    const std::string path = nnref::write_bytes("cache_huge.bin", 0);
    // truncate extends the empty file with a hole, so no data is written. 3 * 2^30 bytes / 4 =
    // 805306368 floats, the count in both messages. The 64-bit operand is needed because 3 << 30
    // does not fit a 32-bit int.
    ASSERT_EQ(::truncate(path.c_str(), std::int64_t{3} << 30), 0);
    const auto dmc = load_dmc_weights_cached(path);
    ASSERT_FALSE(dmc);
    EXPECT_EQ(dmc.error().message,
              path + ": cannot infer obs_dim: 805306368 floats, hidden=1024 (neither standard "
                     "nor dueling layout fits)");
    const auto bid = load_bid_weights_cached(path, 512);
    ASSERT_FALSE(bid);
    EXPECT_EQ(bid.error().message,
              path + ": cannot infer architecture: 805306368 floats, hidden=512 (tried 2-4 "
                     "layers, standard+dueling)");
    std::remove(path.c_str());
}

TEST(ModelCache, OneLoadPerKeyAndPoisoning) {
    ModelCache<int> cache;
    std::atomic<int> loads{0};
    // The pause keeps the first load running while the other threads arrive, so they ask for a key
    // whose value is not there yet. The counter is atomic so that an unwanted parallel load is
    // counted properly.
    auto slow = [&]() -> std::expected<int, std::string> {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 7;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { EXPECT_EQ(**cache.get("k", "p", slow), 7); });
    // The threads hold references to cache, slow and loads, so they must end before the count is
    // read and before these locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads.load(), 1);

    // The second argument serves only as the prefix of the error message here; the first one is
    // the key. The next call repeats the key "bad" with another path, and its loader runs because
    // the failure was not kept.
    const auto failed =
        cache.get("bad", "some/path", []() -> std::expected<int, std::string> {
            return std::unexpected(std::string("broken"));
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, AgentError::Kind::Model);
    EXPECT_EQ(failed.error().message, "some/path: broken");
    EXPECT_EQ(**cache.get("bad", "p", [] { return std::expected<int, std::string>(3); }), 3);

    auto fatal_load = []() -> std::expected<int, std::string> { duvrel::fatal("broken invariant"); };
    // The Fatal passes out through get instead of becoming an error value, and it leaves the cache
    // unusable.
    EXPECT_THROW(cache.get("x", "p", fatal_load), Fatal);
    // Key "k" already holds 7 and had nothing to do with the fatal load of "x". It is refused all
    // the same: the poison covers the whole cache, not one key.
    try {
        (void)cache.get("k", "p", slow);
        ADD_FAILURE() << "a poisoned cache served";
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), "model cache poisoned");
    }
}

TEST(ModelCaches, PlaygenModelsAreSharedAndFailuresAreNotKept) {
    const std::string path = nnref::temp_path("cache_playgen.bin");
    std::remove(path.c_str());
    const auto missing = load_playgen_model_cached(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, AgentError::Kind::Model);
    EXPECT_EQ(missing.error().message, path + ": No such file or directory (os error 2)");

    const std::vector<float> floats(pgtest::float_count(2, 8, 1), 0.125f);
    const auto bytes = pgtest::model_bytes(2, 8, 1, 2, floats);
    // The last four bytes, the size of one float, are cut off, so the header is intact and the
    // load fails on the length of the data.
    nnref::write_raw("cache_playgen.bin", {bytes.data(), bytes.size() - 4});
    const auto truncated = load_playgen_model_cached(path);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().message, path + ": weight file truncated");

    // The complete file replaces the truncated one under the same path, so success here also shows
    // that the truncation error was not cached.
    nnref::write_raw("cache_playgen.bin", bytes);
    const auto first = load_playgen_model_cached(path);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)->d_model, 8u);
    EXPECT_TRUE((*first)->has_bid_head);
    // Read once: the file is gone and the same model serves.
    std::remove(path.c_str());
    const auto second = load_playgen_model_cached(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_FALSE(load_playgen_model_cached("/" + path)) << "another text is another key";

    // A version-3 model is cached like any other.
    const std::string v3 = nnref::temp_path("cache_playgen3.bin");
    const auto v3_bytes =
        pgtest::model_bytes(3, 8, 1, 2, std::vector<float>(pgtest::float_count(3, 8, 1)));
    nnref::write_raw("cache_playgen3.bin", v3_bytes);
    const auto model3 = load_playgen_model_cached(v3);
    ASSERT_TRUE(model3);
    EXPECT_TRUE((*model3)->is_v3);
    std::remove(v3.c_str());
}
