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
// A pulse's support: where its unit shape is at least 1e-6.
const double kReachZ = std::sqrt(2.0 * std::log(1e6));

// Advances the caller's state on each call, so repeated calls with one variable give a sequence;
// the Rng constructor and stream_key both rely on this.
inline std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// xoshiro256** with Gaussian draws by the polar method.
struct Digitizer::Rng {
    std::uint64_t s[4];
    bool has_spare = false;
    double spare = 0.0;

    // The key moves on between words, so the four words differ and the state cannot be all zero,
    // from which xoshiro would yield nothing but zeros.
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
    // Each accepted point gives two normals; the second waits in spare. How much of the stream is
    // used thus depends on the order of calls, and reordering draws changes the recording for a
    // given key.
    double normal() {
        if (has_spare) {
            has_spare = false;
            return spare;
        }
        double u, v, q;
        // Only points inside the unit circle are kept; q == 0 must go too, since log(q) / q has no
        // finite value there.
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
    // |z| >= a, with a random sign.
    double tail(double a) {
        double z;
        // Below 1, plain rejection is cheap, as about a third or more of normal draws pass, and it
        // avoids dividing by an a near zero.
        if (a < 1.0) {
            do z = normal();
            while (std::fabs(z) < a);
            return z;
        }
        // Marsaglia's method: exact for the tail beyond a > 0.
        for (;;) {
            // x is exponential with rate a and is accepted with probability exp(-x*x/2), which
            // turns it into the normal tail beyond a. uniform() excludes 0, so both logarithms
            // stay finite.
            const double x = -std::log(uniform()) / a;
            const double y = -std::log(uniform());
            if (2.0 * y > x * x) {
                z = a + x;
                break;
            }
        }
        return (next() >> 63) ? -z : z;
    }
    // |z| < a.
    double within(double a) {
        double z;
        // Needs a > 0, or the loop would not end. An infinite a, as set for zero noise, accepts
        // the first draw.
        do z = normal();
        while (!(std::fabs(z) < a));
        return z;
    }
    // Failures before the first success of probability p.
    std::int64_t geometric(double p) {
        // Far beyond the largest nsamples, yet small enough that adding a sample position cannot
        // overflow.
        constexpr std::int64_t never = std::int64_t(1) << 60;
        if (!(p > 0.0)) return never;
        if (p >= 1.0) return 0;
        // Inverts the distribution: p = 0.5 and a uniform draw of 0.2 give floor(2.32) = 2
        // failures. The cap is applied before the cast, which is undefined for a double outside
        // the int64 range.
        const double g = std::floor(std::log(uniform()) / std::log1p(-p));
        return g >= static_cast<double>(never) ? never : static_cast<std::int64_t>(g);
    }
};

void check_recording(const Recording& r) {
    auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
    if (r.nsamples < 0 || r.nsamples > std::numeric_limits<std::int32_t>::max())
        fail("nsamples must be 0 to 2**31 - 1, got " + std::to_string(r.nsamples));
    // isfinite is tested as well because a NaN or an infinity would spread into the shape
    // constants derived from the width.
    if (!(std::isfinite(r.width) && r.width > 0.0)) fail("width must be a positive finite number");
    if (!(std::isfinite(r.noise) && r.noise >= 0.0)) fail("noise must be a finite number >= 0");
    if (!(std::isfinite(r.gain) && r.gain > 0.0)) fail("gain must be a positive finite number");
    if (r.baseline < -32768 || r.baseline > 32767) fail("baseline must fit int16, got " + std::to_string(r.baseline));
    if (r.shape != Shape::gaussian && r.shape != Shape::lognormal) fail("unknown shape");
}

double unit_pulse(Shape shape, double width, double x) {
    if (shape == Shape::gaussian) {
        // Full width at half maximum is about 2.355 sigma, so a width of 2.5 gives sigma of about
        // 1.06.
        const double sigma = width / (2.0 * std::sqrt(2.0 * std::log(2.0)));
        const double q = x / sigma;
        return std::exp(-0.5 * q * q);
    }
    const double half = kLognormalS * std::sqrt(2.0 * std::log(2.0));
    // Half height lies at exp(-half) and exp(half) times tm, so their distance is the width: 2.5
    // gives tm of about 2.005.
    const double tm = width / (std::exp(half) - std::exp(-half));
    // Time since the pulse's start in units of tm, 1 at the peak. At or before the start the
    // logarithm is undefined and the pulse is 0.
    const double t = (x + tm) / tm;
    if (!(t > 0.0)) return 0.0;
    const double l = std::log(t) / kLognormalS;
    return std::exp(-0.5 * l * l);
}

std::uint64_t stream_key(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
    std::uint64_t state = seed;
    // Mixing between the two numbers makes their order count: (a, b) and (b, a) are folded in
    // differently. Changing these steps changes every recording made from a given seed.
    std::uint64_t k = splitmix(state) ^ a;
    k = splitmix(k) ^ b;
    return splitmix(k);
}

// Checks the values before anything is derived from them or sized by them. record() reuses the
// buffers set up here, so one Digitizer must not record on two threads at once.
Digitizer::Digitizer(const Recording& r) : r_(r) {
    check_recording(r_);
    const std::int64_t n = r_.nsamples;
    // Sparse noise needs a threshold that the int16 clip cannot reach.
    sparse_ = r_.suppress && r_.threshold >= 0 && r_.baseline - r_.threshold - 1 > -32768 &&
              r_.baseline + r_.threshold + 1 < 32767;
    tail_ = std::numeric_limits<double>::infinity();
    p_ = 0.0;
    if (sparse_ && r_.noise > 0.0) {
        // The half count comes from rounding: a sample exceeds the threshold once |noise / gain|
        // passes threshold + 0.5. Threshold 4, gain 1 and noise 1.5 give tail_ = 3 and p_ of about
        // 0.0027.
        tail_ = (static_cast<double>(r_.threshold) + 0.5) * r_.gain / r_.noise;
        p_ = std::erfc(tail_ / std::sqrt(2.0));
    }
    // The shapes' constants, computed as unit_pulse computes them.
    sigma_ = r_.width / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    const double half = kLognormalS * std::sqrt(2.0 * std::log(2.0));
    tm_ = r_.width / (std::exp(half) - std::exp(-half));
    if (r_.shape == Shape::gaussian) {
        reach_lo_ = -kReachZ * sigma_;
        reach_hi_ = kReachZ * sigma_;
    } else {
        // The shape reaches 1e-6 at exp(-s*z) and exp(s*z) times tm from its start; subtracting 1
        // measures from the peak. The support is lopsided, about -0.93 tm to +12.8 tm.
        reach_lo_ = tm_ * (std::exp(-kLognormalS * kReachZ) - 1.0);
        reach_hi_ = tm_ * (std::exp(kLognormalS * kReachZ) - 1.0);
    }
    // acc_ must be all zero whenever record() begins; record() restores that itself as it reads
    // the sums.
    acc_.assign(static_cast<std::size_t>(n), 0.0);
    raw_.assign(static_cast<std::size_t>(n), 0);
}

std::int16_t Digitizer::quantize(double value) const {
    double q = value / r_.gain;
    // Bounds q to the range where the rounding below works; a NaN becomes a zero signal.
    if (!(q > -1e9 && q < 1e9)) q = std::isnan(q) ? 0.0 : (q < 0.0 ? -1e9 : 1e9);  // clipped below anyway
    // Round half to even, as numpy's round: adding and taking away 1.5 * 2**52
    // leaves no fraction bits (for |q| < 2**51, in the default rounding mode).
    // -ffast-math would break it, as it breaks the rest.
    constexpr double shift = 6755399441055744.0;
    double r = (q + shift) - shift;  // IEEE arithmetic: not an identity the compiler may fold
    // Added after rounding, so that ties do not depend on the baseline: value -5 with gain 2
    // rounds -2.5 to -2, and a baseline of 100 stores 98. Clipping precedes the cast, which is
    // undefined out of range.
    r += static_cast<double>(r_.baseline);
    r = std::min(32767.0, std::max(-32768.0, r));
    return static_cast<std::int16_t>(r);
}

void Digitizer::record(const double* times, const double* amplitudes, std::size_t npulses, std::uint64_t key,
                       std::vector<std::int16_t>& samples, std::vector<RawRun>& runs) {
    const std::int64_t n = r_.nsamples;
    if (n == 0) return;
    Rng rng(key);
    const double sign = r_.polarity < 0 ? -1.0 : 1.0;
    const double last = static_cast<double>(n - 1);

    // The pulses, each over its support; the windows where samples are all drawn.
    windows_.clear();
    for (std::size_t j = 0; j < npulses; ++j) {
        const double t0 = times[j];
        const double lo = std::ceil(t0 + reach_lo_), hi = std::floor(t0 + reach_hi_);
        // Written as a negation so that a NaN bound is dropped too. What remains can be cast to
        // integers, as both ends are limited to the waveform.
        if (!(hi >= 0.0 && lo <= last)) continue;
        const std::int64_t b = lo < 0.0 ? 0 : static_cast<std::int64_t>(lo);
        // One past the last sample. A pulse narrow enough to fall between two samples gives e ==
        // b, an empty window.
        const std::int64_t e = (hi > last ? n - 1 : static_cast<std::int64_t>(hi)) + 1;
        const double amp = sign * amplitudes[j];
        double* acc = acc_.data();
        if (r_.shape == Shape::gaussian) {
            for (std::int64_t i = b; i < e; ++i) {
                // The formula of unit_pulse with sigma_ worked out beforehand; the two must stay
                // in step. Overlapping pulses add up in acc.
                const double q = (static_cast<double>(i) - t0) / sigma_;
                acc[i] += amp * std::exp(-0.5 * q * q);
            }
        } else {
            for (std::int64_t i = b; i < e; ++i) {
                const double t = (static_cast<double>(i) - t0 + tm_) / tm_;
                if (!(t > 0.0)) continue;
                const double l = std::log(t) / kLognormalS;
                acc[i] += amp * std::exp(-0.5 * l * l);
            }
        }
        windows_.push_back(RawRun{b, e - b});
    }
    if (!sparse_) {
        windows_.assign(1, RawRun{0, n});
    } else {
        std::sort(windows_.begin(), windows_.end(),
                  [](const RawRun& x, const RawRun& y) { return x.first < y.first; });
        // Merges overlapping or touching windows in place: {5, 10} and {12, 8} become {5, 15}.
        // Without this a shared sample would be drawn twice, the second time after its pulse sum
        // was cleared.
        std::size_t kept = 0;
        for (std::size_t j = 0; j < windows_.size(); ++j) {
            const RawRun& w = windows_[j];
            if (kept > 0 && w.first <= windows_[kept - 1].first + windows_[kept - 1].length) {
                RawRun& prev = windows_[kept - 1];
                prev.length = std::max(prev.first + prev.length, w.first + w.length) - prev.first;
            } else {
                windows_[kept++] = w;
            }
        }
        windows_.resize(kept);
    }

    const std::int64_t lo_raw = r_.baseline - r_.threshold, hi_raw = r_.baseline + r_.threshold;
    auto over = [&](std::int16_t raw) { return raw < lo_raw || raw > hi_raw; };
    over_.clear();
    passed_.clear();
    for (const RawRun& w : windows_) {
        for (std::int64_t i = w.first; i < w.first + w.length; ++i) {
            double& a = acc_[static_cast<std::size_t>(i)];
            const std::int16_t raw = quantize(a + r_.noise * rng.normal());
            // Cleared for the next waveform; the windows cover every place where a pulse was
            // added.
            a = 0.0;
            raw_[static_cast<std::size_t>(i)] = raw;
            if (r_.suppress && over(raw)) over_.push_back(i);
        }
    }
    if (!r_.suppress) {
        // Without suppression the one window spans the waveform, so raw_ is entirely fresh here.
        samples.insert(samples.end(), raw_.begin(), raw_.end());
        runs.push_back(RawRun{0, n});
        return;
    }

    // Noise alone between the windows: the samples that pass the threshold.
    if (sparse_ && p_ > 0.0) {
        // The count runs on across windows as if the gaps were joined: with skip 7, a gap 0 to 5
        // leaves 2, and a next gap from 20 has its first passing sample at 22.
        std::int64_t skip = rng.geometric(p_);  // samples of the gaps before the next that passes
        std::int64_t from = 0;
        auto gap = [&](std::int64_t g0, std::int64_t g1) {
            std::int64_t pos = g0 + skip;
            while (pos < g1) {
                const std::int16_t raw = quantize(r_.noise * rng.tail(tail_));
                raw_[static_cast<std::size_t>(pos)] = raw;
                passed_.push_back(pos);
                // Tested again because a tie can round back: with threshold 4, a value of exactly
                // 4.5 counts rounds to 4. Such a sample stays in passed_, so its drawn value is
                // still used.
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
        // Gap samples were appended after the window samples, and the merging below needs
        // ascending order. passed_ is already ascending.
        std::sort(over_.begin(), over_.end());
    }

    // The stored stretches: what passes, widened by the margin.
    const std::int64_t margin = std::max<std::int64_t>(0, r_.margin);
    // Cursors into windows_ and passed_ that only move forward, which works because i rises from
    // one stretch to the next.
    std::size_t w = 0, q = 0;
    std::size_t k = 0;
    while (k < over_.size()) {
        const std::int64_t b = std::max<std::int64_t>(0, over_[k] - margin);
        // Compares with n - margin first, so that a huge margin cannot overflow the sum.
        std::int64_t e = over_[k] < n - margin ? over_[k] + margin + 1 : n;
        ++k;
        // Touching stretches are joined as well: with margin 2, samples 10 and 15 give 8 to 12 and
        // 13 to 17, stored as one run of 10.
        while (k < over_.size() && std::max<std::int64_t>(0, over_[k] - margin) <= e) {
            e = std::max(e, over_[k] < n - margin ? over_[k] + margin + 1 : n);
            ++k;
        }
        for (std::int64_t i = b; i < e; ++i) {
            while (w < windows_.size() && windows_[w].first + windows_[w].length <= i) ++w;
            while (q < passed_.size() && passed_[q] < i) ++q;
            // raw_ may hold values from an earlier waveform, so it is read only where this one
            // drew. Other samples are already known not to pass, hence the draw from within the
            // threshold.
            const bool drawn = (w < windows_.size() && windows_[w].first <= i) || (q < passed_.size() && passed_[q] == i);
            samples.push_back(drawn ? raw_[static_cast<std::size_t>(i)] : quantize(r_.noise * rng.within(tail_)));
        }
        // The samples carry no separators; the run lengths, in order, tell how to split them.
        runs.push_back(RawRun{b, e - b});
    }
}

}  // namespace pulses
}  // namespace ionarc
