// Pulses straight from the stored data of an LMA file: plain C++, no Python.
//
// A batch is planned as the batch reader plans it (every record checked by
// the format's rules), then its events are decoded once into the stored
// stretches of the selected channels, calibrated as the readers calibrate
// them (gain * (sample - baseline), float64), and the constant-fraction
// discriminator runs on those stretches (pulses::StretchFinder), split over
// threads by event.  No full waveform is written out: the work and memory
// are those of the stored samples and the pulses.  The pulses are those
// that pulses::find_pulses gives on the rows that the batch reader fills.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "common/no_init.hpp"
#include "lma/lma_batch.hpp"
#include "pulses/pulses.hpp"

namespace ionarc {
namespace lma {

struct BatchPulses {
    std::vector<std::int32_t> tags;
    std::vector<std::int64_t> offsets;          // byte offset of each event record
    std::vector<pulses::Result> channels;       // per selected channel, in `select` order
    // A stored value that fails the pulse finding (not finite, from the
    // channel's gain, or a signal out of range): the first in event order,
    // then in `select` order.
    bool failed = false;
    std::int64_t bad_event = 0;
    std::size_t bad_channel = 0;  // position in `select`
    pulses::BadSample bad;
};

// Working memory of next_pulses, kept from one batch to the next so that
// the memory of the stored values and of the pulses is not requested (and
// faulted in) anew each time.  One set per reader.
struct PulseScratch {
    struct Chunk {
        // Per selected channel, the stored stretches of the event being
        // decoded, pointing into the piece's bytes (calibrated by the finder).
        std::vector<std::vector<pulses::RawStretch>> cells;
        // The worker's finders, one per selected channel, kept while the
        // options and the waveforms' length stay the same.
        std::vector<std::unique_ptr<pulses::StretchFinder>> finders;
    };
    // The pulses of one chunk of events.
    struct Part {
        std::int64_t first = 0;                    // the batch's number of its first event
        std::vector<std::int32_t> tags;
        std::vector<std::int64_t> offsets;
        std::vector<pulses::Found> found;          // per selected channel
        std::vector<std::int64_t> counts;          // per event and selected channel
        bool cut = false;                          // a record cut since the plan ends the chunk ...
        Error cut_error;                           // ... so
        bool failed = false;
        std::int64_t bad_event = 0;
        std::size_t bad_channel = 0;
        pulses::BadSample bad;
        std::exception_ptr error;
    };
    PulseScratch() = default;
    PulseScratch(const PulseScratch&) = delete;
    PulseScratch& operator=(const PulseScratch&) = delete;
    PulseScratch(PulseScratch&&) = default;
    PulseScratch& operator=(PulseScratch&& other) noexcept {
        release();
        chunks = std::move(other.chunks);
        spare = std::move(other.spare);
        parts = std::move(other.parts);
        return *this;
    }
    ~PulseScratch() { release(); }
    // The pieces' memory goes back to the windows kept for every file.
    void release() {
        for (auto& b : spare) recycle_bytes(std::move(b));
        spare.clear();
    }

    std::vector<Chunk> chunks;  // one per worker
    // Memory of the pieces' bytes, given back when a piece is done.
    std::vector<Bytes> spare;
    // Parts of the last batch, their memory kept for the next.
    std::vector<std::unique_ptr<Part>> parts;
};

// Plan and decode the next batch of at most max_events events of `file` and
// find the pulses of the used channels at positions `select` (distinct,
// each below the header's nchannels), with options[j] for select[j].
// Returns the number of events (0 at the end of the file, or with `damage`
// set when the next record is damaged: the events before a damaged record
// come in a batch of their own first).  threads == 0: one per core.  The
// batch is planned in pieces that the read window holds (reads of 1 MiB at
// most; each record checked, the payloads skipped, the record offsets
// kept), one worker at a time; a piece's bytes then leave the window, and
// its events go out in chunks that every worker thread (the calling thread
// one of them) decodes and analyses on its own, while the next piece is
// planned: each event's pulses are found as soon as it is decoded, while its
// values are in the core's cache.  Memory: at most three pieces (read
// windows) per file, the stretches of one event per worker, and the pulses
// of the batch (kept in `scratch` for the next).
// Options are checked (std::invalid_argument).
// With max_bytes >= 0 the batch also ends (after one event at least) before
// its records' bytes exceed max_bytes.
std::int64_t next_pulses(BatchFile& file, std::int64_t max_events, const std::vector<int>& select,
                         const std::vector<pulses::Options>& options, unsigned threads, BatchPulses& out,
                         Error& damage, PulseScratch& scratch, std::int64_t max_bytes = -1);

}  // namespace lma
}  // namespace ionarc
