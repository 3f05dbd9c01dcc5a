// Simulated digitizer recordings: plain C++, no Python.
//
// A waveform of `nsamples` samples holds pulses of a known shape at known
// sub-sample peak times plus white Gaussian noise; the digitizer stores
//     raw = clip(round(value / gain) + baseline, -32768, 32767)      (int16)
// and, with zero suppression, only the stretches where
// |raw - baseline| > threshold, widened by `margin` samples on both sides
// (the rules of ionarc.lma.zero_suppress). A threshold beyond what int16
// samples can differ by passes no sample, one below 0 every sample: the
// threshold and the margin are held to those ranges, so that no level
// overflows.
//
// A pulse is added over its support: the samples where it is at least a
// fraction of one count (|amplitude| / gain * shape >= the fraction), within
// the window that ionarc.pulses.simulate adds it over (from floor(t0) - reach
// to ceil(t0) + 4 reach - 1, reach = ceil(6 width) + 2). Without noise the
// fraction is kExactCount, too small to change any sum of the pulses' values
// that rounds to a count other than 0: the raw counts are those of simulate
// and write_lma, up to values exactly half-way between two counts. With
// noise it is kNoisyCount: a pulse's tail below that is left to the noise.
//
// The noise is drawn only where the stored stretches need it.  On the
// pulses' supports every sample is drawn.  Elsewhere the samples are
// independent noise: which of them pass the threshold is drawn directly (the
// gaps between such samples are geometric, with the probability p that noise
// passes: round(noise / gain) beyond the threshold on a side where the int16
// clip leaves room to pass), each of them from the tail of the noise beyond
// the threshold, and the samples of their margins from the noise that does
// not pass.  The stored stretches have the distribution they have when every
// sample is drawn and suppressed, at the cost of the stored samples and the
// pulses, not of nsamples; so is the memory.  Without suppression (or with a
// threshold that every sample passes), every sample is drawn and stored.
//
// Each waveform draws from its own random stream, keyed by the caller (by
// seed, event and channel), so that results do not depend on threads or
// batches.
#pragma once

#include <cstdint>
#include <vector>

namespace ionarc {
namespace pulses {

enum class Shape { gaussian, lognormal };

struct Recording {
    std::int64_t nsamples = 0;   // >= 0, below 2**31
    Shape shape = Shape::gaussian;
    double width = 2.5;          // full width at half maximum, samples; > 0
    int polarity = -1;           // sign of the pulses
    double noise = 0.0;          // RMS, signal units; >= 0
    double gain = 1.0;           // signal units per count; > 0
    std::int64_t baseline = 0;   // raw count of a zero signal, int16
    bool suppress = false;
    std::int64_t threshold = 0;  // counts from the baseline
    std::int64_t margin = 0;     // samples
};

// Throws std::invalid_argument naming the first value out of range.
void check_recording(const Recording& r);

// A stored stretch: `length` samples from `first` on.
struct RawRun {
    std::int64_t first;
    std::int64_t length;
};

// The unit pulse at x samples from its peak (as ionarc.pulses.pulse_shape).
double unit_pulse(Shape shape, double width, double x);

class Digitizer {
public:
    explicit Digitizer(const Recording& r);

    // Records one waveform with `npulses` pulses (peak times in samples from
    // the first sample, any finite value; peak heights, finite), drawing
    // from the stream `key`.  Appends the stored samples to `samples` and
    // the stretches to `runs` (ascending).
    void record(const double* times, const double* amplitudes, std::size_t npulses, std::uint64_t key,
                std::vector<std::int16_t>& samples, std::vector<RawRun>& runs);

private:
    struct Rng;
    std::int16_t quantize(double value) const;
    // Samples [b, e) of pulse j's support (b >= e: none).
    void support(double t0, double amplitude, std::int64_t& b, std::int64_t& e) const;
    // The noise of a sample that passes, and of one that does not.
    double passing_noise(Rng& rng) const;
    double quiet_noise(Rng& rng) const;

    Recording r_;
    bool store_all_;  // no suppression, or a threshold that every sample passes
    bool up_, down_;  // noise can pass above the baseline, below it
    double tail_;     // the threshold in noise RMS units: z beyond +-tail_ passes
    double p_;        // probability that a noise sample passes
    double sigma_, tm_;  // of the gaussian; the log-normal's peak after its start
    double reach_;       // simulate's window: reach = ceil(6 width) + 2
    double cut_;         // kExactCount or kNoisyCount
    // The pulses' supports, merged and ascending; the samples of window w are
    // entries at_[w] .. at_[w] + length - 1 of acc_ and raw_.
    std::vector<RawRun> spans_, windows_;
    std::vector<std::size_t> at_;
    std::vector<double> acc_;
    std::vector<std::int16_t> raw_;
    // Noise samples between the windows that pass, and their raw counts.
    std::vector<std::int64_t> passed_;
    std::vector<std::int16_t> passed_raw_;
    std::vector<std::int64_t> over_;  // every sample that passes, ascending
};

// The fractions of one count from which a pulse is added to the samples,
// without noise and with it.
constexpr double kExactCount = 0x1p-60;
constexpr double kNoisyCount = 0x1p-10;

// A 64-bit key from a seed and numbers (event, channel): splitmix64 steps.
std::uint64_t stream_key(std::uint64_t seed, std::uint64_t a, std::uint64_t b);

}  // namespace pulses
}  // namespace ionarc
