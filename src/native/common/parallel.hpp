// Area common (src/native/common/): what several areas share (the block
// pool, huge pages, the hit rules, the thread split). Depends on no other
// area, and every area may use it. Like everything under src/native, no
// Python.
//
// Work split over threads, for every area: how many threads a call is worth,
// and running its parts on them.
//
// A call never starts more threads than the machine has cores or its work
// has parts worth a thread: each thread costs a stack and, with glibc, an
// arena of address space, so threads beyond the cores only take memory away
// from the work. Threads that cannot be started leave their parts to the
// calling thread; a part that fails (std::bad_alloc included) fails the call
// with its own exception once every thread has been joined.
//
// Running out of memory must end in an exception, never end the process.
// The C++ runtime keeps its exception state in thread-local storage of the
// shared C++ library, which the C library allocates in each thread on first
// use, and a failure to allocate it there ends the whole process ("cannot
// allocate memory for thread-local data"). A thread that first throws when
// memory has run out (a part's std::bad_alloc, on a machine of many cores
// under an address-space limit) would meet exactly that. So each worker
// makes that state before it takes any work, and only once every worker
// has done so (or given up) does any part run: the state is allocated while
// this call has not yet used any memory of its own. A worker that finds no
// memory for it leaves its part to the calling thread, like one that cannot
// be started.
//
// Under a limit on the address space (or the data size), threads also take
// that room from the work: a stack each, and with glibc a heap of 64 MiB of
// address space for each thread that allocates (an arena, kept after the
// thread ends). On a machine of many cores they would leave the work less
// room than the serial call has. So no more workers start than take a
// quarter of the room left; without a limit, this costs one system call.
// Worker stacks are small (the cores run loops, not deep recursion).
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace ionarc {

// The cores this process may run on (at least 1): those of its CPU
// affinity mask (taskset, a container's CPU set), else those of the machine.
inline unsigned cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Threads for `units` of work of which a thread should have at least
// `min_units`: at most `requested` (0: one per core) and the cores, at least 1.
inline unsigned thread_count(unsigned requested, std::int64_t units, std::int64_t min_units) {
    const std::int64_t worth = min_units > 0 ? units / min_units : units;
    const std::int64_t limit = std::min<std::int64_t>(requested == 0 ? cores() : std::min(requested, cores()), worth);
    return static_cast<unsigned>(std::max<std::int64_t>(1, limit));
}

// Makes the C++ runtime's exception state of the calling thread, if it has
// none yet; see the top of this file. Returns false, having touched nothing,
// when the memory for it is not there.
inline bool prepare_thread() {
    // Some room first: the state itself is a few dozen bytes, taken from
    // what this frees.
    void *room = std::malloc(64 << 10);
    if (room == nullptr) return false;
    std::free(room);
    volatile int pending = std::uncaught_exceptions();  // declared pure: keep the call
    (void)pending;
    return true;
}

namespace detail {

// Stack of a worker thread.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t worker_stack = std::size_t(8) << 20;  // instrumented frames are larger
#else
constexpr std::size_t worker_stack = std::size_t(1) << 20;
#endif

// Address space a worker may take: its stack and an allocator arena.
constexpr std::uint64_t worker_address_space = worker_stack + (std::uint64_t(64) << 20);
// Data (private writable memory) a worker takes before its work: its stack
// and the first part of its arena.
constexpr std::uint64_t worker_data = worker_stack + (std::uint64_t(1) << 20);

// The workers that fit a quarter of the room left under the process's
// address-space and data limits (at most `wanted`).
inline std::size_t workers_with_room(std::size_t wanted) {
    rlimit as{}, data{};
    const bool limit_as = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const bool limit_data = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (wanted == 0 || (!limit_as && !limit_data)) return wanted;
    // Pages of address space and of data + stack, from /proc/self/statm.
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, used_data = 0;
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    const int got = std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib,
                                &used_data);
    std::fclose(statm);
    if (got != 6) return 0;
    const long pagesize = sysconf(_SC_PAGESIZE);
    const std::uint64_t page = pagesize > 0 ? static_cast<std::uint64_t>(pagesize) : 4096;
    auto fit = [&](std::uint64_t limit, std::uint64_t used, std::uint64_t each) -> std::size_t {
        const std::uint64_t room = limit > used ? (limit - used) / 4 : 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, room / each));
    };
    std::size_t n = wanted;
    if (limit_as) n = std::min(n, fit(as.rlim_cur, size * page, worker_address_space));
    if (limit_data) n = std::min(n, fit(data.rlim_cur, used_data * page, worker_data));
    return n;
}

// What the calling thread and its workers share while a call's threads start.
struct Start {
    std::mutex m;
    std::condition_variable cv;
    std::size_t reported = 0;  // workers that made their state, or gave up
    bool go = false;           // every started worker has reported
};

template <class Run>
struct Worker {
    Run *run;
    Start *start;
    std::size_t part;
    bool ready = false;  // made its state and runs its part; else the caller runs it
    pthread_t thread{};

    static void *main(void *arg) {
        auto *w = static_cast<Worker *>(arg);
        const bool ok = prepare_thread();
        {
            std::unique_lock<std::mutex> lock(w->start->m);
            w->ready = ok;
            ++w->start->reported;
            w->start->cv.notify_all();
            if (ok) w->start->cv.wait(lock, [&] { return w->start->go; });
        }
        if (ok) (*w->run)(w->part);
        return nullptr;
    }
};

}  // namespace detail

// Runs f(p) for p = 0 .. parts-1, one thread each, part 0 in the calling
// thread; the first failure in part order is rethrown. Parts whose thread
// cannot be started (no room for it under a memory limit, no memory left
// for its stack or its runtime state, too many threads) run in the calling
// thread after its own: the threads already running are joined in any case.
template <class F>
void parallel(std::size_t parts, F &&f) {
    if (parts == 0) return;
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](std::size_t p) {
        try {
            f(p);
        } catch (...) {
            errors[p] = std::current_exception();
        }
    };
    using Run = decltype(run);
    detail::Start start;
    std::vector<detail::Worker<Run>> workers;
    std::size_t started = 0;
    try {
        const std::size_t n = detail::workers_with_room(parts - 1);
        workers.reserve(n);
        for (std::size_t p = 1; p <= n; ++p) workers.push_back(detail::Worker<Run>{&run, &start, p});
    } catch (const std::bad_alloc &) {  // no room for their bookkeeping: no threads
        workers.clear();
    }
    if (!workers.empty()) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, detail::worker_stack);
            for (auto &w : workers) {
                if (pthread_create(&w.thread, &attr, &detail::Worker<Run>::main, &w) != 0) break;
                ++started;
            }
            pthread_attr_destroy(&attr);
        }
        std::unique_lock<std::mutex> lock(start.m);
        start.cv.wait(lock, [&] { return start.reported == started; });
        start.go = true;
        start.cv.notify_all();
    }
    run(0);
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (i >= started || !workers[i].ready) run(workers[i].part);
    for (std::size_t p = workers.size() + 1; p < parts; ++p) run(p);
    for (std::size_t i = 0; i < started; ++i) pthread_join(workers[i].thread, nullptr);
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}

// Contiguous parts of n items, one per thread, none smaller than
// `min_items`, no more than the cores (threads 0: one part).
inline std::int64_t count_parts(std::int64_t n, unsigned threads, std::int64_t min_items) {
    return threads == 0 ? 1 : thread_count(threads, n, std::max<std::int64_t>(min_items, 1));
}

// First item of part p of `parts` over n items.
inline std::int64_t part_begin(std::int64_t n, std::size_t p, std::size_t parts) {
    return n * static_cast<std::int64_t>(p) / static_cast<std::int64_t>(parts);
}

}  // namespace ionarc
