// Constant-fraction pulse finding; see pulses.hpp for the rules.
#include "pulses/pulses.hpp"
#include "pulses/scan.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

namespace ionarc {
namespace pulses {

namespace {

using detail::nonfinite;

std::string describe(std::int64_t waveform, std::int64_t sample, double value) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "waveform %lld has a non-finite value (%g) at sample %lld",
                  static_cast<long long>(waveform), value, static_cast<long long>(sample));
    return buf;
}

std::string describe_signal(std::int64_t waveform, std::int64_t sample, long double signal) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "waveform %lld has a signal out of range at sample %lld: polarity * (sample - baseline) = %Lg, "
                  "beyond +-%g",
                  static_cast<long long>(waveform), static_cast<long long>(sample), signal, kMaxSignal);
    return buf;
}

// Pulses of one chunk of rows, in row order.
struct Partial : Found {
    std::vector<std::int64_t> counts;
    bool failed = false;        // a non-finite sample, or with `out_of_range` a signal beyond kMaxSignal
    bool out_of_range = false;
    std::int64_t bad_waveform = 0, bad_sample = 0;
    double bad_value = 0.0;
    long double bad_signal = 0.0L;
    std::exception_ptr error;
};

// The signal of one sample: baseline subtracted, pulses made positive.
inline double signal(double x, double b, double pol) { return pol * (x - b); }

class Finder {
public:
    Finder(const Options &o, std::int64_t nsamples) : o_(o), u_(static_cast<std::size_t>(nsamples)) {
        if (o.baseline == Baseline::mean || o.baseline == Baseline::median)
            scratch_.resize(static_cast<std::size_t>(std::min(o.baseline_samples, nsamples)));
    }

    // Returns false (and fills *bad) on a non-finite sample.
    template <class T>
    bool run(const T *x, std::int64_t n, Partial &out) {
        // A baseline taken from the first samples needs them finite first
        // (a NaN would break the median's ordering); every other sample is
        // checked in order while the signal is formed.
        const bool from_head = o_.baseline == Baseline::mean || o_.baseline == Baseline::median;
        if (from_head && !all_finite(x, std::min(o_.baseline_samples, n), out)) return false;
        const double b = baseline(x, n);
        const double pol = o_.polarity < 0 ? -1.0 : 1.0;
        double *u = u_.data();
        // A non-finite sample gives a non-finite signal; those and signals
        // out of range are counted in a double (a form the compiler vectorises).
        double over = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = signal(static_cast<double>(x[i]), b, pol);
            u[i] = v;
            over += std::fabs(v) <= kMaxSignal ? 0.0 : 1.0;
        }
        const bool bad = over != 0.0;
        if (bad) {
            // The first sample whose signal fails (a non-finite sample gives
            // a non-finite signal), each sample read once more to tell which
            // rule it breaks: the signal already formed decides, so that
            // another thread writing the samples meanwhile changes no more
            // than the message.
            for (std::int64_t i = 0; i < n; ++i) {
                if (std::fabs(u[i]) <= kMaxSignal) continue;
                const double v = static_cast<double>(x[i]);
                out.failed = true;
                out.bad_sample = i;
                out.bad_value = v;
                out.out_of_range = !nonfinite(v);
                if (out.out_of_range)
                    out.bad_signal = static_cast<long double>(pol) *
                                     (static_cast<long double>(v) - static_cast<long double>(b));
                return false;
            }
        }
        std::size_t before = out.time.size();
        detail::scan(o_, u, n, out, nullptr, 0, detail::WholeWaveform{n});
        out.counts.push_back(static_cast<std::int64_t>(out.time.size() - before));
        return true;
    }

private:
    template <class T>
    static bool all_finite(const T *x, std::int64_t n, Partial &out) {
        for (std::int64_t i = 0; i < n; ++i) {
            if (!std::isfinite(static_cast<double>(x[i]))) {
                out.failed = true;
                out.bad_sample = i;
                out.bad_value = static_cast<double>(x[i]);
                return false;
            }
        }
        return true;
    }

    template <class T>
    double baseline(const T *x, std::int64_t n) {
        switch (o_.baseline) {
        case Baseline::none:
            return 0.0;
        case Baseline::fixed:
            return o_.baseline_value;
        case Baseline::mean: {
            const std::int64_t k = std::min(o_.baseline_samples, n);
            if (k == 0) return 0.0;
            double sum = 0.0;
            for (std::int64_t i = 0; i < k; ++i) sum += static_cast<double>(x[i]);
            if (std::isfinite(sum)) return sum / static_cast<double>(k);
            // Samples near the largest double: their sum overflows, their mean does not.
            sum = 0.0;
            for (std::int64_t i = 0; i < k; ++i) sum += static_cast<double>(x[i]) / static_cast<double>(k);
            return sum;
        }
        case Baseline::median: {
            const std::int64_t k = std::min(o_.baseline_samples, n);
            if (k == 0) return 0.0;
            for (std::int64_t i = 0; i < k; ++i) scratch_[i] = static_cast<double>(x[i]);
            auto mid = scratch_.begin() + k / 2;
            std::nth_element(scratch_.begin(), mid, scratch_.begin() + k);
            double m = *mid;
            if (k % 2 == 0) {
                const double low = *std::max_element(scratch_.begin(), mid);
                const double sum = low + m;
                m = std::isfinite(sum) ? 0.5 * sum : 0.5 * low + 0.5 * m;  // no overflow near the largest double
            }
            return m;
        }
        }
        return 0.0;
    }

    const Options &o_;
    std::vector<double> u_;
    std::vector<double> scratch_;
};

template <class T>
void run_rows(const T *data, const Shape &shape, const Options &o, std::int64_t first, std::int64_t last,
              Partial &out) {
    // Filled locally and moved out at the end: the Partials of the threads sit
    // side by side, and growing them in place would share cache lines.
    Partial mine;
    try {
        Finder finder(o, shape.nsamples);
        mine.counts.reserve(static_cast<std::size_t>(last - first));
        for (std::int64_t r = first; r < last; ++r) {
            if (!finder.run(data + r * shape.row_stride, shape.nsamples, mine)) {
                mine.bad_waveform = r;
                break;
            }
        }
        // Held until every chunk is done and then joined into the result:
        // without the room that growing them left (up to as much again).
        mine.time.shrink_to_fit();
        mine.amplitude.shrink_to_fit();
        mine.width.shrink_to_fit();
    } catch (...) {
        mine.error = std::current_exception();
    }
    out = std::move(mine);
}

template <class T>
Result find_all(const T *data, const Shape &shape, const Options &o, unsigned threads) {
    check_options(o);
    check_shape(shape);
    const std::int64_t n = shape.n;
    // Below this many samples per thread, starting a thread costs more than it saves.
    constexpr std::int64_t min_samples = 1 << 15;
    const std::int64_t per_row = std::max<std::int64_t>(shape.nsamples, 1);
    const std::int64_t total =
        n > std::numeric_limits<std::int64_t>::max() / per_row ? std::numeric_limits<std::int64_t>::max() : n * per_row;
    // No more threads than cores, rows, or parts of min_samples.
    const std::int64_t nthreads =
        std::min<std::int64_t>(thread_count(threads, total, min_samples), std::max<std::int64_t>(n, 1));

    // With threads, the rows go out in chunks that the threads take in turn
    // as they come free, so that a thread slowed down (by rows with many
    // pulses, or by a busy machine) holds up no other; the chunks' pulses
    // are joined in row order. A chunk after one that failed is not run.
    const std::int64_t nchunks =
        nthreads == 1 ? 1 : std::min<std::int64_t>({n, nthreads * 16, std::max(nthreads, total / min_samples)});
    std::vector<Partial> parts(static_cast<std::size_t>(nchunks));
    std::vector<std::int64_t> bounds(static_cast<std::size_t>(nchunks) + 1);
    for (std::int64_t c = 0; c <= nchunks; ++c) bounds[c] = n / nchunks * c + std::min(c, n % nchunks);
    std::atomic<std::int64_t> next{0}, failed_at{nchunks};
    auto work = [&]() {
        for (std::int64_t c = next++; c < nchunks && c < failed_at.load(); c = next++) {
            Partial &part = parts[static_cast<std::size_t>(c)];
            run_rows(data, shape, o, bounds[c], bounds[c + 1], part);
            if (part.error || part.failed) {
                std::int64_t seen = failed_at.load();
                while (c < seen && !failed_at.compare_exchange_weak(seen, c)) {
                }
            }
        }
    };
    // A thread that cannot be started only leaves more chunks to the others
    // (its turn in the calling thread finds none left).
    parallel(static_cast<std::size_t>(nthreads), [&](std::size_t) { work(); });

    // The first failure in row order wins, so errors do not depend on threads.
    for (auto &part : parts) {
        if (part.error) std::rethrow_exception(part.error);
        if (part.failed && part.out_of_range) throw SignalOutOfRange(part.bad_waveform, part.bad_sample, part.bad_signal);
        if (part.failed) throw NonFiniteSample(part.bad_waveform, part.bad_sample, part.bad_value);
    }

    Result res;
    std::size_t npulses = 0;
    for (auto &part : parts) npulses += part.time.size();
    res.offsets.reserve(static_cast<std::size_t>(n) + 1);
    res.offsets.push_back(0);
    res.time.reserve(npulses);
    res.amplitude.reserve(npulses);
    res.width.reserve(npulses);
    for (auto &part : parts) {
        for (auto count : part.counts) res.offsets.push_back(res.offsets.back() + count);
        res.time.insert(res.time.end(), part.time.begin(), part.time.end());
        res.amplitude.insert(res.amplitude.end(), part.amplitude.begin(), part.amplitude.end());
        res.width.insert(res.width.end(), part.width.begin(), part.width.end());
        part = Partial();
    }
    return res;
}

}  // namespace

NonFiniteSample::NonFiniteSample(std::int64_t waveform_, std::int64_t sample_, double value)
    : std::invalid_argument(describe(waveform_, sample_, value)), waveform(waveform_), sample(sample_) {}

SignalOutOfRange::SignalOutOfRange(std::int64_t waveform_, std::int64_t sample_, long double signal)
    : std::invalid_argument(describe_signal(waveform_, sample_, signal)), waveform(waveform_), sample(sample_) {}

void check_options(const Options &o) {
    auto fail = [](const std::string &what) { throw std::invalid_argument(what); };
    if (!(std::isfinite(o.threshold) && o.threshold > 0.0))
        fail("threshold must be a positive finite number, got " + std::to_string(o.threshold));
    if (!(o.fraction > 0.0 && o.fraction <= 1.0))
        fail("fraction must be in (0, 1], got " + std::to_string(o.fraction));
    if (o.delay < 1) fail("delay must be at least 1 sample, got " + std::to_string(o.delay));
    if (o.polarity != -1 && o.polarity != 1) fail("polarity must be -1 or +1, got " + std::to_string(o.polarity));
    if (o.baseline == Baseline::fixed && !std::isfinite(o.baseline_value))
        fail("a fixed baseline must be finite, got " + std::to_string(o.baseline_value));
    if (o.baseline_samples < 1)
        fail("baseline_samples must be at least 1, got " + std::to_string(o.baseline_samples));
    if (!(std::isfinite(o.dead_time) && o.dead_time >= 0.0))
        fail("dead_time must be a finite number >= 0, got " + std::to_string(o.dead_time));
    if (!(std::isfinite(o.sample_interval) && o.sample_interval > 0.0))
        fail("sample_interval must be a positive finite number, got " + std::to_string(o.sample_interval));
    if (o.interpolation != Interpolation::linear && o.interpolation != Interpolation::cubic)
        fail("unknown interpolation");
    if (o.baseline != Baseline::none && o.baseline != Baseline::fixed && o.baseline != Baseline::mean &&
        o.baseline != Baseline::median)
        fail("unknown baseline mode");
}

void check_shape(const Shape &s, std::int64_t size) {
    if (s.n < 0 || s.nsamples < 0)
        throw std::invalid_argument("a block needs n >= 0 waveforms of nsamples >= 0 values, got " +
                                    std::to_string(s.n) + " x " + std::to_string(s.nsamples));
    // Rows may overlap (a stride of 0 repeats one row): they are only read.
    if (s.n > 1 && s.row_stride < 0)
        throw std::invalid_argument("the row stride must not be negative, got " + std::to_string(s.row_stride));
    if (size >= 0 && s.n > 0 && s.nsamples > 0) {
        // The last row must end within the data: (n - 1) * stride + nsamples <= size.
        const std::int64_t avail = size - s.nsamples;
        if (avail < 0 || (s.n > 1 && s.row_stride > 0 && (s.n - 1) > avail / s.row_stride))
            throw std::invalid_argument("block of " + std::to_string(s.n) + " x " + std::to_string(s.nsamples) +
                                        " values does not fit " + std::to_string(size) + " values");
    }
}

Result find_pulses(const double *data, const Shape &shape, const Options &options, unsigned threads) {
    return find_all(data, shape, options, threads);
}

Result find_pulses(const float *data, const Shape &shape, const Options &options, unsigned threads) {
    return find_all(data, shape, options, threads);
}

Baseline parse_baseline(const std::string &mode) {
    if (mode == "none") return Baseline::none;
    if (mode == "fixed") return Baseline::fixed;
    if (mode == "mean") return Baseline::mean;
    if (mode == "median") return Baseline::median;
    throw std::invalid_argument("baseline mode must be 'none', 'fixed', 'mean' or 'median', got '" + mode + "'");
}

Interpolation parse_interpolation(const std::string &mode) {
    if (mode == "linear") return Interpolation::linear;
    if (mode == "cubic") return Interpolation::cubic;
    throw std::invalid_argument("interpolation must be 'linear' or 'cubic', got '" + mode + "'");
}

std::string BadSample::what() const {
    char buf[200];
    if (out_of_range)
        std::snprintf(buf, sizeof buf,
                      "a signal out of range at sample %lld: polarity * (sample - baseline) = %Lg, beyond +-%g",
                      static_cast<long long>(sample), signal, kMaxSignal);
    else
        std::snprintf(buf, sizeof buf, "a non-finite value (%g) at sample %lld", value, static_cast<long long>(sample));
    return buf;
}

}  // namespace pulses
}  // namespace ionarc
