#include "spectra/spectra.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "columnar/columnar_views.hpp"
#include "common/block_pool.hpp"
#include "common/parallel.hpp"

namespace ionarc::spectra {

namespace {

constexpr std::int64_t min_rows_per_part = std::int64_t{1} << 16;
constexpr std::int64_t min_events_per_part = std::int64_t{1} << 12;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void fail(const std::string &msg) { throw SpectraError(msg); }

// Parts of `units` of work, at most `threads`, fewer when the private copies
// of a histogram of `bins` bins and `bytes` bytes would pass the budget, and
// fewer than one per bin of the histogram in `work` (rows, or hits): each part
// zeroes and merges a copy of its own, which must not cost more than its
// share of the counting (a small batch into a large map is counted by one
// thread).
std::size_t parts_for(std::int64_t units, unsigned threads, std::int64_t min_units, std::int64_t bytes,
                      std::int64_t bins, std::int64_t work) {
    std::int64_t parts = count_parts(units, threads, min_units);
    const std::int64_t copies = 1 + thread_copies_budget / std::max<std::int64_t>(bytes, 1);
    const std::int64_t worth = 1 + 2 * work / std::max<std::int64_t>(bins, 1);
    return static_cast<std::size_t>(std::max<std::int64_t>(1, std::min({parts, copies, worth})));
}

// Zeroed memory for a thread's private copy of a map during one call, kept
// for the next calls once released: a map's pages are faulted in and zeroed
// by the system once, not at every batch of a run (at most 16 blocks and
// 128 MiB wait for reuse).
template <class T>
class Scratch {
public:
    explicit Scratch(std::size_t n) : n_(n) {
        bool fresh = false;
        data_ = static_cast<T *>(pool().acquire(std::max<std::size_t>(n, 1) * sizeof(T), fresh));
        if (data_ == nullptr) throw std::bad_alloc();
        if (!fresh) std::memset(static_cast<void *>(data_), 0, n * sizeof(T));
    }
    ~Scratch() { pool().release(data_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    T *data() { return data_; }
    std::size_t size() const { return n_; }

private:
    static BlockPool &pool() {
        static BlockPool *p = new BlockPool(16, std::size_t(128) << 20);  // outlives every call
        return *p;
    }
    T *data_ = nullptr;
    std::size_t n_ = 0;
};

// Neumaier's compensated sum: s + c is the sum of every value added.
inline void add_compensated(double &s, double &c, double v) {
    const double t = s + v;
    if (std::fabs(s) >= std::fabs(v)) c += (s - t) + v;
    else c += (v - t) + s;
    s = t;
}

// ------------------------------------------------------------ event access

struct Chunk {
    columnar::EventView view;
    std::int64_t first = 0;  // number of its first event in the column
};

struct Events {
    std::vector<Chunk> chunks;
    std::int64_t length = 0;
    std::string name;
};

Events events_of(const EventChunks &levels, const std::string &name) {
    Events out;
    out.name = name;
    for (const auto &l : levels) {
        Chunk c;
        c.view = columnar::check_layout(l, name);
        // No kernel here reads the hypotheses: their maps are left out of the
        // checks of every event (the rest of each hit is checked as usual).
        c.view.hits.as_ = columnar::MapView{};
        c.first = out.length;
        out.length += c.view.length;
        out.chunks.push_back(c);
    }
    return out;
}

// The hits of a column, to weigh a call (its offsets are only read here: a
// wrong one only changes how many threads share the work).
std::int64_t hits_of(const std::vector<Chunk> &chunks) {
    std::int64_t n = 0;
    for (const Chunk &c : chunks)
        if (c.view.length > 0) n += std::max<std::int64_t>(0, std::int64_t{c.view.offsets[c.view.length]} - c.view.offsets[0]);
    return n;
}

// The chunk holding event `e` of the column, from chunk `k` on.
inline std::size_t chunk_of(const Events &ev, std::int64_t e, std::size_t k) {
    while (k + 1 < ev.chunks.size() && e >= ev.chunks[k + 1].first) ++k;
    return k;
}

inline double hit_value(const columnar::HitView &h, std::int64_t k, HitQuantity q) {
    switch (q) {
        case HitQuantity::t: return h.t[k];
        case HitQuantity::x: return h.x[k];
        case HitQuantity::y: return h.y[k];
        case HitQuantity::r: return std::sqrt(h.x[k] * h.x[k] + h.y[k] * h.y[k]);
        case HitQuantity::flag:
            return h.has_flag && h.flag_valid[k] ? static_cast<double>(h.flag[k]) : nan;
    }
    return nan;
}

inline bool passes(const columnar::HitView &h, std::int64_t k, const std::vector<HitCondition> &gate) {
    for (const auto &c : gate) {
        const double q = hit_value(h, k, c.quantity);
        if (!(c.lo <= q && q < c.hi)) return false;
    }
    return true;
}

// Every bit of [b, e) of a bitmap set.
bool all_set(const columnar::Bits &bits, std::int64_t b, std::int64_t e) {
    if (!bits.data) return true;
    std::int64_t k = bits.offset + b;
    const std::int64_t end = bits.offset + e;
    for (; k < end && (k & 63) != 0; ++k)
        if (!((bits.data[k >> 3] >> (k & 7)) & 1)) return false;
    std::uint64_t all = ~std::uint64_t{0};
    for (; k + 64 <= end; k += 64) {
        std::uint64_t w;
        std::memcpy(&w, bits.data + (k >> 3), sizeof w);
        all &= w;
    }
    if (all != ~std::uint64_t{0}) return false;
    for (; k < end; ++k)
        if (!((bits.data[k >> 3] >> (k & 7)) & 1)) return false;
    return true;
}

// The offsets of the events [i0, i1) of a chunk, copied (i1 - i0 + 1 values,
// out[0] that of event i0) and checked: the kernels index the hits with this
// copy only, so that a buffer that Python code writes meanwhile can give
// wrong counts but never send them out of the hits. The checks are those of
// columnar::check_events, in one sweep when all is well: no null event,
// offsets increasing within the hits (so that the events' hits are the one
// run [out[0], out[i1 - i0])), no null hit, t, x or y. Otherwise
// columnar::check_events, on the copy, finds the first fault and names it.
// (The kernels here read no hypotheses: events_of leaves them out.)
void checked_offsets(const Chunk &c, std::int64_t i0, std::int64_t i1, const std::string &name,
                     std::vector<std::int32_t> &out) {
    const std::size_t m = static_cast<std::size_t>(i1 - i0);
    out.resize(m + 1);
    std::int32_t *off = out.data();
    std::memcpy(off, c.view.offsets + i0, (m + 1) * sizeof(std::int32_t));
    const columnar::EventView &v = c.view;
    bool ok = !v.hits.as_.present && off[0] >= 0 && off[m] <= v.hits.length && all_set(v.valid, i0, i1);
    if (ok) {
        bool increasing = true;
        for (std::size_t i = 0; i < m; ++i) increasing &= off[i] <= off[i + 1];
        const columnar::HitView &h = v.hits;
        ok = increasing && all_set(h.valid, off[0], off[m]) && all_set(h.t_valid, off[0], off[m]) &&
             all_set(h.x_valid, off[0], off[m]) && all_set(h.y_valid, off[0], off[m]);
    }
    if (!ok) {
        columnar::EventView part = v;
        part.length = i1 - i0;
        part.valid.offset += i0;
        part.offsets = off;
        columnar::check_events(part, 0, part.length, name, c.first + i0);
    }
}

// Calls f(event, hits, begin, end) with the checked hits of every event of
// the part [b, e) of the column, in event order (a block at a time).
template <class F>
void for_events(const Events &ev, std::int64_t b, std::int64_t e, F &&f) {
    constexpr std::int64_t block = 4096;
    std::vector<std::int32_t> off;
    std::size_t k = 0;
    for (std::int64_t g = b; g < e;) {
        k = chunk_of(ev, g, k);
        const Chunk &c = ev.chunks[k];
        const std::int64_t i0 = g - c.first, i1 = std::min({e - c.first, c.view.length, i0 + block});
        checked_offsets(c, i0, i1, ev.name, off);
        for (std::int64_t i = i0; i < i1; ++i) f(c.first + i, c.view.hits, off[i - i0], off[i - i0 + 1]);
        g = c.first + i1;
    }
}

// Cuts of the events into `nparts` parts of even work (nparts + 1 events,
// 0 first and the column's length last), an event of m hits weighing
// cost(m): pairs or triples grow faster than events, and an even split by
// events leaves one thread with the large ones. Weighed over blocks (in
// parallel), cut between blocks. The offsets are read here only to weigh
// (each kernel checks its own copy): a wrong one only moves a cut.
template <class Cost>
std::vector<std::int64_t> cuts_by_work(const Events &ev, std::size_t nparts, Cost &&cost) {
    std::vector<std::int64_t> cut(nparts + 1, ev.length);
    cut[0] = 0;
    if (nparts <= 1) return cut;
    const auto nblocks = static_cast<std::size_t>(std::min<std::int64_t>(ev.length, static_cast<std::int64_t>(nparts) * 64));
    const auto first_of = [&](std::size_t k) { return part_begin(ev.length, k, nblocks); };
    std::vector<double> work(nblocks, 0.0);
    parallel(nparts, [&](std::size_t p) {
        const std::size_t k0 = static_cast<std::size_t>(part_begin(static_cast<std::int64_t>(nblocks), p, nparts));
        const std::size_t k1 = static_cast<std::size_t>(part_begin(static_cast<std::int64_t>(nblocks), p + 1, nparts));
        std::size_t c = 0;
        for (std::size_t k = k0; k < k1; ++k) {
            double w = 0.0;
            for (std::int64_t g = first_of(k), end = first_of(k + 1); g < end;) {
                c = chunk_of(ev, g, c);
                const Chunk &ch = ev.chunks[c];
                const std::int64_t i0 = g - ch.first, i1 = std::min(end - ch.first, ch.view.length);
                const std::int32_t *off = ch.view.offsets;
                for (std::int64_t i = i0; i < i1; ++i)
                    w += cost(std::max<std::int64_t>(0, static_cast<std::int64_t>(off[i + 1]) - off[i]));
                g = ch.first + i1;
            }
            work[k] = w;
        }
    });
    double total = 0.0;
    for (const double w : work) total += w;
    double acc = 0.0;
    std::size_t p = 1;
    for (std::size_t k = 0; k < nblocks && p < nparts; ++k) {
        acc += work[k];
        while (p < nparts && acc >= total * static_cast<double>(p) / static_cast<double>(nparts))
            cut[p++] = first_of(k + 1);
    }
    return cut;
}

// The hits of one event that pass the gate, with their time and bin indices.
struct Picked {
    std::vector<double> t;
    std::vector<std::int64_t> a, b, c;  // flow-included index on up to three axes
    void clear() {
        t.clear();
        a.clear();
        b.clear();
        c.clear();
    }
};

void pick(const columnar::HitView &h, std::int64_t begin, std::int64_t end, const std::vector<HitCondition> &gate,
          const Axes &axes, std::int64_t max_hits, Picked &out, Tally &tally) {
    out.clear();
    const std::size_t na = axes.axes.size();
    for (std::int64_t k = begin; k < end; ++k) {
        if (!gate.empty() && !passes(h, k, gate)) {
            ++tally.rejected;
            continue;
        }
        if (static_cast<std::int64_t>(out.t.size()) >= max_hits + 1) continue;  // skipped anyway
        const double t = h.t[k];
        out.t.push_back(t);
        out.a.push_back(axes.axes[0].index(t) * axes.strides[0]);
        if (na > 1) out.b.push_back(axes.axes[1].index(t) * axes.strides[1]);
        if (na > 2) out.c.push_back(axes.axes[2].index(t));
    }
}

void merge_into(std::vector<std::int64_t> &to, const std::vector<std::int64_t> &from) {
    for (std::size_t i = 0; i < to.size(); ++i) to[i] += from[i];
}

void check_second(const Events &a, const Events &b) {
    if (a.length != b.length)
        fail("second: " + std::to_string(b.length) + " events for " + std::to_string(a.length) + " in events");
}

void check_max_hits(std::int64_t max_hits) {
    if (max_hits < 0) fail("max_hits must be at least 0, got " + std::to_string(max_hits));
}

}  // namespace

// ================================================================== axes

Axis::Axis(std::vector<double> edges, bool regular, const std::string &name) : edges_(std::move(edges)) {
    if (edges_.size() < 2) fail(name + ": at least two edges are needed, got " + std::to_string(edges_.size()));
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        if (!std::isfinite(edges_[i])) fail(name + ": edge " + std::to_string(i) + " is not finite");
        if (i > 0 && !(edges_[i - 1] < edges_[i]))
            fail(name + ": edges must increase, edge " + std::to_string(i) + " does not");
    }
    n_ = static_cast<std::int64_t>(edges_.size()) - 1;
    if (n_ > max_bins) fail(name + ": " + std::to_string(n_) + " bins, more than " + std::to_string(max_bins));
    const double width = edges_.back() - edges_.front();
    inv_width_ = static_cast<double>(n_) / width;
    regular_ = regular && std::isfinite(width) && std::isfinite(inv_width_) && inv_width_ > 0.0;
    if (regular_) {
        // Evenly spaced to within 1e-9 of a bin: then g = (v - e[0]) n / width
        // is off the position among the edges by far less than a bin
        // (rounding of v - e[0], of the product and of the edges, each a few
        // ulps of n, with 1e-9 of a bin for the spacing), which is what
        // Binner::index needs: a guess at most one bin off.
        double worst = 0.0;
        for (std::int64_t i = 0; i <= n_; ++i)
            worst = std::max(worst, std::fabs((edges_[static_cast<std::size_t>(i)] - edges_[0]) * inv_width_ -
                                              static_cast<double>(i)));
        const double rounding = 64.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(n_);
        if (worst > 1e-9 || rounding > 0.25) regular_ = false;  // not evenly spaced after all: searched
        // The guess g = (v - e[0]) n / width + 1 is off the exact position
        // among the edges by less than `worst` (the edges' own spacing, with
        // the rounding of its computation) plus the rounding of g: a few ulps
        // of n + 2 for the subtraction, the product and the sum, each at most
        // half an ulp, clamped values included. A fraction of g farther than
        // that from 0 and 1 cannot belong to a neighbouring bin; the margin
        // is some ten times the bound (about 2e-6 of a bin at max_bins).
        const double margin =
            2.0 * worst + 32.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(n_ + 2) + 1e-12;
        if (regular_ && margin < 0.01) sure_ = 0.5 - margin;
    }
    lower_.reserve(edges_.size() + 2);
    lower_.push_back(nan);
    lower_.insert(lower_.end(), edges_.begin(), edges_.end());
    lower_.push_back(nan);
}

Axes make_axes(std::vector<Axis> axes) {
    Axes out;
    if (axes.empty()) fail("at least one axis is needed");
    for (const auto &a : axes) {
        if (a.size() > max_bins / out.size)
            fail("histogram too large: more than " + std::to_string(max_bins) + " bins with under- and overflow");
        out.size *= a.size();
    }
    out.strides.assign(axes.size(), 1);
    for (std::size_t i = axes.size() - 1; i > 0; --i) out.strides[i - 1] = out.strides[i] * axes[i].size();
    out.axes = std::move(axes);
    return out;
}

// ================================================================== fill

namespace {

// Bins of evenly spaced axes without a comparison (Binner::sure): the guess
// g, clamped to [1/2, n + 3/2] so that the flow bins come out as sure as the
// others, is the bin when its fraction is near 1/2; the few values near an
// edge (about 1e-6 of them, and NaN) take Binner::index.
struct Guess {
    double e0 = 0.0, inv = 0.0, hi = 0.0, sure = -1.0;
    explicit Guess(const Binner &b) : e0(b.e[0]), inv(b.inv_width), hi(static_cast<double>(b.n) + 1.5), sure(b.sure) {}
    // The flow-included bin of v in k when it is sure.
    bool one(double v, std::int64_t &k) const {
        double g = (v - e0) * inv + 1.0;
        if (!(g == g)) return false;  // NaN
        g = g < 0.5 ? 0.5 : g;
        g = g < hi ? g : hi;
        k = static_cast<std::int64_t>(g);
        return std::fabs(g - static_cast<double>(k) - 0.5) <= sure;
    }
};

#if defined(__SSE2__)
// Guess over two values at once.
struct Guess2 {
    __m128d e0, inv, one, lo, hi, half, sure, abs;
    explicit Guess2(const Guess &g)
        : e0(_mm_set1_pd(g.e0)), inv(_mm_set1_pd(g.inv)), one(_mm_set1_pd(1.0)), lo(_mm_set1_pd(0.5)),
          hi(_mm_set1_pd(g.hi)), half(_mm_set1_pd(0.5)), sure(_mm_set1_pd(g.sure)),
          abs(_mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL))) {}
    // Both flow-included bins of v[0], v[1] (as 32-bit lanes 0 and 1 of k), true when both are sure.
    bool two(const double *v, __m128i &k) const {
        __m128d g = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(v), e0), inv), one);
        // maxpd and minpd give their second operand when one is NaN: a NaN stays NaN.
        g = _mm_min_pd(hi, _mm_max_pd(lo, g));
        k = _mm_cvttpd_epi32(g);  // NaN: INT_MIN, and a fraction that is no number, never sure
        const __m128d f = _mm_sub_pd(_mm_sub_pd(g, _mm_cvtepi32_pd(k)), half);
        return _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(f, abs), sure)) == 3;
    }
};
inline std::int64_t lane0(__m128i k) { return _mm_cvtsi128_si32(k); }
inline std::int64_t lane1(__m128i k) { return _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 1)); }
#endif

// Calls f(lo, hi, bins) over the rows [b, e) with the bins to count into:
// `counts` itself when it fits in a first-level cache, else 32-bit bins
// (half the cache a histogram takes) added to `counts` before any could
// overflow and at the end.
template <class F>
void counted_narrow(std::vector<std::int64_t> &counts, std::int64_t b, std::int64_t e, F &&f) {
    if (counts.size() <= 4096) {
        f(b, e, counts.data());
        return;
    }
    constexpr std::int64_t room = std::numeric_limits<std::uint32_t>::max();
    Scratch<std::uint32_t> narrow(counts.size());
    std::uint32_t *to = narrow.data();
    for (std::int64_t lo = b; lo < e; lo += room) {
        const std::int64_t hi = std::min(e, lo + room);
        f(lo, hi, to);
        for (std::size_t i = 0; i < narrow.size(); ++i) counts[i] += to[i];
        if (hi < e) std::memset(static_cast<void *>(to), 0, narrow.size() * sizeof(std::uint32_t));
    }
}

// Rows [b, e) of one column on an evenly spaced axis, no gate, no weight.
template <class Count>
void fill_regular_1d(const Binner &bin, const double *v, std::int64_t b, std::int64_t e, Count *__restrict counts,
                     std::int64_t &nans) {
    const Guess guess(bin);
    auto exact = [&](double x) {
        const std::int64_t k = bin.index(x);
        if (k < 0) ++nans;
        else ++counts[k];
    };
    std::int64_t i = b;
#if defined(__SSE2__)
    const Guess2 g2(guess);
    for (; i + 4 <= e; i += 4) {
        __m128i k, l;
        const bool sure = g2.two(v + i, k) & g2.two(v + i + 2, l);
        if (sure) {
            ++counts[lane0(k)];
            ++counts[lane1(k)];
            ++counts[lane0(l)];
            ++counts[lane1(l)];
        } else {
            for (std::int64_t j = i; j < i + 4; ++j) exact(v[j]);
        }
    }
#endif
    for (; i < e; ++i) {
        std::int64_t k;
        if (guess.one(v[i], k)) ++counts[k];
        else exact(v[i]);
    }
}

// Rows [b, e) of two columns on evenly spaced axes, no gate, no weight; s0
// the stride of the first axis.
template <class Count>
void fill_regular_2d(const Binner &bin0, const Binner &bin1, std::int64_t s0, const double *v0, const double *v1,
                     std::int64_t b, std::int64_t e, Count *__restrict counts, std::int64_t &nans) {
    const Guess guess0(bin0), guess1(bin1);
    auto exact = [&](double x, double y) {
        const std::int64_t k0 = bin0.index(x), k1 = bin1.index(y);
        if ((k0 | k1) < 0) ++nans;
        else ++counts[k0 * s0 + k1];
    };
    std::int64_t i = b;
#if defined(__SSE2__)
    const Guess2 g0(guess0), g1(guess1);
    for (; i + 2 <= e; i += 2) {
        __m128i k, l;
        const bool sure = g0.two(v0 + i, k) & g1.two(v1 + i, l);
        if (sure) {
            ++counts[lane0(k) * s0 + lane0(l)];
            ++counts[lane1(k) * s0 + lane1(l)];
        } else {
            exact(v0[i], v1[i]);
            exact(v0[i + 1], v1[i + 1]);
        }
    }
#endif
    for (; i < e; ++i) {
        std::int64_t k0, k1;
        if (guess0.one(v0[i], k0) & guess1.one(v1[i], k1)) ++counts[k0 * s0 + k1];
        else exact(v0[i], v1[i]);
    }
}

// One part of the rows into `c`; D axes (0: any number).
template <int D, bool Weighted>
void fill_part(const Axes &axes, const std::vector<const double *> &values, const double *weight,
               const std::vector<Condition> &gate, std::int64_t b, std::int64_t e, Counts &c) {
    const std::size_t dims = D > 0 ? static_cast<std::size_t>(D) : values.size();
    std::vector<Binner> bins(dims);
    std::vector<std::int64_t> strides(dims);
    for (std::size_t d = 0; d < dims; ++d) {
        bins[d] = axes.axes[d].binner();
        strides[d] = axes.strides[d];
    }
    const Binner b0 = bins[0], b1 = dims > 1 ? bins[1] : bins[0];
    const std::int64_t s0 = strides[0];
    const double *v0 = values[0], *v1 = dims > 1 ? values[1] : values[0];
    const Condition *g = gate.data();
    const std::size_t ng = gate.size();
    std::int64_t *__restrict counts = Weighted ? nullptr : c.counts.data();
    double *__restrict sumw = Weighted ? c.sumw.data() : nullptr;
    double *__restrict sumw2 = Weighted ? c.sumw2.data() : nullptr;
    std::int64_t nans = 0, rejected = 0;
    if constexpr (!Weighted && D == 1) {
        if (ng == 0 && b0.sure > 0.0) {
            counted_narrow(c.counts, b, e, [&](std::int64_t lo, std::int64_t hi, auto *to) {
                fill_regular_1d(b0, v0, lo, hi, to, nans);
            });
            c.tally.nan = nans;
            return;
        }
    }
    if constexpr (!Weighted && D == 2) {
        if (ng == 0 && b0.sure > 0.0 && b1.sure > 0.0) {
            counted_narrow(c.counts, b, e, [&](std::int64_t lo, std::int64_t hi, auto *to) {
                fill_regular_2d(b0, b1, s0, v0, v1, lo, hi, to, nans);
            });
            c.tally.nan = nans;
            return;
        }
    }
    if constexpr (!Weighted && (D == 1 || D == 2)) {
        if (ng == 0) {
            // Bins of a block first, then the counts: the two loops pipeline
            // better than one that waits on each count.
            constexpr std::int64_t block = 256;
            std::int64_t idx[block];
            for (std::int64_t lo = b; lo < e; lo += block) {
                const std::int64_t m = std::min(block, e - lo);
                const double *x0 = v0 + lo, *x1 = v1 + lo;
                for (std::int64_t i = 0; i < m; ++i) {
                    if constexpr (D == 1) {
                        idx[i] = b0.index(x0[i]);
                    } else {
                        const std::int64_t k0 = b0.index(x0[i]), k1 = b1.index(x1[i]);
                        idx[i] = (k0 | k1) < 0 ? -1 : k0 * s0 + k1;
                    }
                }
                for (std::int64_t i = 0; i < m; ++i) {
                    const std::int64_t k = idx[i];
                    if (k < 0) ++nans;
                    else ++counts[k];
                }
            }
            c.tally.nan = nans;
            return;
        }
    }
    for (std::int64_t i = b; i < e; ++i) {
        if (ng) {
            bool ok = true;
            for (std::size_t k = 0; k < ng; ++k) ok &= g[k].pass(i);
            if (!ok) {
                ++rejected;
                continue;
            }
        }
        std::int64_t bin;
        bool is_nan;
        if constexpr (D == 1) {
            bin = b0.index(v0[i]);
            is_nan = bin < 0;
        } else if constexpr (D == 2) {
            const std::int64_t k0 = b0.index(v0[i]), k1 = b1.index(v1[i]);
            bin = k0 * s0 + k1;
            is_nan = (k0 | k1) < 0;
        } else {
            bin = 0;
            is_nan = false;
            for (std::size_t d = 0; d < dims; ++d) {
                const std::int64_t k = bins[d].index(values[d][i]);
                is_nan |= k < 0;
                bin += k * strides[d];
            }
        }
        if constexpr (Weighted) {
            const double w = weight[i];
            if (is_nan || w != w) {
                ++nans;
                continue;
            }
            sumw[bin] += w;
            sumw2[bin] += w * w;
        } else {
            if (is_nan) {
                ++nans;
                continue;
            }
            ++counts[bin];
        }
    }
    c.tally.nan = nans;
    c.tally.rejected = rejected;
}

}  // namespace

Counts fill(const Axes &axes, const std::vector<const double *> &values, std::int64_t n, const double *weight,
            const std::vector<Condition> &gate, unsigned threads) {
    if (values.size() != axes.axes.size()) fail("one value column per axis is needed");
    if (n < 0) fail("negative length");
    const std::int64_t bytes = axes.size * (weight ? 16 : 8);
    const std::size_t nparts = parts_for(n, threads, min_rows_per_part, bytes, axes.size, n);
    std::vector<Counts> parts(nparts);
    const std::size_t dims = values.size();
    parallel(nparts, [&](std::size_t p) {
        Counts &c = parts[p];
        const auto size = static_cast<std::size_t>(axes.size);
        if (weight) {
            c.sumw.assign(size, 0.0);
            c.sumw2.assign(size, 0.0);
        } else {
            c.counts.assign(size, 0);
        }
        const std::int64_t b = part_begin(n, p, nparts), e = part_begin(n, p + 1, nparts);
        if (weight) {
            if (dims == 1) fill_part<1, true>(axes, values, weight, gate, b, e, c);
            else if (dims == 2) fill_part<2, true>(axes, values, weight, gate, b, e, c);
            else fill_part<0, true>(axes, values, weight, gate, b, e, c);
        } else {
            if (dims == 1) fill_part<1, false>(axes, values, weight, gate, b, e, c);
            else if (dims == 2) fill_part<2, false>(axes, values, weight, gate, b, e, c);
            else fill_part<0, false>(axes, values, weight, gate, b, e, c);
        }
    });
    Counts &out = parts[0];
    for (std::size_t p = 1; p < nparts; ++p) {
        if (weight) {
            for (std::size_t i = 0; i < out.sumw.size(); ++i) {
                out.sumw[i] += parts[p].sumw[i];
                out.sumw2[i] += parts[p].sumw2[i];
            }
        } else {
            merge_into(out.counts, parts[p].counts);
        }
        out.tally.add(parts[p].tally);
    }
    return std::move(out);
}

// ================================================================= pairs

namespace {

// Runs of at most `block` events of one chunk, in column order: the unit of
// work the threads of a pair map take one after the other.
struct EventBlock {
    std::size_t chunk;
    std::int64_t i0, i1;  // events [i0, i1) of the chunk
};

std::vector<EventBlock> blocks_of(const Events &ev, std::int64_t block) {
    std::vector<EventBlock> out;
    for (std::size_t k = 0; k < ev.chunks.size(); ++k)
        for (std::int64_t i = 0; i < ev.chunks[k].view.length; i += block)
            out.push_back({k, i, std::min(ev.chunks[k].view.length, i + block)});
    return out;
}

// Flow-included bins of n values on one axis (Binner::nan_index for NaN),
// as 32-bit numbers (a map has at most max_bins bins). Evenly spaced edges:
// two values at a time by the sure guess, the rest by Binner::index.
void bins_of_values(const Binner &bin, const double *v, std::int64_t n, std::int32_t *out) {
    std::int64_t i = 0;
#if defined(__SSE2__)
    if (bin.sure > 0.0) {
        const Guess2 g2{Guess(bin)};
        for (; i + 2 <= n; i += 2) {
            __m128i k;
            if (g2.two(v + i, k)) {
                out[i] = static_cast<std::int32_t>(lane0(k));
                out[i + 1] = static_cast<std::int32_t>(lane1(k));
            } else {
                out[i] = static_cast<std::int32_t>(bin.index(v[i]));
                out[i + 1] = static_cast<std::int32_t>(bin.index(v[i + 1]));
            }
        }
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<std::int32_t>(bin.index(v[i]));
}

// A thread's counts of a pair map: 16-bit bins (a quarter of the cache a
// 64-bit map takes, so that a map of some 500 x 500 bins stays in a core's
// own cache), each carried into the shared 64-bit result when it wraps
// (once per 65536 pairs of one bin: an atomic addition, rare enough to cost
// nothing), and added to the result at the end. Exact for any count.
struct NarrowCounts {
    std::uint16_t *__restrict bins;
    std::int64_t *wide;
    void add(std::int64_t k) {
        if (++bins[k] == 0) __atomic_fetch_add(wide + k, std::int64_t{1} << 16, __ATOMIC_RELAXED);
    }
};

// The pairs of the events of one block, no gate.
struct PairBlock {
    const Events &ev;
    Binner b0, b1;
    std::int64_t s0;
    bool same;
    std::int64_t max_hits;
    std::vector<std::int32_t> offsets, ka, kb;

    void run(const EventBlock &blk, NarrowCounts counts, Tally &tally) {
        const Chunk &c = ev.chunks[blk.chunk];
        checked_offsets(c, blk.i0, blk.i1, ev.name, offsets);
        const std::int32_t *off = offsets.data();
        const std::int64_t m = blk.i1 - blk.i0, h0 = off[0], nh = off[m] - h0;
        const double *t = c.view.hits.t + h0;
        kb.resize(static_cast<std::size_t>(nh));
        bins_of_values(b1, t, nh, kb.data());
        const std::int32_t *pb = kb.data();
        const std::int32_t *pa = pb;
        if (!same) {
            ka.resize(static_cast<std::size_t>(nh));
            bins_of_values(b0, t, nh, ka.data());
            pa = ka.data();
        }
        std::int64_t nans = 0, skipped = 0;
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t x = off[i] - h0, z = off[i + 1] - h0;
            if (z - x > max_hits) {
                ++skipped;
                continue;
            }
            if (same) {
                // One axis for both times: the bins are in the order of the
                // times, so the earlier time has the smaller bin (chosen
                // without a branch: which is earlier is a coin toss).
                for (std::int64_t p = x; p < z; ++p) {
                    const std::int64_t kp = pb[p];
                    for (std::int64_t q = p + 1; q < z; ++q) {
                        const std::int64_t kq = pb[q];
                        if ((kp | kq) < 0) {
                            ++nans;
                            continue;
                        }
                        const std::int64_t d = kq - kp, down = d & (d >> 63);  // min(d, 0)
                        counts.add((kp + down) * s0 + (kq - down));
                    }
                }
                continue;
            }
            for (std::int64_t p = x; p < z; ++p) {
                const double tp = t[p];
                const std::int64_t ap = pa[p] * s0, bp = pb[p];
                for (std::int64_t q = p + 1; q < z; ++q) {
                    // Which is earlier is a coin toss: chosen without a branch.
                    const double tq = t[q];
                    const bool first = tp <= tq;
                    const std::int64_t bin = first ? ap + pb[q] : pa[q] * s0 + bp;
                    if (first || tq < tp) counts.add(bin);
                    else ++nans;  // one of them is NaN
                }
            }
        }
        tally.nan += nans;
        tally.skipped_events += skipped;
    }
};

// The gated pairs, and the pairs of two columns, of the events of one block.
struct GatedPairBlock {
    const Events &ev;
    const Events *ev2;  // null: pairs within `ev`
    const Axes &axes;
    const std::vector<HitCondition> &gate;
    std::int64_t max_hits;
    Picked h1{}, h2{};
    std::vector<std::pair<std::int64_t, std::int64_t>> other{};  // (begin, end) of each event in `ev2`
    std::size_t k2 = 0;  // the chunk of ev2 last used (blocks come in column order)

    void run(const EventBlock &blk, NarrowCounts counts, Tally &tally) {
        const std::int64_t b = ev.chunks[blk.chunk].first + blk.i0, e = ev.chunks[blk.chunk].first + blk.i1;
        other.clear();
        if (ev2)
            for_events(*ev2, b, e, [&](std::int64_t, const columnar::HitView &, std::int64_t x, std::int64_t y) {
                other.emplace_back(x, y);
            });
        for_events(ev, b, e, [&](std::int64_t g, const columnar::HitView &hits, std::int64_t hb, std::int64_t he) {
            pick(hits, hb, he, gate, axes, max_hits, h1, tally);
            if (!ev2) {
                const std::size_t m = h1.t.size();
                if (static_cast<std::int64_t>(m) > max_hits) {
                    ++tally.skipped_events;
                    return;
                }
                const double *t = h1.t.data();
                const std::int64_t *ia = h1.a.data(), *ib = h1.b.data();
                for (std::size_t i = 0; i < m; ++i) {
                    const double ti = t[i];
                    for (std::size_t j = i + 1; j < m; ++j) {
                        const double tj = t[j];
                        if (ti <= tj) counts.add(ia[i] + ib[j]);
                        else if (tj < ti) counts.add(ia[j] + ib[i]);
                        else ++tally.nan;  // one of them is NaN
                    }
                }
                return;
            }
            k2 = chunk_of(*ev2, g, k2);
            const auto &range = other[static_cast<std::size_t>(g - b)];
            pick(ev2->chunks[k2].view.hits, range.first, range.second, gate, axes, max_hits, h2, tally);
            const std::size_t m1 = h1.t.size(), m2 = h2.t.size();
            if (static_cast<std::int64_t>(m1) > max_hits || static_cast<std::int64_t>(m2) > max_hits) {
                ++tally.skipped_events;
                return;
            }
            for (std::size_t i = 0; i < m1; ++i) {
                const bool nan_i = h1.t[i] != h1.t[i];
                for (std::size_t j = 0; j < m2; ++j) {
                    if (nan_i || h2.t[j] != h2.t[j]) ++tally.nan;
                    else counts.add(h1.a[i] + h2.b[j]);
                }
            }
        });
    }
};

// Every pair of every event of a column, each block of events counted by a
// worker of its thread (`make()` gives one: PairBlock, GatedPairBlock). The
// threads take blocks of events in turn (no pass over the offsets to weigh
// the parts first, and a thread slowed by other work takes fewer), each
// counting into a private 16-bit map (NarrowCounts); the maps are added to
// the result by bin ranges over the same threads. A fault in a column is
// reported for the earliest block that has one, as one thread would: the
// threads stop at the first faulty block they meet, and every block before
// the earliest of those has been counted.
template <class Make>
Counts pairs_in_blocks(const Events &ev, const Axes &axes, unsigned threads, Make &&make) {
    constexpr std::int64_t block = 4096;
    const auto blocks = blocks_of(ev, block);
    const std::size_t nparts = std::min<std::size_t>(
        std::max<std::size_t>(blocks.size(), 1),
        parts_for(ev.length, threads, min_events_per_part, axes.size * 2, axes.size, hits_of(ev.chunks)));
    const auto size = static_cast<std::size_t>(axes.size);
    Counts out;
    out.counts.assign(size, 0);
    std::vector<std::unique_ptr<Scratch<std::uint16_t>>> maps(nparts);
    std::vector<Tally> tallies(nparts);
    std::vector<std::pair<std::size_t, std::exception_ptr>> errors(nparts, {blocks.size(), nullptr});
    std::atomic<std::size_t> next{0}, first_fault{blocks.size()};
    parallel(nparts, [&](std::size_t p) {
        maps[p] = std::make_unique<Scratch<std::uint16_t>>(size);
        auto work = make();
        const NarrowCounts counts{maps[p]->data(), out.counts.data()};
        Tally tally;  // the thread's own until it ends (the threads' tallies share cache lines)
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= blocks.size() || k > first_fault.load(std::memory_order_relaxed)) break;
            try {
                work.run(blocks[k], counts, tally);
            } catch (...) {
                errors[p] = {k, std::current_exception()};
                std::size_t seen = first_fault.load();
                while (k < seen && !first_fault.compare_exchange_weak(seen, k)) {
                }
                break;
            }
        }
        tallies[p] = tally;
    });
    std::exception_ptr fault;
    std::size_t at = blocks.size();
    for (const auto &e : errors)
        if (e.second && e.first < at) at = e.first, fault = e.second;
    if (fault) std::rethrow_exception(fault);
    // The private maps into the result, by ranges of bins.
    const std::size_t ranges = size * nparts >= (std::size_t{1} << 18) ? nparts : 1;
    parallel(ranges, [&](std::size_t r) {
        const auto lo = static_cast<std::size_t>(part_begin(axes.size, r, ranges));
        const auto hi = static_cast<std::size_t>(part_begin(axes.size, r + 1, ranges));
        std::int64_t *to = out.counts.data();
        for (const auto &m : maps) {
            const std::uint16_t *from = m->data();
            for (std::size_t i = lo; i < hi; ++i) to[i] += from[i];
        }
    });
    for (const Tally &t : tallies) out.tally.add(t);
    return out;
}

// No gate, one column.
Counts pairs_of_column(const Events &ev, const Axes &axes, std::int64_t max_hits, unsigned threads) {
    const bool same = axes.axes[0].edges() == axes.axes[1].edges();
    return pairs_in_blocks(ev, axes, threads, [&] {
        return PairBlock{ev, axes.axes[0].binner(), axes.axes[1].binner(), axes.strides[0], same, max_hits, {}, {}, {}};
    });
}

}  // namespace

void check_events(const EventChunks &events, const std::string &name) {
    const Events ev = events_of(events, name);
    std::vector<std::int32_t> offsets;
    for (const auto &c : ev.chunks)
        for (std::int64_t i = 0; i < c.view.length; i += 4096)
            checked_offsets(c, i, std::min(c.view.length, i + 4096), name, offsets);
}

Counts pipico(const EventChunks &events, const EventChunks *second, const Axes &axes,
              const std::vector<HitCondition> &gate, std::int64_t max_hits, unsigned threads) {
    if (axes.axes.size() != 2) fail("a pair map has two axes");
    check_max_hits(max_hits);
    const Events ev = events_of(events, "events");
    Events ev2;
    if (second) {
        ev2 = events_of(*second, "second");
        check_second(ev, ev2);
    }
    if (!second && gate.empty()) return pairs_of_column(ev, axes, max_hits, threads);
    return pairs_in_blocks(ev, axes, threads, [&] {
        return GatedPairBlock{ev, second ? &ev2 : nullptr, axes, gate, max_hits};
    });
}

Counts tripico(const EventChunks &events, const Axes &axes, const std::vector<HitCondition> &gate,
               std::int64_t max_hits, unsigned threads) {
    if (axes.axes.size() != 3) fail("a triple map has three axes");
    check_max_hits(max_hits);
    const Events ev = events_of(events, "events");
    const std::size_t nparts = parts_for(ev.length, threads, min_events_per_part, axes.size * 8, axes.size, hits_of(ev.chunks));
    const auto cut = cuts_by_work(ev, nparts, [max_hits](std::int64_t m) {
        const double d = static_cast<double>(m);
        return 1.0 + 2.0 * d + (m <= max_hits ? d * (d - 1) * (d - 2) / 6.0 : 0.0);
    });
    std::vector<Counts> parts(nparts);
    parallel(nparts, [&](std::size_t p) {
        Counts &c = parts[p];
        c.counts.assign(static_cast<std::size_t>(axes.size), 0);
        std::int64_t *counts = c.counts.data();
        const std::int64_t b = cut[p], e = cut[p + 1];
        Picked h;
        Tally tally;
        std::vector<std::size_t> order;
        for_events(ev, b, e, [&](std::int64_t, const columnar::HitView &hits, std::int64_t hb, std::int64_t he) {
            pick(hits, hb, he, gate, axes, max_hits, h, tally);
            const auto m = static_cast<std::int64_t>(h.t.size());
            if (m > max_hits) {
                ++tally.skipped_events;
                return;
            }
            // Finite-or-infinite times in increasing order; triples with a NaN counted.
            order.clear();
            for (std::size_t i = 0; i < h.t.size(); ++i)
                if (h.t[i] == h.t[i]) order.push_back(i);
            const auto v = static_cast<std::int64_t>(order.size());
            auto triples = [](std::int64_t k) { return k * (k - 1) * (k - 2) / 6; };
            tally.nan += triples(m) - triples(v);
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return h.t[x] < h.t[y]; });
            for (std::int64_t i = 0; i < v; ++i) {
                const std::int64_t a = h.a[order[i]];
                for (std::int64_t j = i + 1; j < v; ++j) {
                    const std::int64_t ab = a + h.b[order[j]];
                    for (std::int64_t k = j + 1; k < v; ++k) ++counts[ab + h.c[order[k]]];
                }
            }
        });
        c.tally = tally;
    });
    Counts &out = parts[0];
    for (std::size_t p = 1; p < nparts; ++p) {
        merge_into(out.counts, parts[p].counts);
        out.tally.add(parts[p].tally);
    }
    return std::move(out);
}

// ============================================================ covariance

namespace {

// The bins of the hits of one event on one axis, for a covariance map.
void bins_of(const columnar::HitView &h, std::int64_t begin, std::int64_t end, HitQuantity q, const Axis &axis,
             const std::vector<HitCondition> &gate, std::vector<std::int64_t> &out, Tally &tally) {
    out.clear();
    for (std::int64_t k = begin; k < end; ++k) {
        if (!gate.empty() && !passes(h, k, gate)) {
            ++tally.rejected;
            continue;
        }
        const std::int64_t i = axis.index(hit_value(h, k, q));
        if (i == Axis::nan_index) ++tally.nan;
        else out.push_back(i);
    }
}

}  // namespace

CovarianceSums covariance_sums(const EventChunks &events, const EventChunks *second, HitQuantity qx,
                               HitQuantity qy, const Axes &axes, const double *intensity, std::int64_t n_intensity,
                               double shift, const std::vector<HitCondition> &gate, std::int64_t max_hits,
                               unsigned threads) {
    if (axes.axes.size() != 2) fail("a covariance map has two axes");
    check_max_hits(max_hits);
    if (intensity && !std::isfinite(shift)) fail("shift of the intensity must be finite");
    const Events ev = events_of(events, "events");
    Events ev2;
    if (second) {
        ev2 = events_of(*second, "second");
        check_second(ev, ev2);
    }
    if (intensity && n_intensity != ev.length)
        fail("intensity: " + std::to_string(n_intensity) + " values for " + std::to_string(ev.length) + " events");
    const std::int64_t nx = axes.axes[0].size(), ny = axes.axes[1].size();
    const std::size_t nparts = parts_for(ev.length, threads, min_events_per_part, axes.size * 8, axes.size, hits_of(ev.chunks));
    const auto cut = cuts_by_work(ev, nparts, [max_hits](std::int64_t m) {
        const double d = static_cast<double>(m);
        return 1.0 + 2.0 * d + (m <= max_hits ? d * d : 0.0);  // the products of an event's bins
    });
    std::vector<CovarianceSums> parts(nparts);
    parallel(nparts, [&](std::size_t p) {
        CovarianceSums &s = parts[p];
        s.sx.assign(static_cast<std::size_t>(nx), 0);
        s.sy.assign(static_cast<std::size_t>(ny), 0);
        s.sxy.assign(static_cast<std::size_t>(nx * ny), 0);
        s.with_intensity = intensity != nullptr;
        if (intensity) {
            for (auto *v : {&s.sxi, &s.sxi_c}) v->assign(static_cast<std::size_t>(nx), 0.0);
            for (auto *v : {&s.syi, &s.syi_c}) v->assign(static_cast<std::size_t>(ny), 0.0);
        }
        const std::int64_t b = cut[p], e = cut[p + 1];
        std::vector<std::pair<std::int64_t, std::int64_t>> other;
        if (second) {
            other.reserve(static_cast<std::size_t>(e - b));
            for_events(ev2, b, e, [&](std::int64_t, const columnar::HitView &, std::int64_t x, std::int64_t y) {
                other.emplace_back(x, y);
            });
        }
        std::vector<std::int64_t> bx, by;
        std::size_t k2 = 0;
        Tally tally;
        for_events(ev, b, e, [&](std::int64_t g, const columnar::HitView &hits, std::int64_t hb, std::int64_t he) {
            double d = 0.0;
            if (intensity) {
                d = intensity[g] - shift;
                if (!std::isfinite(intensity[g]) || !std::isfinite(d)) {
                    ++tally.skipped_events;
                    return;
                }
            }
            Tally here;
            bins_of(hits, hb, he, qx, axes.axes[0], gate, bx, here);
            if (second) {
                k2 = chunk_of(ev2, g, k2);
                const auto &range = other[static_cast<std::size_t>(g - b)];
                bins_of(ev2.chunks[k2].view.hits, range.first, range.second, qy, axes.axes[1], gate, by, here);
            } else {
                bins_of(hits, hb, he, qy, axes.axes[1], gate, by, here);
            }
            if (static_cast<std::int64_t>(bx.size()) > max_hits || static_cast<std::int64_t>(by.size()) > max_hits) {
                ++tally.skipped_events;
                return;
            }
            tally.nan += here.nan;
            tally.rejected += here.rejected;
            ++s.events;
            for (const std::int64_t i : bx) {
                ++s.sx[static_cast<std::size_t>(i)];
                std::int64_t *row = s.sxy.data() + i * ny;
                for (const std::int64_t j : by) ++row[j];
            }
            for (const std::int64_t j : by) ++s.sy[static_cast<std::size_t>(j)];
            if (intensity) {
                add_compensated(s.si[0], s.si[1], d);
                add_compensated(s.sii[0], s.sii[1], d * d);
                for (const std::int64_t i : bx)
                    add_compensated(s.sxi[static_cast<std::size_t>(i)], s.sxi_c[static_cast<std::size_t>(i)], d);
                for (const std::int64_t j : by)
                    add_compensated(s.syi[static_cast<std::size_t>(j)], s.syi_c[static_cast<std::size_t>(j)], d);
            }
        });
        s.tally = tally;
    });
    CovarianceSums &out = parts[0];
    for (std::size_t p = 1; p < nparts; ++p) {
        const CovarianceSums &o = parts[p];
        out.events += o.events;
        merge_into(out.sx, o.sx);
        merge_into(out.sy, o.sy);
        merge_into(out.sxy, o.sxy);
        if (intensity) {
            add_compensated(out.si[0], out.si[1], o.si[0]);
            out.si[1] += o.si[1];
            add_compensated(out.sii[0], out.sii[1], o.sii[0]);
            out.sii[1] += o.sii[1];
            for (std::size_t i = 0; i < out.sxi.size(); ++i) {
                add_compensated(out.sxi[i], out.sxi_c[i], o.sxi[i]);
                out.sxi_c[i] += o.sxi_c[i];
            }
            for (std::size_t j = 0; j < out.syi.size(); ++j) {
                add_compensated(out.syi[j], out.syi_c[j], o.syi[j]);
                out.syi_c[j] += o.syi_c[j];
            }
        }
        out.tally.add(o.tally);
    }
    return std::move(out);
}

std::vector<double> covariance_map(const CovarianceSums &s, std::int64_t nx, std::int64_t ny, bool partial) {
    if (nx < 0 || ny < 0 || nx > max_bins || ny > max_bins || (ny > 0 && nx > max_bins / ny))
        fail("covariance map too large");
    const auto sx_n = static_cast<std::size_t>(nx), sy_n = static_cast<std::size_t>(ny);
    if (s.sx.size() != sx_n || s.sy.size() != sy_n || s.sxy.size() != sx_n * sy_n)
        fail("covariance sums of the wrong sizes");
    if (partial && (!s.with_intensity || s.sxi.size() != sx_n || s.sxi_c.size() != sx_n || s.syi.size() != sy_n ||
                    s.syi_c.size() != sy_n))
        fail("partial covariance needs the intensity sums");
    std::vector<double> out(sx_n * sy_n, nan);
    const std::int64_t n = s.events;
    if (n <= 0) return out;
    const double dn = static_cast<double>(n), dn2 = dn * dn;
    std::vector<double> cxi, cyi;
    double var_i = 0.0;
    if (partial) {
        const double si = s.si[0] + s.si[1], sii = s.sii[0] + s.sii[1];
        var_i = (sii - si * (si / dn)) / dn;
        if (!(var_i > 0.0)) return out;
        cxi.resize(sx_n);
        cyi.resize(sy_n);
        for (std::size_t i = 0; i < sx_n; ++i)
            cxi[i] = ((s.sxi[i] + s.sxi_c[i]) - static_cast<double>(s.sx[i]) * (si / dn)) / dn;
        for (std::size_t j = 0; j < sy_n; ++j)
            cyi[j] = ((s.syi[j] + s.syi_c[j]) - static_cast<double>(s.sy[j]) * (si / dn)) / dn;
    }
    for (std::size_t i = 0; i < sx_n; ++i) {
        for (std::size_t j = 0; j < sy_n; ++j) {
            const __int128 num = static_cast<__int128>(n) * s.sxy[i * sy_n + j] -
                                 static_cast<__int128>(s.sx[i]) * s.sy[j];
            double cov = static_cast<double>(num) / dn2;
            if (partial) cov -= cxi[i] * cyi[j] / var_i;
            out[i * sy_n + j] = cov;
        }
    }
    return out;
}

// ================================================================== text

std::string json_int_lists(const std::int64_t *values, const std::vector<std::int64_t> &shape) {
    if (shape.empty()) fail("an array of one dimension at least is needed");
    std::int64_t n = 1;
    for (const std::int64_t d : shape) {
        if (d < 0) fail("negative dimension");
        if (d > 0 && n > std::numeric_limits<std::int64_t>::max() / d) fail("array too large");
        n *= d;
    }
    const std::size_t dims = shape.size();
    std::string out;
    // Numbers of up to 20 characters with their separators, and the brackets.
    out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, std::int64_t{1} << 24)) * 8 + 2 * dims + 2);
    // Empty dimensions: "[]" at the first of them, as nested empty lists are written.
    std::size_t full = 0;  // leading dimensions that are not empty
    while (full < dims && shape[full] > 0) ++full;
    if (full < dims) {
        // [[...[] ...]] with shape[0] * ... lists down to the empty one.
        std::function<void(std::size_t)> nest = [&](std::size_t d) {
            out += '[';
            if (d < full) {
                for (std::int64_t i = 0; i < shape[d]; ++i) {
                    if (i) out += ", ";
                    nest(d + 1);
                }
            }
            out += ']';
        };
        nest(0);
        return out;
    }
    const std::int64_t last = shape[dims - 1];
    std::vector<std::int64_t> index(dims, 0);  // of the row being written, over the outer dimensions
    for (std::size_t d = 0; d < dims; ++d) out += '[';
    std::vector<char> row_text;
    for (std::int64_t row = 0, rows = n / last; row < rows; ++row) {
        if (row > 0) {
            // Close the dimensions whose index wrapped, then open them again.
            std::size_t d = dims - 1, closed = 1;
            while (d > 0) {
                --d;
                if (++index[d] < shape[d]) break;
                index[d] = 0;
                ++closed;
            }
            out.append(closed, ']');
            out += ", ";
            out.append(closed, '[');
        }
        // A row at a time into a buffer of room enough: 20 characters a number, 2 a separator.
        row_text.resize(static_cast<std::size_t>(last) * 22);
        char *w = row_text.data(), *const end = w + row_text.size();
        const std::int64_t *v = values + row * last;
        for (std::int64_t i = 0; i < last; ++i) {
            if (i) {
                *w++ = ',';
                *w++ = ' ';
            }
            w = std::to_chars(w, end, v[i]).ptr;
        }
        out.append(row_text.data(), w);
    }
    for (std::size_t d = 0; d < dims; ++d) out += ']';
    return out;
}

}  // namespace ionarc::spectra
