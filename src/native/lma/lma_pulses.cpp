// Pulses straight from the stored data of an LMA file.
#include "lma/lma_pulses.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ionarc {
namespace lma {

namespace {

// Collects the stored stretches of the selected channels of a batch in
// decoding order, as read: they are calibrated later, outside the section
// where one thread at a time decodes.
struct StretchSink {
    StretchSink(const std::vector<int>& s, PulseScratch::Chunk& c) : slot(s), chunk(c) {}
    const std::vector<int>& slot;  // per used channel: position in the selection, or -1
    PulseScratch::Chunk& chunk;
    std::int64_t event = 0;

    void begin_event(std::int64_t k) { event = k; }
    bool wants(std::int32_t i) const { return slot[static_cast<std::size_t>(i)] >= 0; }
    void store(std::int32_t i, std::int64_t j, const unsigned char* raw, std::size_t n, double gain,
               double baseline) {
        if (n == 0) return;
        const std::size_t bytes = chunk.raw.size();
        chunk.raw.resize(bytes + 2 * n);  // not zero-filled: written at once
        std::memcpy(chunk.raw.data() + bytes, raw, 2 * n);
        chunk.entries.push_back(PulseScratch::Entry{event, slot[static_cast<std::size_t>(i)], j,
                                                    static_cast<std::int64_t>(n), bytes, gain, baseline, false});
    }
    void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v) {
        if (n <= 0) return;
        chunk.entries.push_back(PulseScratch::Entry{event, slot[static_cast<std::size_t>(i)], j, n, 0, v, 0.0, true});
    }
};

// The pulses of the events [begin, end) of one part.
struct Part {
    std::vector<pulses::Found> found;               // per selected channel
    std::vector<std::int64_t> counts;               // per event and selected channel
    bool failed = false;
    std::int64_t bad_event = 0;
    std::size_t bad_channel = 0;
    pulses::BadSample bad;
    std::exception_ptr error;
};

bool same_options(const pulses::Options& a, const pulses::Options& b) {
    return a.threshold == b.threshold && a.fraction == b.fraction && a.delay == b.delay && a.polarity == b.polarity &&
           a.baseline == b.baseline && a.baseline_samples == b.baseline_samples && a.dead_time == b.dead_time &&
           a.interpolation == b.interpolation && a.sample_interval == b.sample_interval &&
           (a.baseline_value == b.baseline_value ||
            (std::isnan(a.baseline_value) && std::isnan(b.baseline_value)));
}

// A worker's finders for `options`: those of the last batch when they fit.
void keep_finders(std::vector<std::unique_ptr<pulses::StretchFinder>>& finders,
                  const std::vector<pulses::Options>& options, std::int64_t nsamples) {
    bool fit = finders.size() == options.size();
    for (std::size_t j = 0; fit && j < options.size(); ++j)
        fit = finders[j]->nsamples() == nsamples && same_options(finders[j]->options(), options[j]);
    if (fit) return;
    finders.clear();
    for (const auto& o : options) finders.emplace_back(new pulses::StretchFinder(o, nsamples));
}

}  // namespace

std::int64_t next_pulses(BatchFile& file, std::int64_t max_events, const std::vector<int>& select,
                         const std::vector<pulses::Options>& options, unsigned threads, BatchPulses& out,
                         Error& damage, PulseScratch& scratch, std::int64_t max_bytes) {
    out = BatchPulses();
    damage = Error{};
    if (options.size() != select.size()) throw std::invalid_argument("one set of options per selected channel");
    for (const auto& o : options) pulses::check_options(o);
    const Header& h = file.header();
    std::vector<int> slot(static_cast<std::size_t>(std::max(h.nchannels, 0)), -1);
    for (std::size_t j = 0; j < select.size(); ++j) {
        const int i = select[j];
        if (i < 0 || i >= h.nchannels || slot[static_cast<std::size_t>(i)] >= 0)
            throw std::invalid_argument("select must hold distinct positions of used channels");
        slot[static_cast<std::size_t>(i)] = static_cast<int>(j);
    }
    // The batch is planned in pieces that the read window holds, each when
    // the last is decoded: a piece's bytes are then read once, and the
    // planning of one piece goes on beside the pulse finding of the last.
    const std::int64_t start = file.position();
    std::int64_t n = file.plan(max_events, damage, true, max_bytes);
    if (n == 0) return 0;

    out.tags.resize(static_cast<std::size_t>(n));
    out.offsets.resize(static_cast<std::size_t>(n));
    const std::size_t nsel = select.size();
    out.channels.resize(nsel);
    for (auto& res : out.channels) {
        res.offsets.reserve(static_cast<std::size_t>(n) + 1);
        res.offsets.push_back(0);
    }
    const std::int64_t nsamples = h.nsamples;
    // Chunks small enough that a chunk's stored values stay in the cache of
    // the core that decodes them until it has found their pulses.
    constexpr std::int64_t chunk = 128;
    const std::int64_t expected = n < max_events ? max_events : n;  // more pieces may follow
    const auto workers = static_cast<std::size_t>(thread_count(threads, expected / chunk + 1, 1));
    if (scratch.chunks.size() < workers) scratch.chunks.resize(workers);

    // Decoding, one worker at a time, in file order.
    std::mutex decoding;
    std::int64_t done = 0;        // events decoded
    std::int64_t planned = n;     // events planned (decoded or not)
    bool ended = false;           // a cut since the plan ended the batch, or no piece is left
    bool stop = false;            // a worker failed: no more chunks
    std::int64_t next_seq = 0;    // chunks decoded
    std::exception_ptr decode_error;
    // Per chunk in file order: its pulses, found by the worker that decoded it.
    std::vector<std::unique_ptr<Part>> results;

    // Decode the next chunk into `c`; its place in file order, or -1 when
    // there is none. Called with `decoding` held.
    auto decode = [&](PulseScratch::Chunk& c) -> std::int64_t {
        c.first = done;
        c.events = 0;
        if (ended || stop) return -1;
        if (done >= planned) {
            // The next piece. A damaged record that ends it (or the last
            // piece) is reported by the next batch's plan: the events
            // before it come first.
            Error later;
            const std::int64_t used = file.position() - start;
            const std::int64_t more =
                planned < max_events ? file.plan(max_events - planned, later, true,
                                                 max_bytes < 0 ? -1 : std::max<std::int64_t>(max_bytes - used, 0), true)
                                     : 0;
            if (more == 0) {
                ended = true;
                return -1;
            }
            planned += more;
            out.tags.resize(static_cast<std::size_t>(planned));
            out.offsets.resize(static_cast<std::size_t>(planned));
        }
        const std::int64_t m = std::min(chunk, planned - done);
        c.raw.clear();
        c.entries.clear();
        StretchSink sink(slot, c);
        Error cut;
        const std::int64_t decoded = file.decode(m, sink, out.tags.data() + done, out.offsets.data() + done, cut);
        if (decoded < m) {
            // A cut since the plan: the events before it stand. The record it
            // damaged is reported now when no event comes before it, else by
            // the next plan.
            ended = true;
            if (done == 0 && decoded == 0) damage = cut;
            while (!c.entries.empty() && c.entries.back().event >= decoded) c.entries.pop_back();
        }
        c.events = decoded;
        done += decoded;
        if (decoded == 0) return -1;
        results.emplace_back(new Part());
        return next_seq++;
    };

    // The stretches of event k (of the chunk) and selected channel j are
    // entries [index[k * nsel + j], index[k * nsel + j + 1]) of `stretches`.
    auto arrange = [&](PulseScratch::Chunk& c) {
        const std::size_t cells = static_cast<std::size_t>(c.events) * nsel;
        c.index.assign(cells + 1, 0);
        for (const auto& en : c.entries)
            ++c.index[static_cast<std::size_t>(en.event) * nsel + static_cast<std::size_t>(en.slot) + 1];
        for (std::size_t k = 0; k < cells; ++k) c.index[k + 1] += c.index[k];
        c.stretches.resize(c.entries.size());
        // Entries come event by event and, within an event, channel by
        // channel: with the selection in channel order, each cell's entries
        // are together, in order.  The raw samples are calibrated by the finder.
        c.next.assign(c.index.begin(), c.index.end() - 1);
        for (const auto& en : c.entries) {
            const std::size_t cell = static_cast<std::size_t>(en.event) * nsel + static_cast<std::size_t>(en.slot);
            c.stretches[c.next[cell]++] = pulses::RawStretch{en.first, en.count,
                                                             en.constant ? nullptr : c.raw.data() + en.at, en.gain,
                                                             en.baseline};
        }
    };

    // The pulses of chunk `c` with the finders of one worker.
    auto find = [&](const PulseScratch::Chunk& c, const std::vector<std::unique_ptr<pulses::StretchFinder>>& mine,
                    Part& part) {
        part.found.resize(nsel);
        part.counts.reserve(static_cast<std::size_t>(c.events) * nsel);
        for (std::int64_t k = 0; k < c.events; ++k) {
            for (std::size_t j = 0; j < nsel; ++j) {
                const std::size_t cell = static_cast<std::size_t>(k) * nsel + j;
                const std::int64_t found = mine[j]->run(c.stretches.data() + c.index[cell],
                                                        c.index[cell + 1] - c.index[cell], part.found[j], part.bad);
                if (found < 0) {
                    part.failed = true;
                    part.bad_event = c.first + k;
                    part.bad_channel = j;
                    return;
                }
                part.counts.push_back(found);
            }
        }
    };

    auto work = [&](std::size_t worker) {
        PulseScratch::Chunk& c = scratch.chunks[worker];
        for (;;) {
            std::int64_t seq;
            Part* part;
            {
                std::lock_guard<std::mutex> lock(decoding);
                try {
                    seq = decode(c);
                } catch (...) {
                    if (!decode_error) decode_error = std::current_exception();
                    stop = true;
                    return;
                }
                if (seq < 0) return;
                part = results[static_cast<std::size_t>(seq)].get();
            }
            try {
                keep_finders(c.finders, options, nsamples);
                arrange(c);
                find(c, c.finders, *part);
            } catch (...) {
                part->error = std::current_exception();
            }
            if (part->error || part->failed) {
                // The chunks after this one are not needed.
                std::lock_guard<std::mutex> lock(decoding);
                stop = true;
            }
        }
    };

    std::vector<std::thread> helpers;
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            helpers.emplace_back(work, w);
        } catch (const std::exception&) {  // no thread to be had: fewer workers
            break;
        }
    }
    work(0);
    for (auto& t : helpers) t.join();

    // The chunks' pulses joined in file order, up to the first failure.
    for (auto& r : results) {
        Part& part = *r;
        if (part.error) std::rethrow_exception(part.error);
        if (part.failed) {
            out.failed = true;
            out.bad_event = part.bad_event;
            out.bad_channel = part.bad_channel;
            out.bad = part.bad;
            break;
        }
        for (std::size_t j = 0; j < nsel; ++j) {
            pulses::Result& res = out.channels[j];
            for (std::size_t k = j; k < part.counts.size(); k += nsel)
                res.offsets.push_back(res.offsets.back() + part.counts[k]);
            auto& f = part.found[j];
            res.time.insert(res.time.end(), f.time.begin(), f.time.end());
            res.amplitude.insert(res.amplitude.end(), f.amplitude.begin(), f.amplitude.end());
            res.width.insert(res.width.end(), f.width.begin(), f.width.end());
        }
        r.reset();
    }
    if (decode_error) std::rethrow_exception(decode_error);
    if (done == 0) {
        out = BatchPulses();
        return 0;
    }
    out.tags.resize(static_cast<std::size_t>(done));
    out.offsets.resize(static_cast<std::size_t>(done));
    return done;
}

}  // namespace lma
}  // namespace ionarc
