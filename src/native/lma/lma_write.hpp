// Writing LMA event records: zero suppression and encoding, plain C++.
//
// The record layout is the one lma_format.hpp reads: int32 tag, float64
// horpos, then per used channel an int16 count m and m partial pulses
// (int32 first index, int32 length, length x int16 raw samples), all
// little-endian.  These are the rules of ionarc.lma's pure-Python writer
// (encode_event, zero_suppress), byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pulses/simulate.hpp"

namespace ionarc {
namespace lma {

// Samples [begin, end) of a row.
struct Span {
    std::int64_t begin, end;
};

// Zero suppression of one row of n raw samples: the stretches where
// |sample - baseline| > threshold, each widened by `margin` samples on both
// sides within the row (a margin below 0 counts as 0); stretches that touch
// or overlap are one.  Appends them to `out` in ascending order.
void suppress_row(const std::int16_t* row, std::int64_t n, std::int64_t baseline, std::int64_t threshold,
                  std::int64_t margin, std::vector<Span>& out);

// A partial pulse to encode: `length` raw samples placed from `first` on.
struct RawPulse {
    std::int32_t first;
    std::int32_t length;
    const std::int16_t* samples;
};

// Appends event records to a byte buffer.
class RecordEncoder {
public:
    explicit RecordEncoder(std::vector<unsigned char>& out) : out_(out) {}
    void begin(std::int32_t tag, double horpos);
    // The partial pulses of the next used channel; std::length_error when
    // there are more than the int16 count holds.
    void channel(const RawPulse* pulses, std::size_t count);

private:
    std::vector<unsigned char>& out_;
};

// The records of n events given as full raw rows: channel c's row of event
// k is blocks[c] + k * row_strides[c], nsamples values.  With `suppress`,
// each row is cut by suppress_row with baselines[c], `threshold` and
// `margin`; without, each row is one partial pulse (none when nsamples is
// 0).  Every record's horpos is 0.0.  Split over up to `threads` threads by
// event (0: one per hardware thread); the bytes do not depend on it.
// `numbers` (or null) name the channels in the std::length_error thrown for
// more partial pulses than an event's int16 count holds.
void encode_rows(std::int64_t n, std::int64_t nsamples, const std::int32_t* tags, std::size_t nchannels,
                 const std::int32_t* numbers, const std::int16_t* const* blocks, const std::int64_t* row_strides, bool suppress,
                 const std::int64_t* baselines, std::int64_t threshold, std::int64_t margin, unsigned threads,
                 std::vector<unsigned char>& out);

// Simulated records (see pulses/simulate.hpp) of n events.  Channel c (in
// the header's order) is recorded as recordings[c]; the pulses of event k
// are entries offsets[c][k] .. offsets[c][k + 1] - 1 of times[c] (peak
// times in samples) and amplitudes[c], which hold npulses[c] values.  Event
// k draws from the streams keyed by (seed, first_event + k, numbers[c]), so
// that the bytes depend neither on `threads` nor on how a run is cut into
// calls.  Offsets that are not ascending within [0, npulses[c]] throw
// std::invalid_argument naming the channel and event.
void simulate_records(std::int64_t n, const std::int32_t* tags, std::size_t nchannels, const std::int32_t* numbers,
                      const pulses::Recording* recordings, const std::int64_t* const* offsets,
                      const double* const* times, const double* const* amplitudes, const std::int64_t* npulses,
                      std::uint64_t seed, std::int64_t first_event, unsigned threads, std::vector<unsigned char>& out);

}  // namespace lma
}  // namespace ionarc
