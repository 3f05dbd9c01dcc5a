// The constant-fraction scan of one waveform's signal (the rules are in
// pulses.hpp), shared by the finder on whole waveforms and the one on
// stored stretches.  Plain C++, no Python.
//
// The scan runs over `n` signal values u[0 .. n).  For a whole waveform
// those are its samples.  For a waveform known by its stored stretches they
// are the stretches with the unrecorded samples between them, except that a
// long stretch of unrecorded samples keeps only its first and last
// `kept_gap(delay)` samples: every signal and CFD value there is the same
// constant, so every rule of the scan behaves on the shortened stretch as on
// the whole one.  `Positions` gives back the sample numbers of the waveform:
//   std::int64_t sample(i)        the waveform's sample at scan position i
//   std::int64_t position(s)      the first scan position whose sample is >= s
//   std::int64_t samples()        the waveform's length
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pulses/pulses.hpp"

namespace ionarc {
namespace pulses {
namespace detail {

// Scan positions [begin, end) that hold recorded values; elsewhere the
// signal is that of a 0.0 sample.
struct Run {
    std::int64_t begin, end;
};

// The unrecorded samples kept at each end of a long gap: enough that every
// value the scan forms next to a recorded sample (up to delay + 1 samples
// back, the CFD's and the cubic's reach) sees the gap as it is.
inline std::int64_t kept_gap(std::int64_t delay) { return delay + 2; }

// 1 for NaN and infinities, from the exponent bits (a form compilers vectorise).
inline unsigned nonfinite(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    constexpr std::uint64_t exponent = 0x7ff0000000000000ULL;
    return (bits & exponent) == exponent;
}

inline unsigned nonfinite(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    constexpr std::uint32_t exponent = 0x7f800000U;
    return (bits & exponent) == exponent;
}

// The positions of a whole waveform: the samples themselves.
struct WholeWaveform {
    std::int64_t n;
    std::int64_t sample(std::int64_t i) const { return i; }
    std::int64_t position(std::int64_t s) const { return s; }
    std::int64_t samples() const { return n; }
};

// Root of the cubic through (-1, y0), (0, y1), (1, y2), (2, y3) in [0, 1],
// where y1 > 0 >= y2; bisection keeps it deterministic and inside the bracket.
inline double cubic_root(double y0, double y1, double y2, double y3) {
    auto at = [&](double s) {
        // Lagrange form on the nodes -1, 0, 1, 2.
        const double a = s + 1.0, b = s, c = s - 1.0, d = s - 2.0;
        return -y0 * b * c * d / 6.0 + y1 * a * c * d / 2.0 - y2 * a * b * d / 2.0 + y3 * a * b * c / 6.0;
    };
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 48; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (at(mid) > 0.0)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

// Appends the pulses of the signal u[0 .. n) to `out`.  `runs`, when given,
// holds every position whose signal may reach the threshold, in ascending
// runs; without it every position may.
template <class Positions>
void scan(const Options &o, const double *u, std::int64_t n, Found &out, const Run *runs, std::size_t nruns,
          const Positions &at) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t d = o.delay;
    const double f = o.fraction, thr = o.threshold, dt = o.sample_interval;
    const bool cubic = o.interpolation == Interpolation::cubic;
    const double samples = static_cast<double>(at.samples());
    auto c = [&](std::int64_t i) { return f * u[i] - u[i - d]; };

    std::int64_t prev_peak = -1;
    // The pulse found last, whose trailing half-maximum point waits for
    // the next pulse's arming sample (or the end of the waveform).
    bool pending = false;
    std::int64_t pend_peak = 0;
    double pend_half = 0.0, pend_lead = 0.0;

    auto finish = [&](std::int64_t limit) {
        double trail = nan;
        for (std::int64_t j = pend_peak + 1; j < limit; ++j) {
            if (u[j] < pend_half) {
                trail = static_cast<double>(at.sample(j) - 1) + (u[j - 1] - pend_half) / (u[j - 1] - u[j]);
                break;
            }
        }
        out.width.push_back((trail - pend_lead) * dt);
        pending = false;
    };

    std::int64_t s = d;
    std::size_t r = 0;  // the first run that does not end before the scan position
    while (s < n) {
        std::int64_t a = -1;
        for (std::int64_t i = s; i < n; ++i) {
            std::int64_t stop = n;
            if (runs != nullptr) {
                while (r < nruns && runs[r].end <= i) ++r;
                if (r == nruns) break;
                if (i < runs[r].begin) i = runs[r].begin;
                stop = runs[r].end;
            }
            // A sample below the threshold arms nothing: skip to the
            // next one at or above it, whole blocks below the threshold
            // several samples at a time, then sample by sample.
            if (u[i] < thr) {
                constexpr std::int64_t block = 16;
                while (i + block <= stop) {
                    // Four running maxima: a form the compiler vectorises.
                    double m[4] = {u[i], u[i + 1], u[i + 2], u[i + 3]};
                    for (std::int64_t j = 4; j < block; j += 4)
                        for (int l = 0; l < 4; ++l) m[l] = m[l] > u[i + j + l] ? m[l] : u[i + j + l];
                    if (std::max(std::max(m[0], m[1]), std::max(m[2], m[3])) >= thr) break;
                    i += block;
                }
                while (i < stop && u[i] < thr) ++i;
                if (i >= stop) {
                    i = stop - 1;  // the loop's step goes on at the end of the run
                    continue;
                }
            }
            if (c(i) > 0.0 && (u[i - 1] < thr || (i - 1 >= d && c(i - 1) <= 0.0))) {
                a = i;
                break;
            }
        }
        if (a < 0) break;

        // The crossing: c[a] > 0, and k + 1 is the first sample after a
        // where c <= 0. Without one the pulse is cut before its crossing.
        std::int64_t k = a;
        while (k + 1 < n && c(k + 1) > 0.0) ++k;
        if (k + 1 >= n) break;

        // The peak: the highest sample from a to delay samples past the
        // crossing, but not into the next leading edge (c > 0 again).
        std::int64_t p = a;
        double top = u[a];
        const std::int64_t last = std::min(k + 1 + d, n - 1);
        const std::int64_t edge = std::min(k + 1, last);
        for (std::int64_t j = a + 1; j <= edge; ++j) {
            if (u[j] > top) {
                top = u[j];
                p = j;
            }
        }
        for (std::int64_t j = edge + 1; j <= last; ++j) {
            if (c(j) > 0.0) break;
            if (u[j] > top) {
                top = u[j];
                p = j;
            }
        }

        double frac;
        if (cubic && k - 1 >= d && k + 2 < n)
            frac = cubic_root(c(k - 1), c(k), c(k + 1), c(k + 2));
        else
            frac = c(k) / (c(k) - c(k + 1));
        const double t = static_cast<double>(at.sample(k)) + frac - static_cast<double>(d);

        double amp = u[p];
        // With both neighbours positive the vertex stays below 1.25 u[p],
        // so half the amplitude lies below the peak sample.
        if (p > 0 && p + 1 < n && u[p] >= u[p - 1] && u[p] >= u[p + 1] && u[p - 1] > 0.0 && u[p + 1] > 0.0) {
            const double curv = u[p - 1] - 2.0 * u[p] + u[p + 1];
            if (curv < 0.0) {
                const double delta = 0.5 * (u[p - 1] - u[p + 1]) / curv;
                amp = u[p] - 0.25 * (u[p - 1] - u[p + 1]) * delta;
            }
        }

        if (pending) finish(a);
        const double half = 0.5 * amp;
        double lead = nan;
        for (std::int64_t j = p - 1; j > prev_peak; --j) {
            if (u[j] < half) {
                lead = static_cast<double>(at.sample(j)) + (half - u[j]) / (u[j + 1] - u[j]);
                break;
            }
        }
        out.time.push_back(t * dt);
        out.amplitude.push_back(amp);
        pending = true;
        pend_peak = p;
        pend_half = half;
        pend_lead = lead;

        prev_peak = p;
        // t is finite (the signal is bounded), but a NaN must never reach the conversion.
        const double resume = std::ceil(t + o.dead_time);
        s = !(resume < samples) ? n : std::max(k + 1, at.position(static_cast<std::int64_t>(resume)));
    }
    if (pending) finish(n);
}

}  // namespace detail
}  // namespace pulses
}  // namespace ionarc
