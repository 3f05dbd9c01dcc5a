// Area lma (src/native/lma/): reading LMA files, event by event and in
// batches, behind ionarc.wavedeck and ionarc._lmabatch. May depend
// on: common and the standard library (with POSIX file reads). Like
// everything under src/native, no Python.
//
// The LMA file format: the one place that knows its layout and decoding rules.
//
// Plain C++, no Python.  Used by the event-by-event reader (ionarc.wavedeck),
// by the batch reader (ionarc._lmabatch) and by fuzz harnesses.
//
// Layout (all multi-byte fields little-endian, integers two's complement
// unless noted):
//
//   general block, 50 bytes, at offset 0
//     0 int32 header size - 4      4 int16 digitizer channels n
//     6 int16 (skipped)            8 float64 sample interval
//    16 int32 samples per pulse   20 .. 39 (skipped)
//    40 uint32 used-channel mask  44 .. 49 (skipped)
//   one channel block of 24 bytes per used channel, ascending channel order
//     0 int16 full scale  2 int16 offset  4 float64 gain  12 int16 baseline
//    14 .. 23 (skipped)
//   event records from `pos_begin` to the end of the file
//     int32 tag, float64 horpos (skipped), then per used channel:
//       int16 m (0 or less: no partial pulse), then m partial pulses:
//         int32 first index, int32 length, length x int16 raw samples
//
// Decoding an event rebuilds, per used channel, a row of `nsamples` values
// that start as 0.0.  A partial pulse goes to the positions
// `row[first:first + length]` under Python slice rules (a negative first
// index counts from the row's end, the range is cut at both ends); its
// values are gain * (sample - baseline) computed in float64.  When the cut
// range does not hold exactly `length` values, a single value is spread over
// it (so a one-sample pulse outside the row is dropped) and any other length
// is a damaged event.  A later partial pulse overwrites an earlier one.
//
// Reading goes through a small source interface so that the same rules run
// over a C stdio stream, a buffered file descriptor or a plain byte span:
//
//   size_t read(unsigned char* scratch, size_t size, size_t count,
//               const unsigned char*& data);
//       Reads up to `count` items of `size` bytes (count * size never
//       exceeds kScratch) and returns the number of whole items delivered,
//       as fread does; `data` points at them (into `scratch` or into the
//       source's own memory).
//   size_t skip_items(size_t size, size_t count);
//       Like read, without delivering the bytes.
//   int seek(std::int64_t offset, int whence);   // SEEK_SET / SEEK_CUR
//       0, or the nonzero code of a failed positioning.  Seeking past the
//       end succeeds, as on a regular file.
//   int seek_end(std::int64_t& size);   // position at the end, report it
//
// Failures are values (Error), never exceptions, and carry the byte offset
// of the field that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ionarc {
namespace lma {

// ---------------------------------------------------------------------------
// Little-endian fields

inline std::uint16_t le_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::int16_t le_i16(const unsigned char* p) { return static_cast<std::int16_t>(le_u16(p)); }
inline std::uint32_t le_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t le_i32(const unsigned char* p) { return static_cast<std::int32_t>(le_u32(p)); }
inline double le_f64(const unsigned char* p) {
    std::uint64_t bits =
        static_cast<std::uint64_t>(le_u32(p)) | (static_cast<std::uint64_t>(le_u32(p + 4)) << 32);
    double d;
    static_assert(sizeof d == sizeof bits, "double must be 64 bits");
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// ---------------------------------------------------------------------------
// Header

struct Channel {
    std::int32_t fullscale;
    std::int32_t offset;
    std::int32_t baseline;
    double gain;
};

struct Header {
    std::int32_t nchannels = 0;
    std::int32_t nsamples = 0;
    std::int64_t pos_begin = 0;
    std::int64_t pos_end = 0;
    double sample_interval = 0.0;
    std::vector<std::int32_t> channels;
    std::vector<Channel> channel_info;
};

constexpr std::size_t kGeneralBlock = 50;
constexpr std::size_t kChannelBlock = 24;
constexpr int kMaskBits = 32;
// The most header bytes that are ever read.
constexpr std::size_t kMaxHeader = kGeneralBlock + kChannelBlock * kMaskBits;
// Samples read at once; the scratch buffer a source gets is this big.
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kScratch = 2 * kChunk;

// ---------------------------------------------------------------------------
// Failures

enum class Fault : std::uint8_t {
    none,
    read,               // a field or the samples cut short; value: whole items delivered
    seek,               // positioning failed; value: the return code
    zero_length,        // a partial pulse of length 0
    negative_length,    // value: the length
    shape,              // values that do not fit their range; value: length, extent: range size
    negative_nsamples,  // an event in a file whose header has nsamples < 0; value: nsamples
};

// The `record` of a failure in the header.
constexpr std::int64_t kInHeader = INT64_MIN;

struct Error {
    Fault fault = Fault::none;
    std::int64_t offset = 0;  // byte offset of the field that failed
    std::int64_t value = 0;
    std::int64_t extent = 0;
    int os_error = 0;  // errno of a failed read, when the system reported one
    std::int64_t record = kInHeader;  // byte offset of the event record, or kInHeader

    explicit operator bool() const { return fault != Fault::none; }
};

// Which built-in exception class a fault maps to in Python.
enum class ErrorClass { os, index, value };
ErrorClass error_class(Fault fault);

// The message, as the event-by-event reader words it ("Fail to read a
// block: 0!", numpy's wording for the numpy-level failures).
std::string message(const Error& error);

// ---------------------------------------------------------------------------
// Header decoding

template <class Source>
Error read_header(Source& in, Header& h) {
    unsigned char scratch[kScratch];
    const unsigned char* p = nullptr;
    std::int64_t at = 0;
    Error err;
    auto field = [&](std::size_t size) {
        const std::size_t got = in.read(scratch, size, 1, p);
        if (got != 1) {
            err = Error{Fault::read, at, static_cast<std::int64_t>(got), 0, 0};
            return false;
        }
        at += static_cast<std::int64_t>(size);
        return true;
    };
    auto skip = [&](std::int64_t n, int whence) {
        const int r = in.seek(n, whence);
        if (r != 0) {
            err = Error{Fault::seek, at, r, 0, 0};
            return false;
        }
        at = whence == SEEK_SET ? n : at + n;
        return true;
    };

    if (!skip(0, SEEK_SET) || !field(4)) return err;
    h.pos_begin = static_cast<std::int64_t>(le_i32(p)) + 4;
    if (!field(2)) return err;
    const int n = le_i16(p);  // channels of the digitizer
    if (!skip(2, SEEK_CUR) || !field(8)) return err;
    h.sample_interval = le_f64(p);
    if (!field(4)) return err;
    h.nsamples = le_i32(p);
    if (!skip(20, SEEK_CUR) || !field(4)) return err;
    const std::uint32_t mask = le_u32(p);

    // Only the 32 bits of the mask exist: channels 32 and above are never used.
    const int nbits = n < kMaskBits ? n : kMaskBits;
    h.channels.clear();
    for (int j = 0; j < nbits; ++j) {
        if ((mask >> j) & 1u) h.channels.push_back(j);
    }
    h.nchannels = static_cast<std::int32_t>(h.channels.size());
    h.channel_info.assign(h.channels.size(), Channel{0, 0, 0, 0.0});

    if (!skip(6, SEEK_CUR)) return err;
    for (Channel& ch : h.channel_info) {
        if (!field(2)) return err;
        ch.fullscale = le_i16(p);
        if (!field(2)) return err;
        ch.offset = le_i16(p);
        if (!field(8)) return err;
        ch.gain = le_f64(p);
        if (!field(2)) return err;
        ch.baseline = le_i16(p);
        if (!skip(10, SEEK_CUR)) return err;
    }
    const int r = in.seek_end(h.pos_end);
    if (r != 0) return Error{Fault::seek, at, r, 0, 0};
    return err;
}

// ---------------------------------------------------------------------------
// Placement of a partial pulse within a row of n values

struct Placement {
    std::int64_t start;
    std::int64_t count;  // values in the (cut) range
};

inline std::int64_t clamp_index(std::int64_t i, std::int64_t n) {
    if (i < 0) {
        i += n;
        if (i < 0) i = 0;
    } else if (i > n) {
        i = n;
    }
    return i;
}

inline Placement place(std::int32_t first, std::int32_t length, std::int32_t n) {
    const std::int64_t nn = n;
    const std::int64_t start = clamp_index(first, nn);
    const std::int64_t stop = clamp_index(static_cast<std::int64_t>(first) + length, nn);
    return Placement{start, stop > start ? stop - start : 0};
}

// Calibrate `n` raw samples into out[0 .. n).
template <class T>
inline void calibrate(const unsigned char* raw, std::size_t n, double gain, double baseline, T* out) {
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = static_cast<T>(gain * (static_cast<double>(le_i16(raw + 2 * k)) - baseline));
    }
}

inline double calibrate_one(const unsigned char* raw, double gain, double baseline) {
    return gain * (static_cast<double>(le_i16(raw)) - baseline);
}

// ---------------------------------------------------------------------------
// Event decoding
//
// A sink receives the values of one event:
//   bool wants(std::int32_t i);   // are the values of used channel i kept?
//   void store(std::int32_t i, std::int64_t j, const unsigned char* raw,
//              std::size_t n, double gain, double baseline);
//   void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v);
// Positions j are within the row [0, nsamples).  A sink that wants nothing
// lets the decoder skip the samples instead of reading them.

struct NullSink {
    bool wants(std::int32_t) const { return false; }
    void store(std::int32_t, std::int64_t, const unsigned char*, std::size_t, double, double) {}
    void fill(std::int32_t, std::int64_t, std::int64_t, double) {}
};

// Contiguous rows of one event, one pointer per used channel (null: not kept).
template <class T>
struct RowSink {
    T* const* rows;

    bool wants(std::int32_t i) const { return rows[i] != nullptr; }
    void store(std::int32_t i, std::int64_t j, const unsigned char* raw, std::size_t n, double gain,
               double baseline) {
        calibrate(raw, n, gain, baseline, rows[i] + j);
    }
    void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v) {
        T* out = rows[i] + j;
        for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<T>(v);
    }
};

// Decode one partial pulse of used channel i; `at` is the offset of its
// first-index field and is advanced past the pulse.
template <class Source, class Sink>
Error decode_pulse(Source& in, Sink& sink, std::int32_t i, std::int32_t nsamples, const Channel& ch,
                   std::int64_t& at, unsigned char* scratch) {
    const unsigned char* p = nullptr;
    std::size_t got = in.read(scratch, 4, 2, p);
    if (got != 2) return Error{Fault::read, at, static_cast<std::int64_t>(got), 0, 0};
    const std::int32_t first = le_i32(p);
    const std::int32_t length = le_i32(p + 4);
    if (length < 0) return Error{Fault::negative_length, at + 4, length, 0, 0};
    if (length == 0) return Error{Fault::zero_length, at + 4, 0, 0, 0};
    at += 8;

    const Placement range = place(first, length, nsamples);
    const double gain = ch.gain;
    const double baseline = static_cast<double>(ch.baseline);
    // Values go in one by one when they fill the range exactly; a single
    // value is spread over it; any other count is a shape mismatch, reported
    // once every sample has been read.
    const bool direct = static_cast<std::int64_t>(length) == range.count;
    const bool keep = sink.wants(i);

    // Bounded chunks: a length larger than what the source still holds ends
    // in a short read without allocating the claimed size.
    std::size_t remaining = static_cast<std::size_t>(length);
    std::size_t delivered = 0;
    double last = 0.0;
    while (remaining > 0) {
        const std::size_t want = remaining < kChunk ? remaining : kChunk;
        std::size_t r;
        if (keep) {
            r = in.read(scratch, 2, want, p);
            if (direct) {
                sink.store(i, range.start + static_cast<std::int64_t>(delivered), p, r, gain, baseline);
            } else if (r > 0) {
                last = calibrate_one(p + 2 * (r - 1), gain, baseline);
            }
        } else {
            r = in.skip_items(2, want);
        }
        delivered += r;
        if (r != want) return Error{Fault::read, at, static_cast<std::int64_t>(delivered), 0, 0};
        remaining -= r;
    }
    at += 2 * static_cast<std::int64_t>(length);
    if (direct) return Error{};
    if (length == 1) {
        if (keep) sink.fill(i, range.start, range.count, last);
        return Error{};
    }
    return Error{Fault::shape, at - 2 * static_cast<std::int64_t>(length), length, range.count, 0};
}

// Decode the event record at the source's position, which is byte `at` of
// the file.  On success `at` is the offset of the next record.  The caller
// has checked that nsamples is not negative.
template <class Source, class Sink>
Error decode_event_fields(Source& in, const Header& h, Sink& sink, std::int64_t& at, std::int32_t& tag) {
    unsigned char scratch[kScratch];
    const unsigned char* p = nullptr;
    std::size_t got = in.read(scratch, 4, 1, p);
    if (got != 1) return Error{Fault::read, at, static_cast<std::int64_t>(got), 0, 0};
    tag = le_i32(p);
    at += 4;
    int r = in.seek(8, SEEK_CUR);  // horpos
    if (r != 0) return Error{Fault::seek, at, r, 0, 0};
    at += 8;
    const std::int32_t nchannels = h.nchannels;
    const std::int32_t nsamples = h.nsamples;
    for (std::int32_t i = 0; i < nchannels; ++i) {
        got = in.read(scratch, 2, 1, p);
        if (got != 1) return Error{Fault::read, at, static_cast<std::int64_t>(got), 0, 0};
        const int npulses = le_i16(p);
        at += 2;
        const Channel& ch = h.channel_info[static_cast<std::size_t>(i)];
        for (int k = 0; k < npulses; ++k) {
            Error e = decode_pulse(in, sink, i, nsamples, ch, at, scratch);
            if (e) return e;
        }
    }
    return Error{};
}

template <class Source, class Sink>
Error decode_event(Source& in, const Header& h, Sink& sink, std::int64_t& at, std::int32_t& tag) {
    const std::int64_t record = at;
    Error e = decode_event_fields(in, h, sink, at, tag);
    if (e) e.record = record;
    return e;
}

// The event record at p, within [p, end), when it is an ordinary one: every
// field there, every partial pulse of length >= 1 filling its range exactly.
// Its values go to `sink` as decode_event gives them (a pulse's samples in
// one store rather than in chunks), and the end of the record is returned.
// Null for any other record (cut short, or with a pulse that decode_event
// spreads or rejects): decode_event then decodes it from its start, with
// the same rules and errors, after the sink's values of this one are
// dropped.  The caller has checked that nsamples is not negative.
template <class Sink>
const unsigned char* fast_event(const unsigned char* p, const unsigned char* end, const Header& h, Sink& sink,
                                std::int32_t& tag) {
    if (end - p < 12) return nullptr;
    tag = le_i32(p);
    p += 12;  // tag and horpos
    const std::int32_t nchannels = h.nchannels;
    const std::int32_t nsamples = h.nsamples;
    for (std::int32_t i = 0; i < nchannels; ++i) {
        if (end - p < 2) return nullptr;
        const int npulses = le_i16(p);
        p += 2;
        if (npulses <= 0) continue;
        const bool keep = sink.wants(i);
        const Channel& ch = h.channel_info[static_cast<std::size_t>(i)];
        for (int k = 0; k < npulses; ++k) {
            if (end - p < 8) return nullptr;
            const std::int32_t first = le_i32(p);
            const std::int32_t length = le_i32(p + 4);
            p += 8;
            if (length <= 0 || (end - p) / 2 < length) return nullptr;
            const Placement range = place(first, length, nsamples);
            if (range.count != static_cast<std::int64_t>(length)) return nullptr;
            if (keep)
                sink.store(i, range.start, p, static_cast<std::size_t>(length), ch.gain,
                           static_cast<double>(ch.baseline));
            p += 2 * static_cast<std::ptrdiff_t>(length);
        }
    }
    return p;
}

// The rules of the event part that come before any record is read: a
// negative pos_begin cannot be sought to (the code stdio gives, -1), and no
// event can be rebuilt when nsamples is negative.  Events are records that
// start before the end of the file.
inline Error check_event_part(const Header& h) {
    if (h.pos_begin < 0) return Error{Fault::seek, h.pos_begin, -1, 0, 0, h.pos_begin};
    return Error{};
}
inline Error check_event(const Header& h, std::int64_t at) {
    if (h.nsamples < 0) return Error{Fault::negative_nsamples, at, h.nsamples, 0, 0, at};
    return Error{};
}

// ---------------------------------------------------------------------------
// A source over bytes in memory: [data, data + size) is the whole file.

class SpanSource {
public:
    SpanSource(const unsigned char* data, std::size_t size)
        : data_(data), size_(static_cast<std::int64_t>(size)) {}

    std::size_t read(unsigned char*, std::size_t size, std::size_t count, const unsigned char*& data) {
        const std::size_t items = available(size, count);
        data = data_ + (pos_ < size_ ? pos_ : size_);
        advance(size, count);
        return items;
    }
    std::size_t skip_items(std::size_t size, std::size_t count) {
        const std::size_t items = available(size, count);
        advance(size, count);
        return items;
    }
    int seek(std::int64_t offset, int whence) {
        const std::int64_t target = whence == SEEK_SET ? offset : pos_ + offset;
        if (target < 0) return -1;
        pos_ = target;
        return 0;
    }
    int seek_end(std::int64_t& size) {
        pos_ = size_;
        size = size_;
        return 0;
    }
    std::int64_t tell() const { return pos_; }

private:
    std::size_t available(std::size_t size, std::size_t count) const {
        const std::int64_t left = pos_ < size_ ? size_ - pos_ : 0;
        const std::size_t whole = static_cast<std::size_t>(left) / size;
        return whole < count ? whole : count;
    }
    // A short read consumes what was there, as fread does.
    void advance(std::size_t size, std::size_t count) {
        const std::int64_t want = static_cast<std::int64_t>(size * count);
        const std::int64_t left = pos_ < size_ ? size_ - pos_ : 0;
        pos_ += want < left ? want : left;
    }

    const unsigned char* data_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Entry points over a byte span (the whole file in memory), for fuzzing and
// tests.

// Decode the header of the file [data, data + size).
Error decode_header(const unsigned char* data, std::size_t size, Header& h);

// Walk the event records of the file [data, data + size) with header h, as
// the readers do: from pos_begin to the end, checking every record.  Counts
// the good records in `events`.  When `rows` is given (nchannels * nsamples
// values), each event is decoded into it (zeroed first) and its tag is
// appended to `tags` if given.
Error decode_events(const unsigned char* data, std::size_t size, const Header& h, std::int64_t& events,
                    double* rows = nullptr, std::vector<std::int32_t>* tags = nullptr);

}  // namespace lma
}  // namespace ionarc
