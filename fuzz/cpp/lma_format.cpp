// The LMA decoding shared by every reader, over the fuzzer's bytes as a whole
// file: the header and event decoding over a byte span (decode_header,
// decode_events, decode_event) and the batch reader's plan and fill over the
// same bytes written to a file.
//
// The first byte picks the shape of the file: the raw bytes after it, or a header
// built from a few bytes (few channels, small nsamples, gains that are 0,
// nan, inf or arbitrary) followed by the rest as event records, so that most
// inputs reach deep into the events.
//
// Checks, for any input:
// - every value a decoder places lies inside its row [0, nsamples) of a used
//   channel (a sink that checks each store and fill), and the rows handed to
//   decode_events are exactly big enough (ASan sees a write past them);
// - the pointer walk over ordinary records (fast_event) agrees with the full
//   decoder wherever it takes a record: same end, tag and values;
// - checking alone (no values kept) and decoding give the same event count,
//   fault, field offset and record offset;
// - an error has a message and a class consistent with its fault;
// - the batch reader (file descriptor, read window, plan, fill into double or
//   float outputs, fresh or dirty, any channel selection, any batch size)
//   gives the same tags, record offsets and values, bit for bit, as decoding
//   the span event by event, and ends with the same damage.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "lma/lma_batch.hpp"
#include "lma/lma_format.hpp"

using namespace ionarc::lma;

namespace {

// Event matrices larger than this are only checked, not decoded into rows.
constexpr std::int64_t kMaxCells = std::int64_t(1) << 15;

void put_i16(std::vector<unsigned char> &out, std::size_t at, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    out[at] = static_cast<unsigned char>(u);
    out[at + 1] = static_cast<unsigned char>(u >> 8);
}
void put_u32(std::vector<unsigned char> &out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(v >> (8 * k));
}
void put_f64(std::vector<unsigned char> &out, std::size_t at, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    put_u32(out, at, static_cast<std::uint32_t>(bits));
    put_u32(out, at + 4, static_cast<std::uint32_t>(bits >> 32));
}

// A well-formed header of a few channels, then the rest of the input.
std::vector<unsigned char> built_file(fuzz::Input &in, const std::uint8_t *data, std::size_t size) {
    const unsigned n = 1 + in.below(6);  // digitizer channels
    const std::uint32_t mask = in.byte() | (in.byte() << 8);
    unsigned used = 0;
    for (unsigned j = 0; j < n && j < 32; ++j) used += (mask >> j) & 1u;
    const std::size_t head = kGeneralBlock + kChannelBlock * used;
    std::vector<unsigned char> out(head, 0);
    // Sometimes a pos_begin that points elsewhere than the end of the header.
    const int shift = in.below(8) == 0 ? static_cast<int>(in.below(9)) - 4 : 0;
    put_u32(out, 0, static_cast<std::uint32_t>(static_cast<std::int64_t>(head) - 4 + shift));
    put_i16(out, 4, static_cast<std::int16_t>(n));
    put_f64(out, 8, 1e-9);
    const std::int32_t nsamples = static_cast<std::int32_t>(in.below(40)) - 2;
    put_u32(out, 16, static_cast<std::uint32_t>(nsamples));
    put_u32(out, 40, mask);
    for (unsigned k = 0; k < used; ++k) {
        const std::size_t at = kGeneralBlock + kChannelBlock * k;
        double gain;
        switch (in.below(6)) {
            case 0: gain = 0.0; break;
            case 1: gain = std::numeric_limits<double>::quiet_NaN(); break;
            case 2: gain = std::numeric_limits<double>::infinity(); break;
            case 3: gain = in.raw<double>(); break;
            default: gain = 0.5 * (1 + in.below(4)); break;
        }
        put_f64(out, at + 4, gain);
        put_i16(out, at + 12, static_cast<std::int16_t>(static_cast<int>(in.below(7)) - 3));
    }
    const std::size_t used_bytes = size - in.left();
    out.insert(out.end(), data + used_bytes, data + size);
    return out;
}

// A sink that checks every position it is given, then writes the values.
struct CheckingSink {
    std::int32_t nchannels;
    std::int64_t nsamples;
    double *const *rows;

    bool wants(std::int32_t i) const {
        FUZZ_CHECK(i >= 0 && i < nchannels);
        return true;
    }
    void store(std::int32_t i, std::int64_t j, const unsigned char *raw, std::size_t n, double gain,
               double baseline) {
        FUZZ_CHECK(i >= 0 && i < nchannels);
        FUZZ_CHECK(j >= 0 && j + static_cast<std::int64_t>(n) <= nsamples);
        calibrate(raw, n, gain, baseline, rows[i] + j);
    }
    void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v) {
        FUZZ_CHECK(i >= 0 && i < nchannels);
        FUZZ_CHECK(j >= 0 && n >= 0 && j + n <= nsamples);
        for (std::int64_t k = 0; k < n; ++k) rows[i][j + k] = v;
    }
};

bool same_error(const Error &a, const Error &b) {
    return a.fault == b.fault && a.offset == b.offset && a.value == b.value && a.extent == b.extent &&
           a.record == b.record;
}

void check_message(const Error &e) {
    if (!e) {
        FUZZ_CHECK(message(e).empty());
        return;
    }
    FUZZ_CHECK(!message(e).empty());
    switch (e.fault) {
        case Fault::zero_length:
            FUZZ_CHECK(error_class(e.fault) == ErrorClass::index);
            break;
        case Fault::negative_length:
        case Fault::shape:
        case Fault::negative_nsamples:
            FUZZ_CHECK(error_class(e.fault) == ErrorClass::value);
            break;
        default:
            FUZZ_CHECK(error_class(e.fault) == ErrorClass::os);
    }
}

// Every event of the span, decoded one by one into rows (with tags and
// record offsets), and the error that ends them.
struct Decoded {
    std::vector<std::int32_t> tags;
    std::vector<std::int64_t> offsets;
    std::vector<double> values;  // events x nchannels x nsamples
    Error error;
};

Decoded decode_all(const std::vector<unsigned char> &file, const Header &h) {
    Decoded out;
    out.error = check_event_part(h);
    if (out.error) return out;
    const std::size_t nch = static_cast<std::size_t>(h.nchannels);
    const std::size_t ns = static_cast<std::size_t>(h.nsamples > 0 ? h.nsamples : 0);
    SpanSource span(file.data(), file.size());
    std::int64_t at = h.pos_begin;
    span.seek(at, SEEK_SET);
    std::vector<double> rows(nch * ns);
    std::vector<double *> pointers(nch);
    for (std::size_t i = 0; i < nch; ++i) pointers[i] = rows.data() + i * ns;
    CheckingSink sink{h.nchannels, h.nsamples, pointers.data()};
    // The pointer walk over ordinary records, beside the full decoder.
    std::vector<double> fast_rows(nch * ns);
    std::vector<double *> fast_pointers(nch);
    for (std::size_t i = 0; i < nch; ++i) fast_pointers[i] = fast_rows.data() + i * ns;
    CheckingSink fast_sink{h.nchannels, h.nsamples, fast_pointers.data()};
    while (at < static_cast<std::int64_t>(file.size())) {
        out.error = check_event(h, at);
        if (out.error) return out;
        std::fill(rows.begin(), rows.end(), 0.0);
        std::fill(fast_rows.begin(), fast_rows.end(), 0.0);
        const std::int64_t record = at;
        std::int32_t tag = 0, fast_tag = 0;
        const unsigned char *start = file.data() + record;
        const unsigned char *past = fast_event(start, file.data() + file.size(), h, fast_sink, fast_tag);
        out.error = decode_event(span, h, sink, at, tag);
        if (past != nullptr) {
            // An ordinary record: the full decoder takes it as it is, to the same end.
            FUZZ_CHECK(!out.error && at == record + (past - start) && tag == fast_tag);
            FUZZ_CHECK(rows.empty() || std::memcmp(rows.data(), fast_rows.data(), rows.size() * sizeof(double)) == 0);
        }
        if (out.error) return out;
        // (with no channel the horpos skip may end past the file)
        FUZZ_CHECK(at > record && (at <= static_cast<std::int64_t>(file.size()) || h.nchannels == 0));
        out.tags.push_back(tag);
        out.offsets.push_back(record);
        out.values.insert(out.values.end(), rows.begin(), rows.end());
    }
    return out;
}

// The scratch file of this process for the batch reader.
const std::string &scratch_path() {
    static std::string path;
    if (path.empty()) {
        const char *dirs[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
        for (const char *dir : dirs) {
            if (dir == nullptr || access(dir, W_OK) != 0) continue;
            std::string name = std::string(dir) + "/ionarc-lma-format-XXXXXX";
            const int fd = mkstemp(&name[0]);
            if (fd < 0) continue;
            close(fd);
            path = name;
            std::atexit([] { unlink(scratch_path().c_str()); });
            break;
        }
        FUZZ_CHECK(!path.empty());
    }
    return path;
}

void write_file(const std::vector<unsigned char> &file) {
    const int fd = open(scratch_path().c_str(), O_WRONLY | O_TRUNC);
    FUZZ_CHECK(fd >= 0);
    std::size_t done = 0;
    while (done < file.size()) {
        const ssize_t r = write(fd, file.data() + done, file.size() - done);
        FUZZ_CHECK(r > 0);
        done += static_cast<std::size_t>(r);
    }
    close(fd);
}

template <class T>
void check_batches(fuzz::Input &in, const Header &h, const Decoded &want, const std::vector<unsigned char> &bytes) {
    BatchFile file;
    const OpenStatus status = file.open(scratch_path());
    FUZZ_CHECK(status.kind == OpenStatus::ok);
    FUZZ_CHECK(file.header().nchannels == h.nchannels && file.header().nsamples == h.nsamples &&
               file.header().pos_begin == h.pos_begin && file.header().channels == h.channels);
    const std::size_t nch = static_cast<std::size_t>(h.nchannels);
    const std::size_t ns = static_cast<std::size_t>(h.nsamples > 0 ? h.nsamples : 0);
    std::vector<bool> keep(nch);
    for (std::size_t i = 0; i < nch; ++i) keep[i] = in.below(4) != 0;
    std::size_t seen = 0;
    for (int round = 0; round < 64; ++round) {
        Error damage;
        const std::int64_t step = 1 + in.below(5);
        const std::int64_t n = file.plan(step, damage);
        FUZZ_CHECK(n >= 0 && n <= step);
        if (n == 0) {
            FUZZ_CHECK(seen == want.tags.size());
            FUZZ_CHECK(same_error(damage, want.error));
            return;
        }
        FUZZ_CHECK(!damage);
        FUZZ_CHECK(seen + static_cast<std::size_t>(n) <= want.tags.size());
        // Outputs of exactly the batch's size, dirty (to be cleared) or zero.
        const bool dirty = in.flip();
        std::vector<std::vector<T>> outs(nch);
        std::vector<T *> pointers(nch, nullptr);
        std::unique_ptr<bool[]> clear(new bool[nch + 1]);
        for (std::size_t i = 0; i < nch; ++i) {
            clear[i] = dirty;
            if (!keep[i]) continue;
            outs[i].assign(ns * static_cast<std::size_t>(n), dirty ? T(7) : T(0));
            pointers[i] = outs[i].data();
        }
        std::vector<std::int32_t> tags(static_cast<std::size_t>(n));
        std::vector<std::int64_t> offsets(static_cast<std::size_t>(n));
        // Now and then the file is cut after the plan, somewhere in the
        // planned events: the batch must hold what the rules give for the
        // bytes left, and end at the record that the cut damaged.
        const std::int64_t first = want.offsets[seen];
        const std::int64_t past = seen + static_cast<std::size_t>(n) < want.offsets.size()
                                      ? want.offsets[seen + static_cast<std::size_t>(n)]
                                  : want.error ? want.error.record
                                               : h.pos_end;
        const bool cut = in.below(8) == 0 && past > first;
        const std::int64_t pick = static_cast<std::int64_t>(in.below(256) << 8 | in.below(256));
        const std::int64_t cut_at = cut ? first + pick % (past - first) : past;
        if (cut) FUZZ_CHECK(truncate(scratch_path().c_str(), static_cast<off_t>(cut_at)) == 0);
        Error e;
        const std::int64_t filled = file.fill(n, pointers.data(), clear.get(), tags.data(), offsets.data(), e);
        FUZZ_CHECK(filled >= 0 && filled <= n && (!e || filled == 0));
        if (!cut) {
            FUZZ_CHECK(filled == n);  // the file did not change since it was planned
        } else {
            const Decoded now = decode_all(std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut_at), h);
            FUZZ_CHECK(now.tags.size() >= seen);  // the events before `seen` stand
            FUZZ_CHECK(static_cast<std::size_t>(filled) == std::min(now.tags.size() - seen, static_cast<std::size_t>(n)));
            if (filled < n) {
                if (now.error) FUZZ_CHECK(file.position() == now.error.record);
                if (filled > 0 || !e) FUZZ_CHECK(file.plan(1, e) == 0);
                FUZZ_CHECK(same_error(e, now.error));  // none when the cut fell between records
            }
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(filled); ++k, ++seen) {
            FUZZ_CHECK(tags[k] == want.tags[seen] && offsets[k] == want.offsets[seen]);
            for (std::size_t i = 0; i < nch; ++i) {
                if (!keep[i]) continue;
                for (std::size_t j = 0; j < ns; ++j) {
                    const T got = outs[i][k * ns + j];
                    const T expected = static_cast<T>(want.values[(seen * nch + i) * ns + j]);
                    FUZZ_CHECK(std::memcmp(&got, &expected, sizeof got) == 0 ||
                               (std::isnan(got) && std::isnan(expected)));
                }
            }
        }
        if (cut) return;  // the rest of the file is not the one decoded above
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    std::vector<unsigned char> file;
    if (in.flip()) {
        file = built_file(in, data, size);
    } else if (size > 0) {
        file.assign(data + 1, data + size);
    }

    Header h;
    const Error he = decode_header(file.data(), file.size(), h);
    check_message(he);
    if (he) {
        FUZZ_CHECK(he.fault == Fault::read && he.record == kInHeader);
        BatchFile batch;
        write_file(file);
        const OpenStatus status = batch.open(scratch_path());
        FUZZ_CHECK(status.kind == OpenStatus::header && same_error(status.error, he));
        return 0;
    }
    FUZZ_CHECK(h.nchannels >= 0 && h.nchannels <= 32);
    FUZZ_CHECK(h.channels.size() == static_cast<std::size_t>(h.nchannels));
    FUZZ_CHECK(h.channel_info.size() == h.channels.size());
    for (std::size_t i = 1; i < h.channels.size(); ++i) FUZZ_CHECK(h.channels[i - 1] < h.channels[i]);
    FUZZ_CHECK(h.pos_end == static_cast<std::int64_t>(file.size()));

    std::int64_t checked = 0;
    const Error ce = decode_events(file.data(), file.size(), h, checked);
    check_message(ce);
    FUZZ_CHECK(checked >= 0);
    if (ce) FUZZ_CHECK(ce.record != kInHeader);

    const std::int64_t cells = static_cast<std::int64_t>(h.nchannels) * (h.nsamples > 0 ? h.nsamples : 0);
    if (cells > kMaxCells) return 0;

    // Rows of exactly the event's size.
    std::vector<double> rows(static_cast<std::size_t>(cells));
    std::vector<std::int32_t> tags;
    std::int64_t events = 0;
    const Error de = decode_events(file.data(), file.size(), h, events, rows.data(), &tags);
    FUZZ_CHECK(events == checked && same_error(de, ce));
    FUZZ_CHECK(tags.size() == static_cast<std::size_t>(events));

    const Decoded want = decode_all(file, h);
    FUZZ_CHECK(want.tags == tags && same_error(want.error, ce));
    if (!ce && !want.tags.empty() && cells > 0) {  // the rows hold the last event
        const std::size_t last = static_cast<std::size_t>(cells) * (want.tags.size() - 1);
        FUZZ_CHECK(std::memcmp(want.values.data() + last, rows.data(), rows.size() * sizeof(double)) == 0);
    }

    write_file(file);
    if (in.flip()) {
        check_batches<float>(in, h, want, file);
    } else {
        check_batches<double>(in, h, want, file);
    }
    return 0;
}
