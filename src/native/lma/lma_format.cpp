// The LMA file format: messages and the entry points over byte spans.
#include "lma/lma_format.hpp"

#include <algorithm>

namespace ionarc {
namespace lma {

// Read and seek faults take the default, so a fault added to the enum without its own case is also
// reported as an OS error.
ErrorClass error_class(Fault fault) {
    switch (fault) {
        case Fault::zero_length:
            return ErrorClass::index;
        case Fault::negative_length:
        case Fault::shape:
        case Fault::negative_nsamples:
            return ErrorClass::value;
        default:
            return ErrorClass::os;
    }
}

// The shape text puts the pulse length first and the range size second: value 5 and extent 3 give
// "(5,) into shape (3,)".
std::string message(const Error& e) {
    switch (e.fault) {
        case Fault::none:
            return std::string();
        case Fault::read:
            return "Fail to read a block: " + std::to_string(e.value) + "!";
        case Fault::seek:
            return "Fail to seek a position: " + std::to_string(e.value) + "!";
        case Fault::zero_length:
            return "Out of bounds on buffer access (axis 0)";
        case Fault::negative_length:
        case Fault::negative_nsamples:
            return "negative dimensions are not allowed";
        case Fault::shape:
            return "could not broadcast input array from shape (" + std::to_string(e.value) + ",) into shape (" +
                   std::to_string(e.extent) + ",)";
    }
    return std::string();
}

Error decode_header(const unsigned char* data, std::size_t size, Header& h) {
    SpanSource in(data, size);
    return read_header(in, h);
}

// Each event overwrites the last in `rows`, so after success it holds the final event, and after a
// failure perhaps a partly decoded one. `tags` is appended to, never cleared.
Error decode_events(const unsigned char* data, std::size_t size, const Header& h, std::int64_t& events,
                    double* rows, std::vector<std::int32_t>* tags) {
    events = 0;
    Error e = check_event_part(h);
    if (e) return e;
    SpanSource in(data, size);
    std::int64_t at = h.pos_begin;
    // The result can be ignored because check_event_part has already refused a negative pos_begin.
    in.seek(at, SEEK_SET);
    const std::int64_t end = static_cast<std::int64_t>(size);
    std::vector<double*> pointers;
    if (rows != nullptr) {
        for (std::int32_t i = 0; i < h.nchannels; ++i) {
            // With 100 samples, channel 2 starts at rows + 200. The clamp keeps a negative
            // nsamples from becoming a huge offset before check_event rejects it.
            pointers.push_back(rows + static_cast<std::size_t>(i) * static_cast<std::size_t>(std::max(h.nsamples, 0)));
        }
    }
    RowSink<double> values{pointers.data()};
    NullSink check;
    // A pos_begin at or past the end gives zero events and no error.
    while (at < end) {
        e = check_event(h, at);
        if (e) return e;
        std::int32_t tag = 0;
        if (rows != nullptr) {
            // Pulses write only their own ranges, so without this the previous event's values
            // would show through.
            std::fill(rows, rows + pointers.size() * static_cast<std::size_t>(h.nsamples), 0.0);
            e = decode_event(in, h, values, at, tag);
        } else {
            // Samples are skipped, yet pulse lengths and ranges are still checked.
            e = decode_event(in, h, check, at, tag);
        }
        if (e) return e;
        ++events;
        if (tags != nullptr) tags->push_back(tag);
    }
    return Error{};
}

}  // namespace lma
}  // namespace ionarc
