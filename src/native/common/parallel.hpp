// Area common (src/native/common/): what several areas share (the block
// pool, huge pages, the hit rules, the thread split). Depends on no other
// area, and every area may use it. Like everything under src/native, no
// Python.
//
// Splitting work over threads: plain C++, shared by the batch kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace ionarc {

// Runs f(p) for p = 0 .. parts-1, one thread each; the first failure (in
// part order, that is in event order) is rethrown. Parts whose thread cannot
// be started (no memory left for its stack, too many threads) run in the
// calling thread: the threads already running must be joined in any case.
template <class F>
void parallel(std::size_t parts, F &&f) {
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

// Contiguous parts of n items, one per thread, none smaller than `min_items`.
inline std::int64_t count_parts(std::int64_t n, unsigned threads, std::int64_t min_items) {
    return std::max<std::int64_t>(1, std::min<std::int64_t>(threads, n / std::max<std::int64_t>(min_items, 1)));
}

// First item of part p of `parts` over n items.
inline std::int64_t part_begin(std::int64_t n, std::size_t p, std::size_t parts) {
    return n * static_cast<std::int64_t>(p) / static_cast<std::int64_t>(parts);
}

}  // namespace ionarc
