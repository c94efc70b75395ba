// The process-wide worker pool (oneTBB), started on first parallel use with
// one worker per processor unless DUVREL_NUM_THREADS says otherwise.
#pragma once

#include <cstddef>
#include <functional>

namespace duvrel::platform {

// Threads of the pool (at least 1); starts the pool.
int pool_threads();

// Runs body(begin, end) over contiguous sub-ranges of [0, n) on the pool,
// split adaptively. An exception thrown by a task is rethrown here after the
// pool returns (the first one caught, when several tasks throw). A task must
// not end its thread: the forced unwinding of pthread_exit is let through
// here, but oneTBB's own frames cannot carry it.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

// Inside a task of parallel_for: the running thread's slot in the pool,
// below the pool_threads() that the caller of parallel_for saw (the caller
// takes a slot too). No two threads hold one slot at the same time, so tasks
// may keep per-thread state in a table indexed by slot; a table user still
// checks the slot against its size. SIZE_MAX for a thread in no pool.
std::size_t worker_slot();

// Test hook: while alive, pool_threads and parallel_for called from this
// thread use a pool of `threads` workers of its own instead of the
// process-wide one. Not for production code.
class ScopedTestPool {
  public:
    explicit ScopedTestPool(int threads);
    ~ScopedTestPool();
    ScopedTestPool(const ScopedTestPool&) = delete;
    ScopedTestPool& operator=(const ScopedTestPool&) = delete;

  private:
    void* arena_;
    void* previous_;
};

} // namespace duvrel::platform
