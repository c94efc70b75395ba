/*
 * Checks the platform layer against the real operating system: bounded file reads, the thread pool
 * and the clock. The read tests create files under the test temp directory or use /proc and /dev,
 * then compare the returned bytes or the error's kind and message. The pool tests count from
 * inside concurrent tasks with atomics and judge the counts once parallel_for has returned. Tests
 * that change the environment or the address-space limit do so in a death-test child, which
 * reports through its exit code, so the change never reaches the other tests.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/pool.hpp"

using namespace duvrel::platform;

namespace {

// The process id keeps test processes running at the same time from sharing a file.
std::string temp_path(const char* name) {
    return testing::TempDir() + "duvrel_" + std::to_string(::getpid()) + "_" + name;
}

} // namespace

TEST(ReadFile, RegularFilesWholeUpToTheBound) {
    const std::string path = temp_path("regular");
    {
        // The inner scope closes the stream, which flushes it, before the file is read back.
        std::ofstream f(path, std::ios::binary);
        for (int i = 0; i < 200000; ++i) f.put(static_cast<char>(i));
    }
    auto data = read_file(path, 200000);
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->size(), 200000u);
    // Byte i holds i modulo 256, so the last one is 199999 - 781 * 256 = 63.
    EXPECT_EQ((*data)[199999], static_cast<std::uint8_t>(199999));
    // One byte below the size: with the read above, this pins the bound as inclusive.
    auto over = read_file(path, 199999);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(over.error().message, "file larger than 199999 bytes");
    std::remove(path.c_str());
}

TEST(ReadFile, TheReportedSizeIsCheckedBeforeReading) {
    // A sparse file of 3 GiB: refused from its size, never read.
    const std::string path = temp_path("sparse");
    {
        std::ofstream f(path, std::ios::binary);
    }
    ASSERT_EQ(::truncate(path.c_str(), std::int64_t{3} << 30), 0);
    std::vector<std::uint64_t> seen;
    // Returning an error vetoes the read, and that error comes back to the caller unchanged.
    auto refuse = [&](std::uint64_t size) {
        seen.push_back(size);
        return std::optional(IoError::invalid_data("no layout fits"));
    };
    const Instant start = now();
    auto r = read_file(path, 1 << 20, refuse);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no layout fits");
    // Exactly one entry: the check ran once, with 3221225472, a size that 32 bits signed cannot
    // hold.
    EXPECT_EQ(seen, std::vector<std::uint64_t>{std::uint64_t{3} << 30});
    // Without a check of the caller's own, the bound itself (1 << 20 = 1048576) refuses the file.
    r = read_file(path, 1 << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "file larger than 1048576 bytes");
    EXPECT_LT(elapsed_ms(start), 1000.0);
    std::remove(path.c_str());
}

TEST(ReadFile, FilesThatReportNoSizeAreReadUpToTheBound) {
    // /proc files report a size of 0: the check sees 0, the read is bounded.
    std::vector<std::uint64_t> seen;
    // An empty optional means no objection, so the read goes on.
    auto accept = [&](std::uint64_t size) {
        seen.push_back(size);
        return std::optional<IoError>();
    };
    auto maps = read_file("/proc/self/maps", 1 << 24, accept);
    ASSERT_TRUE(maps.has_value());
    EXPECT_GT(maps->size(), 0u);
    EXPECT_EQ(seen, std::vector<std::uint64_t>{0});
    // The reported size of 0 passes any bound, so this refusal has to come from counting the bytes
    // read.
    auto small = read_file("/proc/self/maps", 16);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message, "file larger than 16 bytes");
    // Without end: refused once the bound is reached.
    const Instant start = now();
    EXPECT_FALSE(read_file("/proc/self/pagemap", 1 << 20).has_value());
    EXPECT_LT(elapsed_ms(start), 5000.0);
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
    auto missing = read_file(temp_path("missing"), 1 << 20);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    EXPECT_FALSE(read_file(testing::TempDir(), 1 << 20).has_value());
    // Opening a FIFO must not wait for a writer, nor /dev/zero be read forever.
    const std::string fifo = temp_path("fifo");
    // Nobody ever opens the write end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_file(fifo, 1 << 20).has_value());
    std::remove(fifo.c_str());
    EXPECT_FALSE(read_file("/dev/zero", 1 << 20).has_value());
    // The explicit length keeps the NUL inside the path; taken as a C string it would end early
    // and name the file "a".
    EXPECT_FALSE(read_file(std::string("a\0b", 3), 1 << 20).has_value());
}

// The head of a file: its first bytes only, all of a shorter file, refused
// as read_file refuses.
TEST(ReadFile, HeadReadsTheFirstBytesOnly) {
    const std::string path = temp_path("head");
    {
        std::ofstream f(path, std::ios::binary);
        for (int i = 0; i < 100; ++i) f.put(static_cast<char>(i));
    }
    auto head = read_file_head(path, 20);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(*head, std::vector<std::uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                14, 15, 16, 17, 18, 19}));
    // For the head the limit is a maximum, not a bound to refuse by: 1000 asked of a 100-byte file
    // gives all 100.
    auto all = read_file_head(path, 1000);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 100u);
    std::remove(path.c_str());
    auto missing = read_file_head(path, 20);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
    EXPECT_FALSE(read_file_head(testing::TempDir(), 20).has_value());
    EXPECT_FALSE(read_file_head("/dev/zero", 20).has_value());
}

TEST(Pool, CoversTheRangeAndRethrowsTaskErrors) {
    EXPECT_GE(pool_threads(), 1);
    std::vector<std::atomic<int>> hits(1000);
    parallel_for(hits.size(), [&](std::size_t b, std::size_t e) {
        // Chunks are half-open [b, e). An index skipped leaves 0 and one handed out twice leaves
        // 2, so a count of 1 rules out both.
        for (std::size_t i = b; i < e; ++i) hits[i]++;
    });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_THROW(parallel_for(100,
                              [](std::size_t b, std::size_t e) {
                                  // However the range is cut, just one chunk contains index 50, so
                                  // a single task throws.
                                  if (b <= 50 && 50 < e) throw std::runtime_error("task failed");
                              }),
                 std::runtime_error);
    parallel_for(0, [](std::size_t, std::size_t) { FAIL(); });
}

TEST(Pool, WorkerSlotsAreHeldByOneThreadAtATime) {
    for (const int threads : {1, 4, 9}) {
        ScopedTestPool pool(threads);
        // Read after the scoped pool is in place, so the count is that of the pool under test.
        const auto slots = static_cast<std::size_t>(pool_threads());
        std::vector<std::atomic<int>> busy(slots);
        std::atomic<int> bad{0};
        parallel_for(400, [&](std::size_t b, std::size_t e) {
            const std::size_t slot = worker_slot();
            // Checked before indexing busy, which has only `slots` entries.
            if (slot >= slots) {
                ++bad;
                return;
            }
            // exchange returns the former value: 1 means another thread is inside a chunk with the
            // same slot.
            if (busy[slot].exchange(1) != 0) ++bad;
            // The volatile busy work cannot be optimised away; it keeps the slot occupied long
            // enough for an overlap to show.
            volatile std::size_t spin = 0;
            for (std::size_t i = b; i < e; ++i)
                for (int k = 0; k < 2000; ++k) spin = spin + 1;
            busy[slot] = 0;
        });
        EXPECT_EQ(bad.load(), 0) << threads << " threads";
    }
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Under an address-space limit a few MiB above what the process holds, most
// of 15 workers' stacks cannot be mapped: the pool runs on the threads that
// started, and starts the others once the limit is gone. The exit code says
// what went wrong.
int run_with_little_address_space() {
    // The first field of statm is the total virtual size in pages, the quantity RLIMIT_AS limits.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Only the soft limit is lowered, to 6 MiB above current use; the hard limit stays infinite so
    // that the soft one can be raised again below.
    const rlimit tight{used + (std::uint64_t{6} << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &tight) != 0) return 2;
    ScopedTestPool pool(16);
    const int started = pool_threads();
    std::vector<std::atomic<int>> hits(1000);
    parallel_for(hits.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) hits[i]++;
    });
    for (auto& h : hits)
        if (h.load() != 1) return 3;
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &none);
    // With all 16 running the limit stopped nothing, and the run would prove nothing about a
    // partial start.
    if (started >= 16) return 4;
    // The missing workers get 150 ms before pool_threads() must report the full 16.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return pool_threads() == 16 ? 0 : 5;
}

} // namespace

// (The sanitizer runtime reserves address space of its own: no limit can be
// set there.)
TEST(PoolDeathTest, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
    // This style runs the test binary anew for the child, so no pool threads exist there before
    // the limit is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(run_with_little_address_space()), testing::ExitedWithCode(0), "");
}
#endif

TEST(Clock, ElapsedIsMonotonic) {
    const Instant start = now();
    EXPECT_GE(elapsed_ms(start), 0.0);
    EXPECT_GT(after_ms(start, 5), start);
    const Instant later = start + std::chrono::seconds(3) + std::chrono::nanoseconds(250);
    // 3 s and 250 ns give 3000.00025 ms. The comparison is exact, so the expected value is built
    // as seconds plus a fraction, then scaled; another order of operations could round
    // differently.
    EXPECT_EQ(elapsed_ms(start, later), (3.0 + 250 / 1e9) * 1000.0);
    EXPECT_EQ(elapsed_ms(later, start), 0.0); // an earlier second reading
}

TEST(PoolDeathTest, ThreadCountFromTheEnvironment) {
    // A fresh process each: the pool is sized once, at first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DUVREL_NUM_THREADS", "3", 1);
            std::exit(pool_threads() == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ::setenv("DUVREL_NUM_THREADS", "zero", 1); // not a count: one per processor
            std::exit(pool_threads() >= 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
