// Writing LMA event records: zero suppression and encoding.
#include "lma/lma_write.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace ionarc {
namespace lma {

namespace {

// Turns events into the bytes of LMA records, either from full raw rows or from simulated pulses.
// encode_rows cuts each row into spans with suppress_row, or takes it whole, while
// simulate_records has a Digitizer produce the samples; both describe the result as RawPulse
// entries that point at samples held elsewhere, and RecordEncoder copies those out. A record
// carries no length or channel number, so begin must come first and then one channel call per used
// channel in header order, even for a channel without pulses. Both entry points check their sizes
// or offsets up front and then share encode_in_parts, where threads work on separate event ranges
// and buffers.
inline bool little_endian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

inline void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put_u32(unsigned char* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

// Both limits lie outside int16 (-32768 to 32767), so a clamped bound compares with every sample
// just as the unclamped one would. With baseline 0 and threshold 50000 the bounds become -40000
// and 40000, and no sample passes either.
inline std::int64_t clamp32(std::int64_t v) {
    return std::max<std::int64_t>(-40000, std::min<std::int64_t>(40000, v));
}

}  // namespace

// A threshold of 0 drops just the samples equal to the baseline; a small negative one such as -1
// gives lo = baseline + 1 and hi = baseline - 1, so every sample is kept.
void suppress_row(const std::int16_t* row, std::int64_t n, std::int64_t baseline, std::int64_t threshold,
                  std::int64_t margin, std::vector<Span>& out) {
    if (margin < 0) margin = 0;
    // |x - baseline| > threshold  <=>  x < baseline - threshold or x > baseline + threshold,
    // with the bounds held to a range just wider than int16 (no overflow).
    const auto sat_sub = [](std::int64_t a, std::int64_t b) {
        // The test comes before the subtraction because signed overflow is undefined. A positive b
        // can only run past the minimum and a negative b only past the maximum, so neither test
        // overflows itself.
        if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
        if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
        return a - b;
    };
    const auto sat_add = [&](std::int64_t a, std::int64_t b) {
        return b == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                              : sat_sub(a, -b);
    };
    const std::int32_t lo = static_cast<std::int32_t>(clamp32(sat_sub(baseline, threshold)));
    const std::int32_t hi = static_cast<std::int32_t>(clamp32(sat_add(baseline, threshold)));
    bool open = false;
    Span cur{0, 0};
    for (std::int64_t i = 0; i < n; ++i) {
        // Whole blocks within the limits, 16 samples at a time (a form compilers vectorise).
        constexpr std::int64_t block = 16;
        while (i + block <= n) {
            int any = 0;
            for (std::int64_t j = 0; j < block; ++j) {
                const std::int32_t x = row[i + j];
                // Bitwise operators keep the inner loop free of branches. A hit only says that the
                // block holds one somewhere: i stays at the block's start and the samples are then
                // tested singly.
                any |= (x < lo) | (x > hi);
            }
            if (any) break;
            i += block;
        }
        // The block loop may have moved i up to n, where row[i] would be past the end.
        if (i >= n) break;
        const std::int32_t x = row[i];
        if (!(x < lo || x > hi)) continue;
        const std::int64_t b = std::max<std::int64_t>(0, i - margin);
        // Comparing i with n - margin keeps a huge margin from overflowing i + margin + 1. With n
        // = 100, margin 2 and a hit at 10, the span is [8, 13).
        const std::int64_t e = i < n - margin ? i + margin + 1 : n;
        // Ends are exclusive, so equality means touching. With margin 2, hits at 10 and 15 give
        // [8, 13) and [13, 18), joined to [8, 18); hits at 10 and 16 stay two spans.
        if (open && b <= cur.end) {
            cur.end = std::max(cur.end, e);
        } else {
            if (open) out.push_back(cur);
            cur = Span{b, e};
            open = true;
        }
    }
    // A span is pushed only once a later one starts apart from it, so the last is still held here.
    if (open) out.push_back(cur);
}

void RecordEncoder::begin(std::int32_t tag, double horpos) {
    // Kept as an offset, not a pointer, because the resize may move the buffer.
    const std::size_t at = out_.size();
    out_.resize(at + 12);
    put_u32(out_.data() + at, static_cast<std::uint32_t>(tag));
    std::uint64_t bits;
    // Shifting the copied bits writes the low word first whatever the machine's byte order.
    std::memcpy(&bits, &horpos, sizeof bits);
    put_u32(out_.data() + at + 4, static_cast<std::uint32_t>(bits));
    put_u32(out_.data() + at + 8, static_cast<std::uint32_t>(bits >> 32));
}

void RecordEncoder::channel(const RawPulse* pulses, std::size_t count) {
    // Thrown before the buffer grows, so this channel leaves no partial bytes behind.
    if (count > 32767) throw std::length_error("more than 32767 partial pulses in one channel of an event");
    std::size_t bytes = 2;
    // Lengths must not be negative, as the cast would make them huge. Pulses of 5 and 3 samples
    // need 2 + (8 + 10) + (8 + 6) = 34 bytes.
    for (std::size_t j = 0; j < count; ++j) bytes += 8 + 2 * static_cast<std::size_t>(pulses[j].length);
    std::size_t at = out_.size();
    out_.resize(at + bytes);
    unsigned char* p = out_.data() + at;
    put_u16(p, static_cast<std::uint16_t>(count));
    p += 2;
    static const bool le = little_endian();
    for (std::size_t j = 0; j < count; ++j) {
        put_u32(p, static_cast<std::uint32_t>(pulses[j].first));
        put_u32(p + 4, static_cast<std::uint32_t>(pulses[j].length));
        p += 8;
        const std::size_t len = static_cast<std::size_t>(pulses[j].length);
        if (le) {
            // An empty pulse may have a null sample pointer, which memcpy must not be given even
            // for zero bytes.
            if (len) std::memcpy(p, pulses[j].samples, 2 * len);
        } else {
            for (std::size_t k = 0; k < len; ++k) put_u16(p + 2 * k, static_cast<std::uint16_t>(pulses[j].samples[k]));
        }
        p += 2 * len;
    }
}

namespace {

// Events [0, n) encoded over `parts` threads, each into its own bytes (the
// first part straight into `out`), then joined in order: encode(enc, begin,
// end) writes the records of events [begin, end) with `enc`.
template <class Encode>
void encode_in_parts(std::int64_t n, std::size_t parts, std::vector<unsigned char>& out, Encode&& encode) {
    std::vector<std::vector<unsigned char>> bytes(parts);
    parallel(parts, [&](std::size_t p) {
        // Each part ends where the next begins, so no event is lost or doubled: 10 events in 4
        // parts split at 0, 2, 5, 7 and 10.
        const std::int64_t begin = n * static_cast<std::int64_t>(p) / static_cast<std::int64_t>(parts);
        const std::int64_t end = n * static_cast<std::int64_t>(p + 1) / static_cast<std::int64_t>(parts);
        // Part 0 appends after whatever `out` already holds, and bytes[0] stays empty. The other
        // parts must not touch `out`, which part 0 may be reallocating.
        RecordEncoder enc(p == 0 ? out : bytes[p]);
        encode(enc, begin, end);
    });
    for (std::size_t p = 1; p < parts; ++p) {
        out.insert(out.end(), bytes[p].begin(), bytes[p].end());
        // Assigning a new vector releases the memory, which clear() would keep until the end of
        // the join.
        bytes[p] = std::vector<unsigned char>();
    }
}

}  // namespace

void encode_rows(std::int64_t n, std::int64_t nsamples, const std::int32_t* tags, std::size_t nchannels,
                 const std::int32_t* numbers, const std::int16_t* const* blocks, const std::int64_t* row_strides, bool suppress,
                 const std::int64_t* baselines, std::int64_t threshold, std::int64_t margin, unsigned threads,
                 std::vector<unsigned char>& out) {
    if (n < 0 || nsamples < 0) throw std::invalid_argument("negative number of events or samples");
    // The record stores first index and length as int32; this bound makes the narrowing casts
    // below exact.
    if (nsamples > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("a full pulse of more than 2**31 - 1 samples");
    // A thread is worth some 256 Ki samples.
    const std::int64_t per_part =
        std::max<std::int64_t>(1, (1 << 18) / std::max<std::int64_t>(1, nsamples * static_cast<std::int64_t>(nchannels)));
    const std::size_t parts = thread_count(threads, n, per_part);
    encode_in_parts(n, parts, out, [&](RecordEncoder& enc, std::int64_t begin, std::int64_t end) {
        // Declared outside the loop so that their capacity is reused from row to row.
        std::vector<Span> spans;
        std::vector<RawPulse> pulses;
        for (std::int64_t k = begin; k < end; ++k) {
            enc.begin(tags[k], 0.0);
            for (std::size_t c = 0; c < nchannels; ++c) {
                const std::int16_t* row = blocks[c] + k * row_strides[c];
                pulses.clear();
                if (suppress) {
                    spans.clear();
                    suppress_row(row, nsamples, baselines[c], threshold, margin, spans);
                    // The pulses point into the caller's row; nothing is copied until enc.channel.
                    // A fully suppressed row leaves no pulses and is written as a count of 0.
                    for (const Span& s : spans)
                        pulses.push_back(RawPulse{static_cast<std::int32_t>(s.begin),
                                                  static_cast<std::int32_t>(s.end - s.begin), row + s.begin});
                } else if (nsamples > 0) {
                    pulses.push_back(RawPulse{0, static_cast<std::int32_t>(nsamples), row});
                }
                // The same limit as in RecordEncoder::channel, tested here first because only this
                // level knows the row and channel to name.
                if (pulses.size() > 32767)
                    throw std::length_error("row " + std::to_string(k) + " of channel " +
                                            std::to_string(numbers ? numbers[c] : static_cast<std::int32_t>(c)) +
                                            ": " + std::to_string(pulses.size()) +
                                            " partial pulses, more than the 32767 an event can hold");
                enc.channel(pulses.data(), pulses.size());
            }
        }
    });
}

// Each offsets[c] must hold n + 1 entries, and `numbers` must not be null here: it feeds the
// stream keys as well as the messages.
void simulate_records(std::int64_t n, const std::int32_t* tags, std::size_t nchannels, const std::int32_t* numbers,
                      const pulses::Recording* recordings, const std::int64_t* const* offsets,
                      const double* const* times, const double* const* amplitudes, const std::int64_t* npulses,
                      std::uint64_t seed, std::int64_t first_event, unsigned threads, std::vector<unsigned char>& out) {
    if (n < 0) throw std::invalid_argument("negative number of events");
    for (std::size_t c = 0; c < nchannels; ++c) {
        pulses::check_recording(recordings[c]);
        std::int64_t prev = 0;
        for (std::int64_t k = 0; k <= n; ++k) {
            const std::int64_t o = offsets[c][k];
            // Equal neighbours are allowed and mean an event without pulses. Offsets 0, 3, 2 with
            // npulses 5 fail at k = 2, since 2 is not within [3, 5].
            if (o < prev || o > npulses[c])
                throw std::invalid_argument("channel " + std::to_string(numbers[c]) + ": pulse offset " +
                                            std::to_string(k) + " is " + std::to_string(o) + ", not within [" +
                                            std::to_string(prev) + ", " + std::to_string(npulses[c]) + "]");
            prev = o;
        }
    }
    const std::size_t parts = thread_count(threads, n, 256);
    encode_in_parts(n, parts, out, [&](RecordEncoder& enc, std::int64_t begin, std::int64_t end) {
        // Each part builds its own digitizers, one per channel, so threads share none.
        std::vector<pulses::Digitizer> digitizers;
        digitizers.reserve(nchannels);
        for (std::size_t c = 0; c < nchannels; ++c) digitizers.emplace_back(recordings[c]);
        std::vector<std::int16_t> samples;
        std::vector<pulses::RawRun> runs;
        std::vector<RawPulse> parts_of_channel;
        for (std::int64_t k = begin; k < end; ++k) {
            enc.begin(tags[k], 0.0);
            for (std::size_t c = 0; c < nchannels; ++c) {
                samples.clear();
                runs.clear();
                const std::int64_t a = offsets[c][k], b = offsets[c][k + 1];
                // The key takes the event's number in the whole run: event 70 gets the same key
                // from one call starting at 0 as from a second call with first_event 50 and k =
                // 20.
                const std::uint64_t key = pulses::stream_key(seed, static_cast<std::uint64_t>(first_event + k),
                                                             static_cast<std::uint64_t>(numbers[c]));
                digitizers[c].record(times[c] + a, amplitudes[c] + a, static_cast<std::size_t>(b - a), key, samples,
                                     runs);
                parts_of_channel.clear();
                // The runs' samples lie end to end in `samples`, so runs of 5 and 3 start at 0 and
                // 5. The pointers are taken only after record() has filled the vector, and
                // enc.channel copies from them before the next clear.
                std::size_t at = 0;
                for (const auto& r : runs) {
                    parts_of_channel.push_back(RawPulse{static_cast<std::int32_t>(r.first),
                                                        static_cast<std::int32_t>(r.length), samples.data() + at});
                    at += static_cast<std::size_t>(r.length);
                }
                enc.channel(parts_of_channel.data(), parts_of_channel.size());
            }
        }
    });
}

}  // namespace lma
}  // namespace ionarc
