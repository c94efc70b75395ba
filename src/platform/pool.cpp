#include "platform/pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/thread_local.hpp"

namespace duvrel::platform {
namespace {

using Body = std::function<void(std::size_t, std::size_t)>;

// The workers' stack: the searches recurse a few dozen plies over small
// frames and keep their tables on the heap.
constexpr std::size_t STACK_BYTES = std::size_t{4} << 20;
// How long a pool that could not start all its threads waits before it
// tries again.
constexpr std::uint64_t RETRY_MS = 100;
// How long an idle worker, or a caller waiting for its job's last tasks,
// spins before it sleeps: at first on the processor, then yielding it to
// any other thread that can run.
constexpr int SPIN_US = 50;
constexpr int YIELD_US = 1000;
// What a new worker may allocate as it starts, beside its stack: a thread is
// started only when the address space holds both.
constexpr std::size_t START_MARGIN_BYTES = std::size_t{1} << 20;

int configured_threads() {
    if (const char* env = std::getenv("DUVREL_NUM_THREADS")) {
        int n = 0;
        const char* end = env + std::strlen(env);
        auto [p, ec] = std::from_chars(env, end, n);
        if (ec == std::errc() && p == end && n > 0) return n < 1024 ? n : 1024;
    }
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n < 1024 ? n : 1024;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min(n, 1024u));
}

// The slot of the running thread while it works on a job; SIZE_MAX outside.
DUVREL_THREAD_LOCAL std::size_t current_slot = SIZE_MAX;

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

struct Job {
    const Body* body;
    std::size_t n, chunk;
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;

    // Takes chunks until none is left.
    void work() {
        for (;;) {
            const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= n) return;
            const std::size_t end = n - begin < chunk ? n : begin + chunk;
            try {
                (*body)(begin, end);
            } catch (...) {
                keep_first_error(error, error_mutex);
            }
        }
    }
};

// Sets a thread's slot for the length of a scope.
class SlotScope {
  public:
    explicit SlotScope(std::size_t slot) : previous_(current_slot) { current_slot = slot; }
    ~SlotScope() { current_slot = previous_; }
    SlotScope(const SlotScope&) = delete;
    SlotScope& operator=(const SlotScope&) = delete;

  private:
    std::size_t previous_;
};

// A 32-bit word that threads wait on: they sleep (a futex) only after
// spinning for a while, and a change wakes sleepers only when there are any.
// Jobs come in quick succession during a search, and a spinning worker picks
// the next one up at once.
struct Word {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint32_t> sleepers{0};

    void wake_all() {
        if (sleepers.load() != 0)
            ::syscall(SYS_futex, &value, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // The first value that `done` accepts. A sleeper counts itself before it
    // reads the value again, and a waker changes the value before it reads
    // the count (both sequentially consistent), so no change goes unseen.
    template <class Done> std::uint32_t await(Done done) {
        const Instant start = now();
        const Instant yield_from = start + std::chrono::microseconds(SPIN_US);
        const Instant sleep_from = start + std::chrono::microseconds(YIELD_US);
        bool yield = false, sleep = false;
        for (unsigned i = 0;; ++i) {
            const std::uint32_t v = value.load(std::memory_order_acquire);
            if (done(v)) return v;
            if (!yield) {
                if ((i & 63) == 63 && now() >= yield_from) yield = true;
                __builtin_ia32_pause();
                continue;
            }
            if (!sleep) {
                if (now() >= sleep_from) sleep = true;
                ::sched_yield();
                continue;
            }
            sleepers.fetch_add(1);
            if (value.load() == v)
                ::syscall(SYS_futex, &value, FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
            sleepers.fetch_sub(1);
        }
    }
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

class Pool {
  public:
    // A pool of `slots` threads, the caller's included; its workers start
    // here, as many as the machine allows.
    explicit Pool(int slots) : wanted_(slots > 1 ? static_cast<std::size_t>(slots) - 1 : 0) {
        workers_.reserve(wanted_);
        std::lock_guard lock(start_mutex_);
        start_missing();
    }

    ~Pool() {
        stop_.store(true);
        generation_.value.fetch_add(1);
        generation_.wake_all();
        for (const pthread_t t : workers_) ::pthread_join(t, nullptr);
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int threads() {
        std::size_t started = started_.load(std::memory_order_acquire);
        if (started < wanted_) {
            std::lock_guard lock(start_mutex_);
            if (workers_.size() < wanted_ && now() >= retry_at_) start_missing();
            started = workers_.size();
        }
        return static_cast<int>(started + 1);
    }

    void run(std::size_t n, const Body& body) {
        if (current_slot != SIZE_MAX) {
            // Inside a task: the pool is busy with the job this task is part of.
            body(0, n);
            return;
        }
        std::lock_guard one_job(run_mutex_);
        const std::size_t slots = started_.load(std::memory_order_acquire) + 1;
        Job job;
        job.body = &body;
        job.n = n;
        job.chunk = std::max<std::size_t>(1, n / (slots * 4));
        // Whatever way the caller leaves (a forced unwind included), no
        // worker may still hold the job when its frame goes.
        bool retired = false;
        const auto retire = [&] {
            if (retired) return;
            retired = true;
            job_.store(nullptr);
            active_.await([](std::uint32_t inside) { return inside == 0; });
        };
        struct Guard {
            const decltype(retire)& on_exit;
            ~Guard() { on_exit(); }
        } guard{retire};
        if (slots > 1) {
            job_.store(&job);
            generation_.value.fetch_add(1);
            generation_.wake_all();
        }
        {
            const SlotScope slot(0);
            job.work();
        }
        retire(); // every task has returned before the error is read
        if (job.error) std::rethrow_exception(job.error);
    }

  private:
    struct Start {
        Pool* pool;
        std::size_t slot;
    };

    static void* thread_main(void* arg) {
        const Start start = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        // The C++ runtime's own thread data (what a throw records) is
        // allocated on first use, and a failure to allocate it ends the
        // process: it is used here, in the margin the starter left, and not
        // on the first exception of a task.
        prime_runtime_thread_data();
        start.pool->started_ack_.value.fetch_add(1);
        start.pool->started_ack_.wake_all();
        start.pool->worker(start.slot);
        return nullptr;
    }

    // Whether the address space holds one more worker's stack and a margin
    // for what a thread allocates as it starts (its share of the C++
    // runtime's thread data, a malloc arena's first chunk).
    static bool room_for_a_worker() {
        constexpr std::size_t bytes = STACK_BYTES + START_MARGIN_BYTES;
        void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        ::munmap(p, bytes);
        return true;
    }

    // Starts workers until the pool has them all or one fails to start; the
    // caller holds start_mutex_.
    void start_missing() {
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) != 0) {
            retry_at_ = after_ms(now(), RETRY_MS);
            return;
        }
        ::pthread_attr_setstacksize(&attr, STACK_BYTES);
        // Workers take no signal: the host's handlers run on its own threads.
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        while (workers_.size() < wanted_) {
            Start* start = room_for_a_worker() ? new (std::nothrow) Start{this, workers_.size() + 1}
                                               : nullptr;
            const std::uint32_t acks = started_ack_.value.load();
            pthread_t t;
            if (!start || ::pthread_create(&t, &attr, &Pool::thread_main, start) != 0) {
                delete start;
                retry_at_ = after_ms(now(), RETRY_MS);
                break;
            }
            workers_.push_back(t); // within the reserved capacity
            started_.store(workers_.size(), std::memory_order_release);
            // One thread starts at a time, so that each has the margin.
            started_ack_.await([&](std::uint32_t n) { return n != acks; });
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::pthread_attr_destroy(&attr);
    }

    // A worker enters the job it finds published only after counting itself
    // in; the caller retires a job by unpublishing it, then waits until no
    // worker is counted in (sequentially consistent: a worker that still
    // sees the job is seen by the caller).
    void worker(std::size_t slot) {
        std::uint32_t seen = generation_.value.load();
        for (;;) {
            // A thread that starts late may first read a generation that
            // the pool's end has already set: the stop is read as well.
            seen = generation_.await([&](std::uint32_t g) { return g != seen || stop_.load(); });
            if (stop_.load()) return;
            active_.value.fetch_add(1);
            struct Leave {
                Word& active;
                ~Leave() {
                    if (active.value.fetch_sub(1) == 1) active.wake_all();
                }
            } leave{active_};
            if (Job* job = job_.load()) {
                const SlotScope scope(slot);
                job->work();
            }
        }
    }

    const std::size_t wanted_; // workers, the caller not counted
    std::mutex run_mutex_;     // one job at a time
    std::mutex start_mutex_;   // workers_ and retry_at_
    std::vector<pthread_t> workers_;
    Instant retry_at_{};
    std::atomic<std::size_t> started_{0};
    std::atomic<Job*> job_{nullptr};
    Word started_ack_; // counts the workers that have started
    Word generation_;  // a new value for every job published
    Word active_;     // workers counted into the job
    std::atomic<bool> stop_{false};
};

// The process-wide pool, built on first use. A failed build (no memory)
// leaves nothing behind, so a later call builds it again; two threads
// building at once keep the first pool. A forked child starts a pool of its
// own: the parent's workers do not exist in it.
std::atomic<Pool*> process_pool{nullptr};
DUVREL_THREAD_LOCAL Pool* test_pool = nullptr;

void forget_pool_in_child() { process_pool.store(nullptr, std::memory_order_relaxed); }

Pool& pool() {
    if (test_pool) return *test_pool;
    Pool* p = process_pool.load(std::memory_order_acquire);
    if (p) return *p;
    static const bool fork_handled = (::pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);
    (void)fork_handled;
    auto* fresh = new Pool(configured_threads());
    if (process_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *p;
}

} // namespace

int pool_threads() { return pool().threads(); }

std::size_t worker_slot() { return current_slot; }

void parallel_for(std::size_t n, const Body& body) {
    if (n == 0) return;
    pool().run(n, body);
}

ScopedTestPool::ScopedTestPool(int threads)
    : pool_(new Pool(threads > 0 ? threads : 1)), previous_(test_pool) {
    test_pool = static_cast<Pool*>(pool_);
}

ScopedTestPool::~ScopedTestPool() {
    test_pool = static_cast<Pool*>(previous_);
    delete static_cast<Pool*>(pool_);
}

} // namespace duvrel::platform
