// Runs the LMA decoding rules over whole files held in memory, with no
// Python, as a fuzz harness would.  For each file named on the command line
// prints one line:
//   header <class> <message>                     the header is damaged
//   events <n> <tag>... [<class> <message>]      n good events, then the failure if any
//   skip                                          an event matrix too large to try
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "ionarc/lma_format.hpp"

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
        std::printf("events %lld", static_cast<long long>(events));
        for (std::int32_t t : tags) std::printf(" %d", t);
        if (e) std::printf(" %s %s", class_name(e.fault), message(e).c_str());
        std::printf("\n");
    }
    return 0;
}
