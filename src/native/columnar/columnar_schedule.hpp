// Events split over threads: a column of several chunks numbered on, its
// parts, and the two ways the kernels run over them (growing builders per
// thread joined at the end, or a count then a fill in place of a result of
// exact size). The threads themselves come from common/parallel.hpp.
// Internal to this area.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "columnar/columnar_kernels.hpp"
#include "columnar/columnar_results.hpp"
#include "common/parallel.hpp"

namespace ionarc::columnar::detail {

// Events of several chunks, numbered on; a part of them is a global range.
template <class View>
struct Column {
    std::vector<View> views;
    std::vector<std::int64_t> first;  // global number of each chunk's first event
    std::int64_t length = 0;
    std::string name;

    // f(view, local index, global index) for the events [begin, end).
    template <class F>
    void each(std::int64_t begin, std::int64_t end, F &&f) const {
        for (std::size_t c = 0; c < views.size(); ++c) {
            const std::int64_t lo = std::max(begin, first[c]);
            const std::int64_t hi = std::min(end, first[c] + views[c].length);
            for (std::int64_t g = lo; g < hi; ++g) f(views[c], g - first[c], g);
        }
    }

    // Whether every event of [begin, end) certainly passes its checks
    // (events_pass on each chunk's part); if not, each event is checked.
    bool passes(std::int64_t begin, std::int64_t end) const {
        for (std::size_t c = 0; c < views.size(); ++c) {
            const std::int64_t lo = std::max(begin, first[c]);
            const std::int64_t hi = std::min(end, first[c] + views[c].length);
            if (lo < hi && !events_pass(views[c], lo - first[c], hi - first[c])) return false;
        }
        return true;
    }
};

template <class Levels>
auto make_column(const Chunks<Levels> &chunks, const std::string &name) {
    using View = decltype(check_layout(chunks.front(), name));
    Column<View> col;
    col.name = name;
    for (const auto &c : chunks) {
        col.views.push_back(check_layout(c, name));
        col.first.push_back(col.length);
        col.length += col.views.back().length;
    }
    return col;
}

// Contiguous parts of n events, one per thread, none too small to pay, no
// more than the cores.
inline std::int64_t count_parts(std::int64_t n, unsigned threads) {
    const std::int64_t min_events = 256;
    return thread_count(threads, n, min_events);
}



// Runs work(builder, begin, end) over `n` events, in blocks shared out to
// the threads as they come free, and joins the results; the first failure
// (in event order) is rethrown.
//
// The calling thread takes blocks from the front, the others from the back,
// until they meet: a thread slowed down (by heavy events, or by a busy
// machine) holds up no other. The calling thread's builder, which reserves
// room for all events, becomes the result: only the blocks of the other
// threads are copied into it, each copy made by one of the threads.
template <class Work>
CombinedColumns run_parts(std::int64_t n, unsigned threads, Work &&work) {
    const auto parts = static_cast<std::size_t>(count_parts(n, threads));
    std::vector<Builder> out(parts);
    out[0].expected_events = n;
    if (parts == 1) {
        work(out[0], 0, n);
        return finish(out[0], {whole(out[0].hits.flag_set)}, {whole(out[0].flag_set)});
    }
    const auto nblocks = static_cast<std::size_t>(std::min<std::int64_t>(n / 64, 16 * static_cast<std::int64_t>(parts)));
    auto block_begin = [&](std::size_t k) { return part_begin(n, k, nblocks); };

    struct Done {
        std::size_t block, part;
        Sizes from, to;
    };
    std::vector<std::vector<Done>> done(parts);
    std::vector<std::exception_ptr> errors(nblocks);
    std::mutex claims;
    std::size_t front = 0, back = nblocks, failed_at = nblocks;
    parallel(parts, [&](std::size_t p) {
        Builder &b = out[p];
        if (p > 0) b.expected_events = n / static_cast<std::int64_t>(parts);
        for (;;) {
            std::size_t k;
            {
                // Blocks after a failed one are not needed.
                std::lock_guard<std::mutex> lock(claims);
                if (front >= back || (p == 0 && front > failed_at)) return;
                k = p == 0 ? front++ : --back;
                if (k > failed_at) continue;
            }
            const Sizes from = b.sizes();
            try {
                work(b, block_begin(k), block_begin(k + 1));
            } catch (...) {
                errors[k] = std::current_exception();
                std::lock_guard<std::mutex> lock(claims);
                failed_at = std::min(failed_at, k);
                return;  // this builder is unfinished; the call fails
            }
            done[p].push_back({k, p, from, b.sizes()});
        }
    });
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);

    // The blocks after the calling thread's, in event order, and where each
    // goes in the result.
    Builder &all = out[0];
    std::vector<Done> rest;
    for (std::size_t p = 1; p < parts; ++p) rest.insert(rest.end(), done[p].begin(), done[p].end());
    std::sort(rest.begin(), rest.end(), [](const Done &a, const Done &b) { return a.block < b.block; });
    std::vector<Sizes> at(rest.size());
    Sizes total = all.sizes();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        at[i] = total;
        total += rest[i].to - rest[i].from;
    }
    total.check();
    FlagRanges hit_flags{whole(all.hits.flag_set)}, group_flags{whole(all.flag_set)};
    for (const Done &d : rest) {
        const Builder &b = out[d.part];
        hit_flags.push_back({b.hits.flag_set.data() + d.from.hits, d.to.hits - d.from.hits});
        group_flags.push_back({b.flag_set.data() + d.from.groups, d.to.groups - d.from.groups});
    }
    size_all(all, total);  // keeps the calling thread's blocks (the flag sets stay per part)
    parallel(parts, [&](std::size_t s) {
        for (std::size_t i = s; i < rest.size(); i += parts) put_events(all, at[i], out[rest[i].part], rest[i].from, rest[i].to);
    });
    return finish(all, hit_flags, group_flags);
}

// The same in two passes: count(sizes, begin, end) measures each part, then
// fill(builder, begin, end) writes it in place into a result of exact size.
template <class Count, class Fill>
CombinedColumns run_sized(std::int64_t n, unsigned threads, Count &&count, Fill &&fill) {
    const auto parts = static_cast<std::size_t>(count_parts(n, threads));
    std::vector<Sizes> base(parts);
    parallel(parts, [&](std::size_t p) { count(base[p], part_begin(n, p, parts), part_begin(n, p + 1, parts)); });
    Sizes total;
    for (Sizes &s : base) {
        const Sizes part = s;
        s = total;
        total += part;
    }
    total.check();
    Builder all;
    size_all(all, total, true);
    parallel(parts, [&](std::size_t p) {
        BuilderT<Place> b = place_part(all, base[p]);
        fill(b, part_begin(n, p, parts), part_begin(n, p + 1, parts));
    });
    return finish(all, {whole(all.hits.flag_set)}, {whole(all.flag_set)});
}

}  // namespace ionarc::columnar::detail
