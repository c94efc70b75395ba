/*
 * Runs loop bodies on a oneTBB arena and carries their exceptions back to the calling thread.
 * Thread counts and loops both go through arena(), which prefers the calling thread's test arena
 * to the shared one. The shared arena takes its size once, on first use, so later changes to the
 * environment variable have no effect.
 */
#include "platform/pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cxxabi.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace duvrel::platform {
namespace {

int configured_threads() {
    if (const char* env = std::getenv("DUVREL_NUM_THREADS")) {
        int n = 0;
        const char* end = env + std::strlen(env);
        // The whole value must be a positive number: "8" is used, "8x" and "0" fall back to
        // oneTBB's default, and "5000" is capped at 1024.
        auto [p, ec] = std::from_chars(env, end, n);
        if (ec == std::errc() && p == end && n > 0) return n < 1024 ? n : 1024;
    }
    const int n = tbb::info::default_concurrency();
    return n > 0 ? n : 1;
}

thread_local tbb::task_arena* test_arena = nullptr;

tbb::task_arena& arena() {
    if (test_arena) return *test_arena;
    static tbb::task_arena a(configured_threads());
    static std::once_flag once;
    std::call_once(once, [] { a.initialize(); });
    return a;
}

// Called inside a handler: keeps the first task error for the caller. The
// forced unwinding of a thread being ended is rethrown, never held back
// (UBSan reads its binding, which has no C++ object, as a null reference).
__attribute__((no_sanitize("undefined"))) void keep_first_error(std::exception_ptr& error,
                                                                std::mutex& m) {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Several tasks can fail at the same time, so the test and the store need the lock.
        std::lock_guard lock(m);
        if (!error) error = std::current_exception();
    }
}

} // namespace

int pool_threads() {
    const int n = arena().max_concurrency();
    return n > 0 ? n : 1;
}

std::size_t worker_slot() {
    const int slot = tbb::this_task_arena::current_thread_index();
    return slot >= 0 ? static_cast<std::size_t>(slot) : SIZE_MAX;
}

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    std::exception_ptr error;
    std::mutex error_mutex;
    arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& r) {
            // An exception that reached oneTBB would cancel the ranges not yet started; caught
            // here, it lets them still run.
            try {
                body(r.begin(), r.end());
            } catch (...) {
                keep_first_error(error, error_mutex);
            }
        });
    });
    if (error) std::rethrow_exception(error);
}

ScopedTestPool::ScopedTestPool(int threads)
    : arena_(new tbb::task_arena(threads > 0 ? threads : 1)), previous_(test_arena) {
    auto* a = static_cast<tbb::task_arena*>(arena_);
    a->initialize();
    test_arena = a;
}

ScopedTestPool::~ScopedTestPool() {
    // Putting the previous arena back lets test pools nest, and it leaves no pointer to the arena
    // deleted next.
    test_arena = static_cast<tbb::task_arena*>(previous_);
    delete static_cast<tbb::task_arena*>(arena_);
}

} // namespace duvrel::platform
