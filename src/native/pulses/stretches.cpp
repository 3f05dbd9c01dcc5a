// Pulse finding on waveforms known by their stored stretches; see
// pulses.hpp (StretchFinder) for what it gives and scan.hpp for how the
// unrecorded samples are shortened.
#include "pulses/pulses.hpp"
#include "pulses/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ionarc {
namespace pulses {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored samples are read as little-endian int16");

namespace {

using detail::nonfinite;

inline double signal(double x, double b, double pol) { return pol * (x - b); }

inline double raw_value(const unsigned char *p, double gain, double zero) {
    std::uint16_t bits;  // little-endian on the machines built for; see the check below
    std::memcpy(&bits, p, 2);
    const auto v = static_cast<std::int16_t>(bits);
    return gain * (static_cast<double>(v) - zero);
}

// The values of a stretch, written to `to` as they are (x) or as the signal
// pol * (x - b).
inline void put_values(const Stretch &s, double *to) { std::copy(s.values, s.values + s.count, to); }
inline void put_values(const RawStretch &s, double *__restrict__ to) {
    if (s.raw == nullptr) {
        std::fill(to, to + s.count, s.gain);
        return;
    }
    for (std::int64_t k = 0; k < s.count; ++k) to[k] = raw_value(s.raw + 2 * k, s.gain, s.zero);
}
// Returns nonzero when a signal is out of range or NaN (an integer
// reduction, which the compiler vectorises).
inline unsigned put_signal(const Stretch &s, double *to, double b, double pol) {
    unsigned bad = 0;
    for (std::int64_t k = 0; k < s.count; ++k) {
        const double v = signal(s.values[k], b, pol);
        to[k] = v;
        bad |= std::fabs(v) <= kMaxSignal ? 0u : 1u;
    }
    return bad;
}
inline unsigned put_signal(const RawStretch &s, double *__restrict__ to, double b, double pol) {
    if (s.raw == nullptr) {
        const double v = signal(s.gain, b, pol);
        std::fill(to, to + s.count, v);
        return std::fabs(v) <= kMaxSignal ? 0u : 1u;
    }
    if (s.count <= 0) return 0;
    // With a gain and an offset that keep every stored integer's signal far
    // within range (|x| <= |gain| (32768 + |zero|), |signal| <= |x| + |b|,
    // with room for the rounding of each step), no sample needs a check:
    // the usual case, a plain conversion.
    if (std::fabs(s.gain) * (32768.0 + std::fabs(s.zero)) + std::fabs(b) <= 0x1p1019) {
        for (std::int64_t k = 0; k < s.count; ++k) {
            std::uint16_t bits;
            std::memcpy(&bits, s.raw + 2 * k, 2);
            to[k] = signal(s.gain * (static_cast<double>(static_cast<std::int16_t>(bits)) - s.zero), b, pol);
        }
        return 0;
    }
    // The signal is a monotonic function of the stored integer (each
    // floating-point step rounds monotonically): it is in range for every
    // sample when it is for the smallest and the largest.  An integer
    // reduction beside the conversion, which the compiler vectorises.
    std::int16_t lo = std::numeric_limits<std::int16_t>::max(), hi = std::numeric_limits<std::int16_t>::min();
    for (std::int64_t k = 0; k < s.count; ++k) {
        std::uint16_t bits;
        std::memcpy(&bits, s.raw + 2 * k, 2);
        const auto v = static_cast<std::int16_t>(bits);
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        to[k] = signal(s.gain * (static_cast<double>(v) - s.zero), b, pol);
    }
    const double first = signal(s.gain * (static_cast<double>(lo) - s.zero), b, pol);
    const double last = signal(s.gain * (static_cast<double>(hi) - s.zero), b, pol);
    return (std::fabs(first) <= kMaxSignal && std::fabs(last) <= kMaxSignal) ? 0u : 1u;
}

// A stretch of the waveform that the scan keeps whole: samples [begin, end)
// at scan positions from `pos` on.
struct Piece {
    std::int64_t begin, end, pos;
};

// The positions of a shortened waveform (see scan.hpp).
struct Shortened {
    const Piece *pieces;
    std::size_t count;
    std::int64_t n;        // samples of the waveform
    std::int64_t length;   // scan positions
    mutable std::size_t hint = 0;

    std::int64_t sample(std::int64_t i) const {
        // The last piece that starts at or before position i (a waveform has
        // few pieces, and the scan asks near the last answer).
        std::size_t k = hint < count ? hint : 0;
        while (k > 0 && pieces[k].pos > i) --k;
        while (k + 1 < count && pieces[k + 1].pos <= i) ++k;
        hint = k;
        return pieces[k].begin + (i - pieces[k].pos);
    }
    std::int64_t position(std::int64_t s) const {
        // The first piece that ends after sample s.
        std::size_t lo = 0, hi = count;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (pieces[mid].end <= s) lo = mid + 1; else hi = mid;
        }
        if (lo == count) return length;
        const Piece &p = pieces[lo];
        return s >= p.begin ? p.pos + (s - p.begin) : p.pos;
    }
    std::int64_t samples() const { return n; }
};

// Short waveforms with a baseline known in advance (whose unrecorded
// samples always hold the same signal) are scanned in a buffer of the whole
// waveform that holds that signal between waveforms, the stretches written
// in place and put back after the scan: faster for the short waveforms of
// most digitizers.  One buffer per thread, shared by the thread's finders
// (every one puts it back before it returns), so that the finders of a
// digitizer's channels touch the memory of one waveform, which stays in the
// core's cache; bounded by kWholeLimit samples.
struct WholeBuffer {
    std::vector<double> values;  // every value `gap` between waveforms
    double gap = 0.0;
    bool set = false;

    double *hold(std::int64_t n, double g) {
        const auto size = static_cast<std::size_t>(n);
        if (!set || std::memcmp(&g, &gap, sizeof g) != 0) {
            values.assign(std::max(values.size(), size), g);
            gap = g;
            set = true;
        } else if (values.size() < size) {
            values.resize(size, g);
        }
        return values.data();
    }
};

WholeBuffer &whole_buffer() {
    thread_local WholeBuffer buffer;
    return buffer;
}

}  // namespace

struct StretchFinder::Impl {
    Options o;
    std::int64_t n;
    // Working memory, kept from one waveform to the next: every size here
    // follows the stretches, never the waveform's length.
    std::vector<std::size_t> order;       // stretches by first sample
    std::vector<std::size_t> run_of;      // per stretch: its merged run
    std::vector<detail::Run> runs;        // merged runs, in samples
    std::vector<std::int64_t> run_pos;    // per run: its first scan position
    std::vector<Piece> pieces;
    std::vector<detail::Run> scan_runs;   // runs in scan positions
    std::vector<double> u;                // the values, then the signal, per scan position
    std::int64_t length = 0;              // scan positions of this waveform
    std::vector<double> check;            // values again, for a failing waveform
    std::vector<double> head;             // recorded values among the baseline samples
    // Short waveforms with a baseline known in advance: see WholeBuffer.
    std::vector<detail::Run> whole_runs;

    Impl(const Options &options, std::int64_t nsamples) : o(options), n(nsamples) {}

    template <class S>
    bool layout(const S *st, std::size_t m);
    double baseline(bool &ok, BadSample &fail);
    bool first_failure(double b, double pol, BadSample &fail);
    template <class S>
    bool run(const S *st, std::size_t m, Found &out, BadSample &fail);

    double kth(std::size_t q, std::size_t zeros) const {
        // The q-th smallest of the recorded head values and `zeros` more 0.0.
        const std::size_t neg =
            static_cast<std::size_t>(std::lower_bound(head.begin(), head.end(), 0.0) - head.begin());
        const std::size_t upto =
            static_cast<std::size_t>(std::upper_bound(head.begin(), head.end(), 0.0) - head.begin());
        if (q < neg) return head[q];
        if (q < upto + zeros) return 0.0;
        return head[q - zeros];
    }
};

// The merged runs of the stretches, the pieces the scan keeps, and the
// scan positions of every run.  Returns false when no stretch holds a value.
template <class S>
bool StretchFinder::Impl::layout(const S *st, std::size_t m) {
    bool sorted = true;
    std::int64_t last = 0;
    for (std::size_t j = 0; j < m; ++j) {
        if (st[j].count < 0 || st[j].first < 0 || st[j].first > n - st[j].count)
            throw std::invalid_argument("a stretch lies outside the waveform");
        if (st[j].count == 0) continue;
        if (st[j].first < last) sorted = false;
        last = st[j].first;
    }
    // Gaps longer than twice the kept samples lose their middle.  With a
    // delay of the whole waveform or more nothing is scanned: one sample of
    // each gap is kept for the checks.
    const std::int64_t keep = o.delay >= n ? 1 : detail::kept_gap(o.delay);
    runs.clear();
    run_pos.clear();
    pieces.clear();
    if (run_of.size() < m) run_of.resize(m);
    Piece cur{0, 0, 0};
    std::int64_t at = 0;  // the end of the samples placed so far
    auto gap = [&](std::int64_t g0, std::int64_t g1) {
        if (g1 - g0 > 2 * keep) {
            cur.end = g0 + keep;
            pieces.push_back(cur);
            cur = Piece{g1 - keep, g1, cur.pos + (cur.end - cur.begin)};
        }
        cur.end = g1;
    };
    // Touching or overlapping stretches, taken by their first sample, make one run.
    auto add = [&](std::size_t j) {
        const std::int64_t b = st[j].first, e = st[j].first + st[j].count;
        if (!runs.empty() && b <= runs.back().end) {
            if (e > runs.back().end) runs.back().end = e;
        } else {
            gap(at, b);
            runs.push_back(detail::Run{b, e});
            run_pos.push_back(cur.pos + (b - cur.begin));
        }
        at = runs.back().end;
        cur.end = at;
        run_of[j] = runs.size() - 1;
    };
    if (sorted) {
        for (std::size_t j = 0; j < m; ++j)
            if (st[j].count != 0) add(j);
    } else {
        order.clear();
        for (std::size_t j = 0; j < m; ++j)
            if (st[j].count != 0) order.push_back(j);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return st[x].first < st[y].first; });
        for (std::size_t j : order) add(j);
    }
    gap(at, n);
    pieces.push_back(cur);
    length = cur.pos + (cur.end - cur.begin);
    // Grown, never shrunk: the values are written before they are read.
    if (u.size() < static_cast<std::size_t>(length)) u.resize(static_cast<std::size_t>(length));
    scan_runs.resize(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r)
        scan_runs[r] = detail::Run{run_pos[r], run_pos[r] + (runs[r].end - runs[r].begin)};
    return !runs.empty();
}

// The baseline of the first samples as written out, from the values in u
// (the recorded ones; the unrecorded are 0.0).  Fails (ok false) on the
// first non-finite value among them.
double StretchFinder::Impl::baseline(bool &ok, BadSample &fail) {
    ok = true;
    if (o.baseline == Baseline::none) return 0.0;
    if (o.baseline == Baseline::fixed) return o.baseline_value;
    const std::int64_t k = std::min(o.baseline_samples, n);
    head.clear();
    for (std::size_t r = 0; r < runs.size() && runs[r].begin < k; ++r) {
        const std::int64_t stop = std::min(runs[r].end, k);
        const double *v = u.data() + run_pos[r];
        for (std::int64_t i = runs[r].begin; i < stop; ++i) {
            const double x = v[i - runs[r].begin];
            if (nonfinite(x)) {
                ok = false;
                fail = BadSample{false, i, x, 0.0L};
                return 0.0;
            }
            head.push_back(x);
        }
    }
    if (k == 0) return 0.0;
    // The unrecorded samples add 0.0: the sums and order are those of the
    // samples written out.
    if (o.baseline == Baseline::mean) {
        double sum = 0.0;
        for (double x : head) sum += x;
        if (std::isfinite(sum)) return sum / static_cast<double>(k);
        sum = 0.0;
        for (double x : head) sum += x / static_cast<double>(k);
        return sum;
    }
    const std::size_t zeros = static_cast<std::size_t>(k) - head.size();
    std::sort(head.begin(), head.end());
    const std::size_t mid = static_cast<std::size_t>(k / 2);
    double med = kth(mid, zeros);
    if (k % 2 == 0) {
        const double low = kth(mid - 1, zeros);
        const double sum = low + med;
        med = std::isfinite(sum) ? 0.5 * sum : 0.5 * low + 0.5 * med;  // no overflow near the largest double
    }
    return med;
}

// The first sample of the waveform as written out that is not finite or
// gives a signal out of range, from the values in `check` (scan positions).
bool StretchFinder::Impl::first_failure(double b, double pol, BadSample &fail) {
    const Shortened at{pieces.data(), pieces.size(), n, length};
    std::size_t r = 0;
    for (std::int64_t i = 0; i < at.length; ++i) {
        while (r < scan_runs.size() && scan_runs[r].end <= i) ++r;
        const bool recorded = r < scan_runs.size() && i >= scan_runs[r].begin;
        const double v = recorded ? check[static_cast<std::size_t>(i)] : 0.0;
        if (nonfinite(v)) {
            fail = BadSample{false, at.sample(i), v, 0.0L};
            return false;
        }
        if (!(std::fabs(signal(v, b, pol)) <= kMaxSignal)) {
            fail = BadSample{true, at.sample(i), v,
                             static_cast<long double>(pol) * (static_cast<long double>(v) - static_cast<long double>(b))};
            return false;
        }
    }
    return true;  // the signal of 0.0 out of range, and no sample unrecorded
}

// Waveforms of at most this many samples, with a baseline known in advance,
// are scanned in a buffer of the whole waveform (512 KiB per thread at most).
constexpr std::int64_t kWholeLimit = std::int64_t(1) << 16;

template <class S>
bool StretchFinder::Impl::run(const S *st, std::size_t m, Found &out, BadSample &fail) {
    if (n <= kWholeLimit && (o.baseline == Baseline::none || o.baseline == Baseline::fixed)) {
        for (std::size_t j = 0; j < m; ++j) {
            if (st[j].count < 0 || st[j].first < 0 || st[j].first > n - st[j].count)
                throw std::invalid_argument("a stretch lies outside the waveform");
        }
        const double pol = o.polarity < 0 ? -1.0 : 1.0;
        const double b = o.baseline == Baseline::fixed ? o.baseline_value : 0.0;
        const double gap = signal(0.0, b, pol);
        double *w = whole_buffer().hold(n, gap);
        unsigned bad = std::fabs(gap) <= kMaxSignal ? 0u : 1u;
        // The runs of recorded samples: touching or overlapping stretches
        // make one, merged as they come while they come in order.
        bool sorted = true;
        whole_runs.clear();
        for (std::size_t j = 0; j < m; ++j) {
            if (st[j].count == 0) continue;
            bad |= put_signal(st[j], w + st[j].first, b, pol);
            const detail::Run r{st[j].first, st[j].first + st[j].count};
            if (whole_runs.empty() || r.begin > whole_runs.back().end) {
                whole_runs.push_back(r);
            } else if (r.begin >= whole_runs.back().begin) {
                whole_runs.back().end = std::max(whole_runs.back().end, r.end);
            } else {
                sorted = false;
                whole_runs.push_back(r);
            }
        }
        if (!sorted) {
            std::sort(whole_runs.begin(), whole_runs.end(),
                      [](const detail::Run &x, const detail::Run &y) { return x.begin < y.begin; });
            std::size_t kept = 0;
            for (std::size_t j = 0; j < whole_runs.size(); ++j) {
                if (kept > 0 && whole_runs[j].begin <= whole_runs[kept - 1].end)
                    whole_runs[kept - 1].end = std::max(whole_runs[kept - 1].end, whole_runs[j].end);
                else
                    whole_runs[kept++] = whole_runs[j];
            }
            whole_runs.resize(kept);
        }
        auto restore = [&]() {
            for (const detail::Run &r : whole_runs) std::fill(w + r.begin, w + r.end, gap);
        };
        if (bad == 0) {
            try {
                if (o.delay < n) {
                    const bool skip = gap < o.threshold;
                    detail::scan(o, w, n, out, skip ? whole_runs.data() : nullptr, skip ? whole_runs.size() : 0,
                                 detail::WholeWaveform{n});
                }
            } catch (...) {
                restore();
                throw;
            }
            restore();
            return true;
        }
        restore();  // a value that fails: found below, as for any waveform
    }
    layout(st, m);
    const double pol = o.polarity < 0 ? -1.0 : 1.0;
    const bool known = o.baseline == Baseline::none || o.baseline == Baseline::fixed;
    double b = 0.0;
    // Signals out of range (or NaN), as they are written.  A later stretch
    // may overwrite a failing value: the check below then finds none.
    unsigned bad = 0;
    if (known) {
        b = o.baseline == Baseline::fixed ? o.baseline_value : 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            if (st[j].count == 0) continue;
            const std::size_t r = run_of[j];
            bad |= put_signal(st[j], u.data() + run_pos[r] + (st[j].first - runs[r].begin), b, pol);
        }
    } else {
        // The values first: the baseline is taken over the first of them.
        for (std::size_t j = 0; j < m; ++j) {
            if (st[j].count == 0) continue;
            const std::size_t r = run_of[j];
            put_values(st[j], u.data() + run_pos[r] + (st[j].first - runs[r].begin));
        }
        bool ok;
        b = baseline(ok, fail);
        if (!ok) return false;
        for (const detail::Run &r : scan_runs) {
            for (std::int64_t i = r.begin; i < r.end; ++i) {
                const double v = signal(u[i], b, pol);
                u[i] = v;
                bad |= std::fabs(v) <= kMaxSignal ? 0u : 1u;
            }
        }
    }
    // The unrecorded samples kept.
    const double gap = signal(0.0, b, pol);
    if (!(std::fabs(gap) <= kMaxSignal)) bad = 1;
    {
        std::int64_t at = 0;
        for (const detail::Run &r : scan_runs) {
            std::fill(u.begin() + at, u.begin() + r.begin, gap);
            at = r.end;
        }
        std::fill(u.begin() + at, u.begin() + length, gap);
    }
    if (bad != 0) {
        // The values again, as they are, to find the first failing one (the
        // signal of 0.0 fails only where a sample is unrecorded).
        check.assign(static_cast<std::size_t>(length), 0.0);
        for (std::size_t j = 0; j < m; ++j) {
            if (st[j].count == 0) continue;
            const std::size_t r = run_of[j];
            put_values(st[j], check.data() + run_pos[r] + (st[j].first - runs[r].begin));
        }
        if (!first_failure(b, pol, fail)) return false;
    }
    if (o.delay >= n) return true;  // no sample has a CFD value
    const Shortened at{pieces.data(), pieces.size(), n, length};
    // Between the runs the signal is `gap`: below the threshold, no sample
    // there arms a pulse and the scan may jump over them.
    const bool skip = gap < o.threshold;
    detail::scan(o, u.data(), length, out, skip ? scan_runs.data() : nullptr,
                 skip ? scan_runs.size() : 0, at);
    return true;
}

StretchFinder::StretchFinder(const Options &options, std::int64_t nsamples) : impl_(nullptr) {
    check_options(options);
    if (nsamples < 0) throw std::invalid_argument("nsamples must not be negative, got " + std::to_string(nsamples));
    impl_ = new Impl(options, nsamples);
}

StretchFinder::~StretchFinder() { delete impl_; }

std::int64_t StretchFinder::run(const Stretch *stretches, std::size_t count, Found &out, BadSample &bad) {
    const std::size_t before = out.time.size();
    if (!impl_->run(stretches, count, out, bad)) return -1;
    return static_cast<std::int64_t>(out.time.size() - before);
}

std::int64_t StretchFinder::run(const RawStretch *stretches, std::size_t count, Found &out, BadSample &bad) {
    const std::size_t before = out.time.size();
    if (!impl_->run(stretches, count, out, bad)) return -1;
    return static_cast<std::int64_t>(out.time.size() - before);
}

const Options &StretchFinder::options() const { return impl_->o; }
std::int64_t StretchFinder::nsamples() const { return impl_->n; }

}  // namespace pulses
}  // namespace ionarc
