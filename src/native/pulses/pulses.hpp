// Area pulses (src/native/pulses/): constant-fraction pulse finding behind
// ionarc._pulses. May depend on: common and the standard library (with its
// threads). Like everything under src/native, no Python.
//
// Constant-fraction pulse finding on blocks of sampled waveforms.
//
// Plain C++ over spans: no Python here. The binding (pulses_binder.cpp) and
// any other caller (a fuzzer, a test program) hand in a pointer to a block of
// `n` waveforms of `nsamples` values each, rows `row_stride` values apart.
//
// Per waveform, with sample values x[i]:
//   baseline   b: none (0), a fixed value, or the mean or median of the first
//              `baseline_samples` values (fewer if the waveform is shorter);
//   signal     u[i] = polarity * (x[i] - b), so that a pulse is positive;
//   CFD        c[i] = fraction * u[i] - u[i - delay], defined for i >= delay.
//
// A pulse is armed at the first sample a >= delay (from the scan position on)
// where u[a] >= threshold and c[a] > 0 (the CFD signal has not crossed yet),
// and either u[a-1] < threshold (the signal rises through the threshold) or
// c[a-1] <= 0 (a fresh leading edge on the tail of an earlier pulse). Its
// crossing lies between k and k + 1, where k + 1 is the first sample after a
// with c <= 0 (none: the pulse is cut before its crossing, and the scan ends):
// by linear interpolation, or on the cubic through c[k-1..k+2] when cubic
// interpolation is asked for and those four values exist. Its peak p is the
// highest sample from a to k + 1 + delay, stopping before a sample after k + 1
// where c > 0 again (the next leading edge).
//
// Results, in sample units before scaling by the sample interval:
//   time       tc - delay: the leading-edge time at which the pulse reaches
//              `fraction` of its value one delay later;
//   amplitude  the peak of the parabola through u[p-1], u[p], u[p+1] when u[p]
//              is the largest of the three, both neighbours are positive and
//              the parabola opens downwards, else u[p];
//   width      full width at half maximum: from the last sample before p below
//              amplitude/2 (not earlier than one past the previous pulse's
//              peak) to the first sample after p below it (before the next
//              pulse's arming sample), both linearly interpolated; NaN when
//              either point is not found.
// After a pulse, scanning resumes at max(k + 1, ceil(time + dead_time)).
//
// Every sample of a waveform must be finite, and so must be its signal, with
// room to spare: |u[i]| at most kMaxSignal, so that no sum or difference
// formed from the signal overflows. The first sample that breaks either rule
// (in waveform order, then sample order) raises NonFiniteSample or
// SignalOutOfRange, whatever the number of threads and whether the waveform
// is given in full or by its stretches; with a mean or median baseline, a
// non-finite sample among the baseline samples comes first (there is no
// signal without the baseline). The baselines themselves
// are formed without overflow from any finite samples. Results do not depend
// on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ionarc {
namespace pulses {

enum class Baseline { none, fixed, mean, median };
enum class Interpolation { linear, cubic };

struct Options {
    double threshold = 1.0;       // in signal units, after baseline and polarity; > 0
    double fraction = 0.5;        // in (0, 1]
    std::int64_t delay = 3;       // in samples, >= 1
    int polarity = -1;            // -1 (negative pulses) or +1
    Baseline baseline = Baseline::median;
    double baseline_value = 0.0;  // for Baseline::fixed
    std::int64_t baseline_samples = 16;  // for mean and median, >= 1
    double dead_time = 0.0;       // in samples, >= 0
    Interpolation interpolation = Interpolation::linear;
    double sample_interval = 1.0; // > 0; scales time and width
};

// The shape of a block: n rows of nsamples values, rows row_stride values apart.
struct Shape {
    std::int64_t n = 0;
    std::int64_t nsamples = 0;
    std::int64_t row_stride = 0;
};

struct Result {
    std::vector<std::int64_t> offsets;  // n + 1 entries, offsets[0] == 0
    std::vector<double> time;
    std::vector<double> amplitude;
    std::vector<double> width;
};

// Pulses appended one waveform after another.
struct Found {
    std::vector<double> time;
    std::vector<double> amplitude;
    std::vector<double> width;
};

// A NaN or infinite sample.
class NonFiniteSample : public std::invalid_argument {
public:
    NonFiniteSample(std::int64_t waveform, std::int64_t sample, double value);
    std::int64_t waveform;
    std::int64_t sample;
};

// The largest signal |polarity * (x - baseline)| taken.
constexpr double kMaxSignal = 0x1p1020;  // about 1.1e307

// A signal beyond kMaxSignal (the sample itself is finite).
class SignalOutOfRange : public std::invalid_argument {
public:
    SignalOutOfRange(std::int64_t waveform, std::int64_t sample, long double signal);
    std::int64_t waveform;
    std::int64_t sample;
};

// Throws std::invalid_argument naming the first option out of range.
void check_options(const Options &options);

// Throws std::invalid_argument when a size or the row stride is negative, or
// the rows reach past the data.
// `size` is the number of values available from the data pointer, or -1 when
// the caller cannot tell.
void check_shape(const Shape &shape, std::int64_t size = -1);

// Find the pulses of every row on at most `threads` threads (0: one per
// core), never more than the cores.
// Checks the options and the shape first, but cannot know how many values the
// pointer gives access to: callers holding untrusted shapes call
// check_shape(shape, size) before.
Result find_pulses(const double *data, const Shape &shape, const Options &options, unsigned threads = 1);
Result find_pulses(const float *data, const Shape &shape, const Options &options, unsigned threads = 1);

// Option names as the Python layer spells them; std::invalid_argument otherwise.
Baseline parse_baseline(const std::string &mode);
Interpolation parse_interpolation(const std::string &mode);

// A recorded stretch of a waveform: `count` values for the samples
// first .. first + count - 1, which lie within the waveform.
struct Stretch {
    std::int64_t first = 0;
    std::int64_t count = 0;
    const double *values = nullptr;
};

// The first sample that fails a waveform: not finite, or finite with a
// signal beyond kMaxSignal.
struct BadSample {
    bool out_of_range = false;
    std::int64_t sample = 0;
    double value = 0.0;
    long double signal = 0.0L;
    // "a non-finite value (nan) at sample 3", or "a signal out of range at ...",
    // in the words find_pulses uses after "waveform W has".
    std::string what() const;
};

// A stored stretch of 16-bit samples, as a digitizer records them: `count`
// little-endian int16 values at `raw` for the samples first .. first +
// count - 1, each worth gain * (raw - zero) computed in float64; with `raw`
// null, `count` values of `gain`.
struct RawStretch {
    std::int64_t first = 0;
    std::int64_t count = 0;
    const unsigned char *raw = nullptr;
    double gain = 1.0;
    double zero = 0.0;
};

// Pulse finding on waveforms known by their recorded stretches, as a
// zero-suppressing digitizer stores them: the waveform is 0.0 except where
// a stretch places its values, a later stretch overwriting an earlier one.
// The pulses are exactly those that find_pulses gives for the waveform
// written out in full, whatever the options (the baseline of the first
// samples included, taken over those samples as written out), and so is
// the first sample that fails it.  The work and the memory are those of the
// stretches and the pulses, not of the whole waveform: the scan runs over
// the stretches and, between them, over at most 2 * (delay + 2) of the
// unrecorded samples, which all hold the same signal (that of 0.0).  A
// finder keeps its working memory from one waveform to the next.
class StretchFinder {
public:
    // Checks the options (std::invalid_argument); nsamples >= 0.
    StretchFinder(const Options &options, std::int64_t nsamples);
    ~StretchFinder();
    StretchFinder(const StretchFinder &) = delete;
    StretchFinder &operator=(const StretchFinder &) = delete;

    // Appends the pulses of one waveform to `out` and returns their number,
    // or -1 on a non-finite sample or a signal out of range (the first, in
    // `bad`; nothing appended), as find_pulses fails on the waveform written
    // out.  Stretches must lie within [0, nsamples) (std::invalid_argument
    // otherwise).
    std::int64_t run(const Stretch *stretches, std::size_t count, Found &out, BadSample &bad);
    std::int64_t run(const RawStretch *stretches, std::size_t count, Found &out, BadSample &bad);

    const Options &options() const;
    std::int64_t nsamples() const;

private:
    struct Impl;
    Impl *impl_;
};

}  // namespace pulses
}  // namespace ionarc
