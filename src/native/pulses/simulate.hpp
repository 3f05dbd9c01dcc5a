// Simulated digitizer recordings: plain C++, no Python.
//
// A waveform of `nsamples` samples holds pulses of a known shape at known
// sub-sample peak times plus white Gaussian noise; the digitizer stores
//     raw = clip(round(value / gain) + baseline, -32768, 32767)      (int16)
// and, with zero suppression, only the stretches where
// |raw - baseline| > threshold, widened by `margin` samples on both sides
// (the rules of ionarc.lma.zero_suppress).
//
// The noise is drawn only where the stored stretches need it.  Near the
// pulses (where their shape is above 1e-6 of its peak) every sample is drawn.
// Elsewhere the samples are independent noise: which of them pass the
// threshold is drawn directly (the gaps between such samples are geometric,
// with the probability p that |round(noise / gain)| > threshold), each of
// them from the tail of the noise beyond the threshold, and the samples of
// their margins from the noise within it.  The stored stretches have the
// distribution they have when every sample is drawn and suppressed, at the
// cost of the stored samples and the pulses, not of nsamples.  Where the
// int16 clip could reach the threshold, or without suppression, every sample
// is drawn.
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

    Recording r_;
    bool sparse_;
    double tail_;     // the threshold in noise RMS units: |z| >= tail_ passes
    double p_;        // probability that a noise sample passes
    double reach_lo_, reach_hi_;  // the support of a pulse around its peak, samples
    double sigma_, tm_;           // of the gaussian; the log-normal's peak after its start
    std::vector<double> acc_;     // pulses summed, 0 outside the windows
    std::vector<std::int16_t> raw_;
    std::vector<RawRun> windows_;
    std::vector<std::int64_t> over_, passed_;
};

// A 64-bit key from a seed and numbers (event, channel): splitmix64 steps.
std::uint64_t stream_key(std::uint64_t seed, std::uint64_t a, std::uint64_t b);

}  // namespace pulses
}  // namespace ionarc
