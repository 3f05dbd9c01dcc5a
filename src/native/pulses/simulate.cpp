// Simulated digitizer recordings; see simulate.hpp.
#include "pulses/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace ionarc {
namespace pulses {

namespace {

// Width parameter of the log-normal shape (as ionarc.pulses._LOGNORMAL_S).
constexpr double kLognormalS = 0.5;

// Advances `state` by a fixed odd step, then mixes a copy of it. Each step is invertible, so
// different states give different outputs, and repeated calls on one variable walk through a
// sequence.
inline std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie in 1 .. 63, since k = 0 would shift by 64 bits, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// xoshiro256** with Gaussian draws by the polar method.
struct Digitizer::Rng {
    // An all-zero state would stay zero forever. The constructor cannot produce one: its four
    // splitmix outputs come from four different states and so differ from one another.
    std::uint64_t s[4];
    bool has_spare = false;
    double spare = 0.0;

    explicit Rng(std::uint64_t key) {
        for (auto& v : s) v = splitmix(key);
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Uniform in (0, 1].
    double uniform() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
    // Each accepted point (u, v) inside the unit circle gives two independent draws; the second
    // waits in `spare` for the next call. q = 0 is rejected because log(q) / q has no finite value
    // there.
    double normal() {
        if (has_spare) {
            has_spare = false;
            return spare;
        }
        double u, v, q;
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            q = u * u + v * v;
        } while (q >= 1.0 || q == 0.0);
        const double f = std::sqrt(-2.0 * std::log(q) / q);
        spare = v * f;
        has_spare = true;
        return u * f;
    }
    // z >= a > 0 by Marsaglia's method: exact for the tail beyond a.
    double marsaglia(double a) {
        // Proposes an exponential step x of rate a beyond a and accepts it with probability exp(-x
        // * x / 2). Acceptance gets rarer as a shrinks, so the callers come here only from a = 1
        // upwards.
        for (;;) {
            const double x = -std::log(uniform()) / a;
            const double y = -std::log(uniform());
            if (2.0 * y > x * x) return a + x;
        }
    }
    // |z| >= a, with a random sign.
    double tail(double a) {
        double z;
        // Below 1, plain rejection is cheap: at least about 32% of normal draws have |z| >= a.
        // Further out it would almost never succeed, so Marsaglia's method takes over and the top
        // bit of one more draw picks the sign.
        if (a < 1.0) {
            do z = normal();
            while (std::fabs(z) < a);
            return z;
        }
        z = marsaglia(a);
        return (next() >> 63) ? -z : z;
    }
    // z >= a > 0.
    double upper_tail(double a) {
        if (a >= 1.0) return marsaglia(a);
        double z;
        do z = normal();
        while (z < a);
        return z;
    }
    // |z| < a.
    double within(double a) {
        double z;
        do z = normal();
        while (!(std::fabs(z) < a));
        return z;
    }
    // z < a (a > 0).
    double below(double a) {
        double z;
        do z = normal();
        while (!(z < a));
        return z;
    }
    // Failures before the first success of probability p.
    std::int64_t geometric(double p) {
        // Large enough to lie past the end of any waveform, yet small enough that adding it to a
        // sample position cannot overflow int64.
        constexpr std::int64_t never = std::int64_t(1) << 60;
        if (!(p > 0.0)) return never;
        if (p >= 1.0) return 0;
        // Inverts the geometric distribution: with p = 0.5 and a uniform draw of 0.3, log(0.3) /
        // log(0.5) = 1.74, so one failure. uniform() never returns 0, which keeps the logarithm
        // finite, and log1p keeps precision for tiny p.
        const double g = std::floor(std::log(uniform()) / std::log1p(-p));
        return g >= static_cast<double>(never) ? never : static_cast<std::int64_t>(g);
    }
};

// Throws on the first field out of range. Threshold and margin are not tested here because the
// Digitizer constructor clamps them.
void check_recording(const Recording& r) {
    auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
    if (r.nsamples < 0 || r.nsamples > std::numeric_limits<std::int32_t>::max())
        fail("nsamples must be 0 to 2**31 - 1, got " + std::to_string(r.nsamples));
    if (!(std::isfinite(r.width) && r.width > 0.0)) fail("width must be a positive finite number");
    if (!(std::isfinite(r.noise) && r.noise >= 0.0)) fail("noise must be a finite number >= 0");
    if (!(std::isfinite(r.gain) && r.gain > 0.0)) fail("gain must be a positive finite number");
    if (r.baseline < -32768 || r.baseline > 32767) fail("baseline must fit int16, got " + std::to_string(r.baseline));
    if (r.shape != Shape::gaussian && r.shape != Shape::lognormal) fail("unknown shape");
}

// Height at offset x from the peak of a pulse with height 1 at x = 0 and full width `width` at
// half maximum. The constructor and record() repeat these formulas, so a change here must be made
// there too.
double unit_pulse(Shape shape, double width, double x) {
    if (shape == Shape::gaussian) {
        const double sigma = width / (2.0 * std::sqrt(2.0 * std::log(2.0)));
        const double q = x / sigma;
        return std::exp(-0.5 * q * q);
    }
    const double half = kLognormalS * std::sqrt(2.0 * std::log(2.0));
    // The half-height points lie at t = exp(half) and exp(-half), so this tm puts them exactly
    // `width` apart: a width of 10 gives tm of about 8.02. The pulse starts tm before its peak.
    const double tm = width / (std::exp(half) - std::exp(-half));
    const double t = (x + tm) / tm;
    if (!(t > 0.0)) return 0.0;
    const double l = std::log(t) / kLognormalS;
    return std::exp(-0.5 * l * l);
}

// Folds seed, a and b in one after the other, so swapping a and b generally changes the key. With
// the seed and one of them fixed, different values of the other give different keys.
std::uint64_t stream_key(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
    std::uint64_t state = seed;
    std::uint64_t k = splitmix(state) ^ a;
    k = splitmix(k) ^ b;
    return splitmix(k);
}

Digitizer::Digitizer(const Recording& r) : r_(r) {
    // Comes before everything derived below, which divides by noise and gain or scales by width.
    // The clamps then change only the object's own copy.
    check_recording(r_);
    const std::int64_t n = r_.nsamples;
    // int16 samples differ from the baseline by at most 65535: a threshold
    // beyond passes nothing, one below 0 everything (no level overflows).
    r_.threshold = std::max<std::int64_t>(-1, std::min<std::int64_t>(65535, r_.threshold));
    r_.margin = std::max<std::int64_t>(0, std::min<std::int64_t>(n, r_.margin));
    store_all_ = !r_.suppress || r_.threshold < 0;
    // raw > baseline + threshold  <=>  round(noise / gain) > threshold, where
    // the clip at 32767 leaves room for it; the same below the baseline.
    up_ = !store_all_ && r_.baseline + r_.threshold < 32767;
    // A side is closed when clipping makes it unreachable: with baseline 32000 and threshold 1000,
    // no int16 value exceeds 33000, so up_ is false.
    down_ = !store_all_ && r_.baseline - r_.threshold > -32768;
    tail_ = std::numeric_limits<double>::infinity();
    p_ = 0.0;
    if ((up_ || down_) && r_.noise > 0.0) {
        // The limit in units of the noise's standard deviation. The extra 0.5 is there because a
        // value must round to more than the threshold: threshold 10, gain 0.5 and noise 2 give
        // 10.5 * 0.5 / 2 = 2.625, and p_ is about 0.0087 with both sides open.
        tail_ = (static_cast<double>(r_.threshold) + 0.5) * r_.gain / r_.noise;
        p_ = 0.5 * std::erfc(tail_ / std::sqrt(2.0)) * ((up_ ? 1.0 : 0.0) + (down_ ? 1.0 : 0.0));
    }
    // The shapes' constants, computed as unit_pulse computes them.
    sigma_ = r_.width / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    const double half = kLognormalS * std::sqrt(2.0 * std::log(2.0));
    tm_ = r_.width / (std::exp(half) - std::exp(-half));
    reach_ = std::ceil(6.0 * r_.width) + 2.0;
    cut_ = r_.noise > 0.0 ? kNoisyCount : kExactCount;
}

std::int16_t Digitizer::quantize(double value) const {
    double q = value / r_.gain;
    // Bounds q so that the rounding below stays in its valid range; a NaN becomes 0 and so yields
    // the baseline.
    if (!(q > -1e9 && q < 1e9)) q = std::isnan(q) ? 0.0 : (q < 0.0 ? -1e9 : 1e9);  // clipped below anyway
    // Round half to even, as numpy's round: adding and taking away 1.5 * 2**52
    // leaves no fraction bits (for |q| < 2**51, in the default rounding mode).
    // -ffast-math would break it, as it breaks the rest.
    constexpr double shift = 6755399441055744.0;
    double r = (q + shift) - shift;  // IEEE arithmetic: not an identity the compiler may fold
    // Added after rounding, so ties are settled on the signal alone: 2.5 with baseline 1 gives 2 +
    // 1 = 3, whereas rounding 3.5 would give 4.
    r += static_cast<double>(r_.baseline);
    // Must precede the cast, as converting an out-of-range double to int16 is undefined.
    r = std::min(32767.0, std::max(-32768.0, r));
    return static_cast<std::int16_t>(r);
}

// Gives the half-open sample range [b, e) over which a pulse is summed; b = e = 0 means it
// contributes nothing.
void Digitizer::support(double t0, double amplitude, std::int64_t& b, std::int64_t& e) const {
    b = e = 0;
    // Peak height in counts; the shape is at least cut_ / peak within L of
    // the peak, in units of the shape's own variable.
    const double peak = std::fabs(amplitude) / r_.gain;
    if (!(peak >= cut_)) return;
    // Solves exp(-L * L / 2) = cut_ / peak. A peak e^2 (about 7.4) times the cut gives L = 2: two
    // sigma either side for the Gaussian, and from t0 - 0.63 tm_ to t0 + 1.72 tm_ for the
    // log-normal.
    const double L = std::sqrt(2.0 * std::log(peak / cut_));
    double lo, hi;
    if (r_.shape == Shape::gaussian) {
        lo = t0 - L * sigma_;
        hi = t0 + L * sigma_;
    } else {
        lo = t0 + tm_ * (std::exp(-kLognormalS * L) - 1.0);
        hi = t0 + tm_ * (std::exp(kLognormalS * L) - 1.0);
    }
    // Within simulate's window, and the waveform.
    lo = std::max({std::ceil(lo), std::floor(t0) - reach_, 0.0});
    hi = std::min({std::floor(hi), std::ceil(t0) + 4.0 * reach_ - 1.0, static_cast<double>(r_.nsamples - 1)});
    // Empty when the pulse lies outside the waveform or its range falls between two samples.
    if (!(lo <= hi)) return;
    b = static_cast<std::int64_t>(lo);
    e = static_cast<std::int64_t>(hi) + 1;
}

// Noise conditioned on passing the threshold, drawn on the open side or sides. Needs at least one
// open side, which p_ > 0 guarantees in record().
double Digitizer::passing_noise(Rng& rng) const {
    if (up_ && down_) return rng.tail(tail_);
    return up_ ? rng.upper_tail(tail_) : -rng.upper_tail(tail_);
}

// The complement of passing_noise: noise conditioned on not passing. A closed side needs no limit,
// since nothing there can pass.
double Digitizer::quiet_noise(Rng& rng) const {
    if (up_ && down_) return rng.within(tail_);
    if (up_) return rng.below(tail_);
    if (down_) return -rng.below(tail_);
    return rng.normal();
}

// Appends one waveform: its values to `samples` and the matching {first, length} entries to
// `runs`, in the same order. The draws follow a fixed sequence (windows, gaps, then quiet
// samples), so reordering the steps changes the output for a given key. Working buffers are
// members overwritten by each call, so one object cannot serve two calls at once.
void Digitizer::record(const double* times, const double* amplitudes, std::size_t npulses, std::uint64_t key,
                       std::vector<std::int16_t>& samples, std::vector<RawRun>& runs) {
    const std::int64_t n = r_.nsamples;
    if (n == 0) return;
    Rng rng(key);
    const double sign = r_.polarity < 0 ? -1.0 : 1.0;
    const bool noisy = r_.noise > 0.0;  // without noise, no draw changes a sample

    // The pulses' supports, merged into ascending windows.
    spans_.resize(npulses);
    windows_.clear();
    for (std::size_t j = 0; j < npulses; ++j) {
        std::int64_t b, e;
        support(times[j], amplitudes[j], b, e);
        // Kept for every pulse, even when empty, so that spans_[j] still matches times[j] after
        // windows_ is sorted and merged.
        spans_[j] = RawRun{b, e - b};
        if (e > b) windows_.push_back(spans_[j]);
    }
    std::sort(windows_.begin(), windows_.end(), [](const RawRun& x, const RawRun& y) { return x.first < y.first; });
    std::size_t kept = 0;
    for (std::size_t j = 0; j < windows_.size(); ++j) {
        const RawRun& w = windows_[j];
        // Windows that merely touch are merged too: [10, 20) and [20, 25) become [10, 25).
        if (kept > 0 && w.first <= windows_[kept - 1].first + windows_[kept - 1].length) {
            RawRun& prev = windows_[kept - 1];
            prev.length = std::max(prev.first + prev.length, w.first + w.length) - prev.first;
        } else {
            windows_[kept++] = w;
        }
    }
    windows_.resize(kept);
    at_.resize(kept);
    std::size_t total = 0;
    for (std::size_t w = 0; w < kept; ++w) {
        // Where window w starts in the packed buffers acc_ and raw_: windows of 5 and 3 samples
        // start at 0 and 5, with a total of 8.
        at_[w] = total;
        total += static_cast<std::size_t>(windows_[w].length);
    }

    // The pulses summed over the windows, in the order given (as simulate adds them).
    acc_.assign(total, 0.0);
    // Floating-point sums depend on their order, so going window by window instead could change
    // the last bits.
    for (std::size_t j = 0; j < npulses; ++j) {
        const RawRun& sp = spans_[j];
        if (sp.length == 0) continue;
        // The last window starting at or before the span. It contains the whole span, because
        // every non-empty span was merged into some window.
        const auto w = static_cast<std::size_t>(
            std::upper_bound(windows_.begin(), windows_.end(), sp.first,
                             [](std::int64_t first, const RawRun& x) { return first < x.first; }) -
            windows_.begin() - 1);
        double* acc = acc_.data() + at_[w] - windows_[w].first;  // indexed by sample
        const double t0 = times[j], amp = sign * amplitudes[j];
        if (r_.shape == Shape::gaussian) {
            for (std::int64_t i = sp.first; i < sp.first + sp.length; ++i) {
                const double q = (static_cast<double>(i) - t0) / sigma_;
                acc[i] += amp * std::exp(-0.5 * q * q);
            }
        } else {
            for (std::int64_t i = sp.first; i < sp.first + sp.length; ++i) {
                const double t = (static_cast<double>(i) - t0 + tm_) / tm_;
                if (!(t > 0.0)) continue;
                const double l = std::log(t) / kLognormalS;
                acc[i] += amp * std::exp(-0.5 * l * l);
            }
        }
    }

    if (store_all_) {
        // Every sample drawn and stored, in sample order.
        const std::size_t at = samples.size();
        samples.resize(at + static_cast<std::size_t>(n));
        std::int16_t* out = samples.data() + at;
        std::size_t w = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            double a = 0.0;
            if (w < kept && i >= windows_[w].first) {
                a = acc_[at_[w] + static_cast<std::size_t>(i - windows_[w].first)];
                if (i + 1 == windows_[w].first + windows_[w].length) ++w;
            }
            out[i] = quantize(noisy ? a + r_.noise * rng.normal() : a);
        }
        runs.push_back(RawRun{0, n});
        return;
    }

    // The windows' samples, all drawn.
    const std::int64_t lo_raw = r_.baseline - r_.threshold, hi_raw = r_.baseline + r_.threshold;
    auto over = [&](std::int16_t raw) { return raw < lo_raw || raw > hi_raw; };
    raw_.resize(total);
    over_.clear();
    passed_.clear();
    passed_raw_.clear();
    for (std::size_t w = 0; w < kept; ++w) {
        for (std::int64_t i = 0; i < windows_[w].length; ++i) {
            const std::size_t k = at_[w] + static_cast<std::size_t>(i);
            const std::int16_t raw = quantize(noisy ? acc_[k] + r_.noise * rng.normal() : acc_[k]);
            raw_[k] = raw;
            if (over(raw)) over_.push_back(windows_[w].first + i);
        }
    }

    // Noise alone between the windows: the samples that pass the threshold.
    if (p_ > 0.0) {
        // Jumps from one passing sample to the next instead of drawing every gap sample. What is
        // left of a jump at the end of a gap carries into the next, not counting window samples: a
        // skip of 7 in the gap [0, 5) leaves 2, so a gap starting at 30 has its next passing
        // sample at 32.
        std::int64_t skip = rng.geometric(p_);  // samples of the gaps before the next that passes
        std::int64_t from = 0;
        auto gap = [&](std::int64_t g0, std::int64_t g1) {
            std::int64_t pos = g0 + skip;
            while (pos < g1) {
                const std::int16_t raw = quantize(r_.noise * passing_noise(rng));
                passed_.push_back(pos);
                passed_raw_.push_back(raw);
                // Tested again on the quantized value, since a draw right at the limit can round
                // back to the threshold.
                if (over(raw)) over_.push_back(pos);
                pos += 1 + rng.geometric(p_);
            }
            skip = pos - g1;
        };
        for (const RawRun& w : windows_) {
            gap(from, w.first);
            from = w.first + w.length;
        }
        gap(from, n);
        // The windows' hits were added before those of the gaps, and the merging below needs
        // ascending order.
        std::sort(over_.begin(), over_.end());
    }

    // The stored stretches: what passes, widened by the margin.
    const std::int64_t margin = r_.margin;
    std::size_t w = 0, q = 0;
    std::size_t k = 0;
    while (k < over_.size()) {
        const std::int64_t b = std::max<std::int64_t>(0, over_[k] - margin);
        // e is exclusive and never exceeds n.
        std::int64_t e = over_[k] < n - margin ? over_[k] + margin + 1 : n;
        ++k;
        // Touching stretches join: with margin 2, hits at 10 and 15 give [8, 13) and [13, 18),
        // stored as [8, 18), while a hit at 16 would start a new stretch at 14.
        while (k < over_.size() && std::max<std::int64_t>(0, over_[k] - margin) <= e) {
            e = std::max(e, over_[k] < n - margin ? over_[k] + margin + 1 : n);
            ++k;
        }
        // Each sample comes from its window, from the passing noise already drawn, or from a fresh
        // quiet draw, which must not pass because the jumps above already settled which gap
        // samples do. The cursors w and q only move forward, which works because the stretches
        // ascend without overlap.
        for (std::int64_t i = b; i < e; ++i) {
            while (w < kept && windows_[w].first + windows_[w].length <= i) ++w;
            while (q < passed_.size() && passed_[q] < i) ++q;
            if (w < kept && windows_[w].first <= i)
                samples.push_back(raw_[at_[w] + static_cast<std::size_t>(i - windows_[w].first)]);
            else if (q < passed_.size() && passed_[q] == i)
                samples.push_back(passed_raw_[q]);
            else
                samples.push_back(quantize(noisy ? r_.noise * quiet_noise(rng) : 0.0));
        }
        runs.push_back(RawRun{b, e - b});
    }
}

}  // namespace pulses
}  // namespace ionarc
