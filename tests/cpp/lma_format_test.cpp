// Runs the LMA decoding rules over whole files held in memory, with no
// Python, as a fuzz harness would, and checks that the batch reader (file
// descriptor, read window, plan and fill) gives the same events and values.
// For each file named on the command line prints one line:
//   header <class> <message>                     the header is damaged
//   events <n> <tag>... [<class> <message>]      n good events, then the failure if any
//   skip                                          an event matrix too large to try
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <vector>

#include "lma/lma_batch.hpp"
#include "lma/lma_format.hpp"

using namespace ionarc::lma;

static const char* class_name(Fault f) {
    switch (error_class(f)) {
        case ErrorClass::os:
            return "OSError";
        case ErrorClass::index:
            return "IndexError";
        case ErrorClass::value:
            return "ValueError";
    }
    return "?";
}

// Read the file in batches of 3 events and compare with decoding the bytes
// in memory event by event.
static bool batches_agree(const char* path, const Header& h, const std::vector<unsigned char>& data,
                          const std::vector<std::int32_t>& tags, const Error& error) {
    BatchFile file;
    if (file.open(path).kind != OpenStatus::ok) return false;
    const std::size_t nch = static_cast<std::size_t>(h.nchannels);
    const std::size_t ns = static_cast<std::size_t>(h.nsamples > 0 ? h.nsamples : 0);
    std::vector<double> want(nch * ns);
    SpanSource span(data.data(), data.size());
    std::vector<double*> want_rows(nch);
    for (std::size_t i = 0; i < nch; ++i) want_rows[i] = want.data() + i * ns;
    RowSink<double> want_sink{want_rows.data()};
    std::int64_t at = h.pos_begin;
    span.seek(at, SEEK_SET);
    std::size_t seen = 0;
    for (int round = 0;; ++round) {
        Error damage;
        const std::int64_t n = file.plan(3, damage);
        if (n == 0) return seen == tags.size() && damage.fault == error.fault && damage.offset == error.offset;
        // every other batch in recycled (dirty) memory, the others zeroed
        std::vector<double> out(nch * ns * static_cast<std::size_t>(n), round % 2 ? 7.0 : 0.0);
        std::vector<double*> outs(nch);
        std::unique_ptr<bool[]> clear(new bool[nch + 1]);
        for (std::size_t i = 0; i < nch; ++i) {
            outs[i] = i % 2 ? nullptr : out.data() + i * ns * static_cast<std::size_t>(n);
            clear[i] = round % 2 != 0;
        }
        std::vector<std::int32_t> got_tags(static_cast<std::size_t>(n));
        std::vector<std::int64_t> offsets(static_cast<std::size_t>(n));
        if (file.fill(n, outs.data(), clear.get(), got_tags.data(), offsets.data(), damage) != n || damage)
            return false;
        for (std::int64_t e = 0; e < n; ++e, ++seen) {
            if (seen >= tags.size() || got_tags[static_cast<std::size_t>(e)] != tags[seen]) return false;
            if (offsets[static_cast<std::size_t>(e)] != at) return false;
            std::fill(want.begin(), want.end(), 0.0);
            std::int32_t tag = 0;
            if (decode_event(span, h, want_sink, at, tag)) return false;
            for (std::size_t i = 0; i < nch; i += 2) {
                const double* row = outs[i] + static_cast<std::size_t>(e) * ns;
                if (std::memcmp(row, want_rows[i], ns * sizeof(double)) != 0) return false;
            }
        }
    }
}

int main(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        std::ifstream in(argv[k], std::ios::binary);
        std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Header h;
        Error e = decode_header(data.data(), data.size(), h);
        if (e) {
            std::printf("header %s %s\n", class_name(e.fault), message(e).c_str());
            continue;
        }
        const long long cells = static_cast<long long>(h.nchannels) * (h.nsamples > 0 ? h.nsamples : 0);
        if (cells > (1 << 20)) {
            std::printf("skip\n");
            continue;
        }
        // Exactly the values' room, so that a write out of the rows is caught.
        std::vector<double> rows(static_cast<size_t>(cells));
        std::vector<std::int32_t> tags;
        std::int64_t events = 0;
        e = decode_events(data.data(), data.size(), h, events, rows.data(), &tags);
        std::int64_t checked = 0;
        const Error e2 = decode_events(data.data(), data.size(), h, checked);
        if (checked != events || e2.fault != e.fault || e2.offset != e.offset) {
            std::printf("checking and decoding disagree\n");
            return 1;
        }
        if (!batches_agree(argv[k], h, data, tags, e)) {
            std::printf("batch reader disagrees on %s\n", argv[k]);
            return 1;
        }
        std::printf("events %lld", static_cast<long long>(events));
        for (std::int32_t t : tags) std::printf(" %d", t);
        if (e) std::printf(" %s %s", class_name(e.fault), message(e).c_str());
        std::printf("\n");
    }
    return 0;
}
