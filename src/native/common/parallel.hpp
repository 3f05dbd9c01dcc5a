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
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace ionarc {

// The cores of this machine (at least 1).
inline unsigned cores() {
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

// Runs f(p) for p = 0 .. parts-1, one thread each, part 0 in the calling
// thread; the first failure in part order is rethrown. Parts whose thread
// cannot be started (no memory left for its stack, too many threads) run in
// the calling thread after its own: the threads already running are joined
// in any case.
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
    std::vector<std::thread> pool;
    std::size_t started = 1;
    try {
        pool.reserve(parts - 1);
        for (; started < parts; ++started) pool.emplace_back(run, started);
    } catch (const std::exception &) {  // std::system_error or std::bad_alloc: fewer threads
    }
    run(0);
    for (std::size_t p = started; p < parts; ++p) run(p);
    for (auto &t : pool) t.join();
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
