// The process-wide worker pool, started on first parallel use with one
// worker per processor unless DUVREL_NUM_THREADS says otherwise.
//
// Every worker thread is started from a caller's thread, never from a
// worker, so a thread that cannot be started (no memory or address space
// left) leaves the pool smaller instead of ending the process: the work runs
// on the threads that did start, and the pool tries again to start the
// missing ones on a later call, once in a while.
#pragma once

#include <cstddef>
#include <functional>

namespace duvrel::platform {

// Threads of the pool (at least 1: the caller takes a slot too); starts the
// pool, or as much of it as the machine allows.
int pool_threads();

// Runs body(begin, end) over contiguous sub-ranges of [0, n) on the pool.
// An exception thrown by a task is rethrown here after every task has
// returned (the first one caught, when several tasks throw). One call uses
// the pool at a time; a call from inside a task runs its range on the
// task's own thread. A task must not end its thread: the forced unwinding
// of pthread_exit is let through, but the pool loses that thread.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

// Inside a task of parallel_for: the running thread's slot in the pool,
// below the pool_threads() that the caller of parallel_for saw when the pool
// had all its threads (the caller takes slot 0). No two threads hold one
// slot at the same time, so tasks may keep per-thread state in a table
// indexed by slot; a table user still checks the slot against its size.
// SIZE_MAX for a thread in no pool.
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
    void* pool_;
    void* previous_;
};

} // namespace duvrel::platform
