// Per-thread data of this library that no use can make the process end.
//
// In a library loaded at run time (the Python module is), a plain
// thread_local is given its memory on a thread's first use, and a
// thread_local with a destructor registers it on first use; when either
// allocation fails, the C runtime ends the process. So:
// - DUVREL_THREAD_LOCAL declares a small variable with a trivial destructor
//   (a pointer, a counter) in the static block every thread gets when it
//   starts (a thread that cannot get it is not started);
// - PerThread<T> holds a larger object per thread, built on the thread's
//   first get() and deleted when the thread ends; a failure to build or to
//   record it throws std::bad_alloc.
#pragma once

#include <pthread.h>

#include <exception>
#include <memory>
#include <new>

#define DUVREL_THREAD_LOCAL [[gnu::tls_model("initial-exec")]] thread_local

namespace duvrel::platform {

template <class T> class PerThread {
  public:
    PerThread() {
        if (::pthread_key_create(&key_, &PerThread::destroy) != 0) throw std::bad_alloc();
    }
    // Never destroyed: threads may still hold their objects at exit.
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    T& get() {
        if (void* p = ::pthread_getspecific(key_)) return *static_cast<T*>(p);
        auto made = std::make_unique<T>();
        if (::pthread_setspecific(key_, made.get()) != 0) throw std::bad_alloc();
        return *made.release();
    }

  private:
    static void destroy(void* p) { delete static_cast<T*>(p); }
    pthread_key_t key_;
};

// Makes the C++ runtime allocate the calling thread's exception data now
// (it does so on a thread's first throw, and ends the process when that
// fails): a thread calls it when it starts, while memory is known to be
// there.
inline void prime_runtime_thread_data() {
    // The call is pure: only a use of its result keeps it.
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
}

// The per-thread objects of type T, one set for the process.
template <class T> PerThread<T>& per_thread() {
    static PerThread<T>* objects = new PerThread<T>();
    return *objects;
}

} // namespace duvrel::platform
