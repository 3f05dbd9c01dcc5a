// Pulses straight from the stored data of an LMA file.
#include "lma/lma_pulses.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ionarc {
namespace lma {

namespace {

// Collects the stored stretches of the selected channels of a chunk in
// decoding order, pointing at the samples in the piece's bytes: they are
// calibrated by the finders.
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
        chunk.entries.push_back(PulseScratch::Entry{event, slot[static_cast<std::size_t>(i)], j,
                                                    static_cast<std::int64_t>(n), raw, gain, baseline});
    }
    void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v) {
        if (n <= 0) return;
        chunk.entries.push_back(PulseScratch::Entry{event, slot[static_cast<std::size_t>(i)], j, n, nullptr, v, 0.0});
    }
};

// A planned piece of the batch: its records' bytes and offsets.
struct Piece {
    std::vector<unsigned char> bytes;
    std::int64_t base = 0;             // file offset of bytes[0]
    std::size_t size = 0;              // bytes delivered (fewer: the file was cut since the plan)
    std::vector<std::int64_t> starts;  // record offsets, then the end
    std::int64_t first = 0;            // the batch's number of its first event
    std::int64_t events = 0;
    std::int64_t claimed = 0;          // events handed out in chunks
    std::int64_t open = 0;             // chunks handed out and not done
};

// The pulses of one chunk of events.
struct Part {
    std::int64_t first = 0;                         // the batch's number of its first event
    std::vector<std::int32_t> tags;
    std::vector<std::int64_t> offsets;
    std::vector<pulses::Found> found;               // per selected channel
    std::vector<std::int64_t> counts;               // per event and selected channel
    bool cut = false;                               // a record cut since the plan ends the chunk ...
    Error cut_error;                                // ... so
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
    const std::size_t nsel = select.size();
    const std::int64_t nsamples = h.nsamples;
    const std::int64_t start = file.position();

    std::mutex m;  // guards everything below that the workers share
    std::condition_variable changed;
    std::vector<std::unique_ptr<Piece>> pieces;  // in file order
    std::int64_t planned = 0;                    // events in the pieces
    // Plan the next piece and take its bytes. Only one thread at a time
    // (the first piece before the workers start, then the one that set
    // `planning`); null when the batch has no more.
    auto plan_piece = [&](std::unique_ptr<Piece> piece, Error& later,
                          std::int64_t most) -> std::unique_ptr<Piece> {
        if (planned >= max_events) return nullptr;
        const std::int64_t used = file.position() - start;
        if (max_bytes >= 0 && planned > 0 && used >= max_bytes) return nullptr;
        piece->starts.clear();
        const std::int64_t n = file.plan(std::min(most, max_events - planned), later, true,
                                         max_bytes < 0 ? -1 : std::max<std::int64_t>(max_bytes - used, 0), planned > 0,
                                         &piece->starts);
        if (n == 0) return nullptr;
        piece->base = piece->starts.front();
        piece->size = file.take_planned(piece->starts.front(), piece->starts.back(), piece->bytes);
        piece->first = planned;
        piece->events = n;
        return piece;
    };
    auto spare_piece = [&]() {
        std::unique_ptr<Piece> piece(new Piece());
        if (!scratch.spare.empty()) {
            piece->bytes.swap(scratch.spare.back());
            scratch.spare.pop_back();
        }
        return piece;
    };
    // Chunks small enough that a chunk's stored values stay in the cache of
    // the core that decodes them until it has found their pulses.
    constexpr std::int64_t chunk = 128;
    const auto workers = static_cast<std::size_t>(thread_count(threads, max_events / chunk + 1, 1));
    if (scratch.chunks.size() < workers) scratch.chunks.resize(workers);
    {
        // A first piece of a chunk per worker, so that they start at once;
        // the next pieces are planned while they work.
        std::unique_ptr<Piece> first =
            plan_piece(spare_piece(), damage, workers > 1 ? chunk * static_cast<std::int64_t>(workers) : max_events);
        if (!first) return 0;
        planned = first->events;
        pieces.push_back(std::move(first));
    }

    std::size_t current = 0;  // the first piece with events not handed out
    bool planning = false;    // a worker plans the next piece
    bool ended = false;       // no piece is left
    bool stop = false;        // a chunk failed or was cut: no more chunks
    std::exception_ptr plan_error;
    // Per chunk in file order: its pulses, found by the worker that decoded it.
    std::vector<std::unique_ptr<Part>> results;

    // Decode the chunk of `m` events from event k0 of piece `p` into `c`.
    auto decode = [&](const Piece& p, std::int64_t k0, std::int64_t m, PulseScratch::Chunk& c, Part& part) {
        c.entries.clear();
        part.tags.resize(static_cast<std::size_t>(m));
        part.offsets.assign(p.starts.begin() + k0, p.starts.begin() + k0 + m);
        SpanSource in(p.bytes.data(), p.size);
        StretchSink sink(slot, c);
        for (std::int64_t k = 0; k < m; ++k) {
            std::int64_t at = p.starts[static_cast<std::size_t>(k0 + k)];
            in.seek(at - p.base, SEEK_SET);
            sink.begin_event(k);
            Error e = check_event(h, at);
            if (!e) e = decode_event(in, h, sink, at, part.tags[static_cast<std::size_t>(k)]);
            if (e) {
                // Only a file cut since its plan gets here: the events before stand.
                part.cut = true;
                part.cut_error = e;
                while (!c.entries.empty() && c.entries.back().event >= k) c.entries.pop_back();
                part.tags.resize(static_cast<std::size_t>(k));
                part.offsets.resize(static_cast<std::size_t>(k));
                return;
            }
        }
    };

    // The stretches of event k (of the chunk) and selected channel j are
    // entries [index[k * nsel + j], index[k * nsel + j + 1]) of `stretches`.
    auto arrange = [&](PulseScratch::Chunk& c, std::int64_t events) {
        const std::size_t cells = static_cast<std::size_t>(events) * nsel;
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
            c.stretches[c.next[cell]++] = pulses::RawStretch{en.first, en.count, en.raw, en.gain, en.baseline};
        }
    };

    // The pulses of chunk `c` with the finders of one worker.
    auto find = [&](const PulseScratch::Chunk& c, std::int64_t events, Part& part) {
        part.found.resize(nsel);
        part.counts.reserve(static_cast<std::size_t>(events) * nsel);
        for (std::int64_t k = 0; k < events; ++k) {
            for (std::size_t j = 0; j < nsel; ++j) {
                const std::size_t cell = static_cast<std::size_t>(k) * nsel + j;
                const std::int64_t found = c.finders[j]->run(c.stretches.data() + c.index[cell],
                                                             c.index[cell + 1] - c.index[cell], part.found[j], part.bad);
                if (found < 0) {
                    part.failed = true;
                    part.bad_event = part.first + k;
                    part.bad_channel = j;
                    return;
                }
                part.counts.push_back(found);
            }
        }
    };

    // Plan the next piece as the one planning worker; called with `lock` held.
    auto plan_next = [&](std::unique_lock<std::mutex>& lock) {
        planning = true;
        std::unique_ptr<Piece> piece, next;
        std::exception_ptr error;
        try {
            piece = spare_piece();
        } catch (...) {
            error = std::current_exception();
        }
        lock.unlock();
        if (!error) {
            try {
                // A damaged record that ends the batch is reported by the next
                // batch's plan: the events before it come first.
                Error later;
                next = plan_piece(std::move(piece), later, max_events);
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        planning = false;
        if (error) {
            if (!plan_error) plan_error = error;
            stop = true;
        }
        if (next) {
            planned += next->events;
            pieces.push_back(std::move(next));
        } else {
            ended = true;
        }
        changed.notify_all();
    };

    auto work = [&](std::size_t worker) {
        PulseScratch::Chunk& c = scratch.chunks[worker];
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            if (stop) return;
            while (current < pieces.size() && pieces[current]->claimed == pieces[current]->events) ++current;
            if (current == pieces.size()) {
                if (ended) return;
                if (planning) {
                    changed.wait(lock);
                } else {
                    plan_next(lock);
                }
                continue;
            }
            Piece& p = *pieces[current];
            const std::int64_t k0 = p.claimed;
            const std::int64_t mm = std::min(chunk, p.events - k0);
            p.claimed += mm;
            ++p.open;
            try {
                std::unique_ptr<Part> fresh(new Part());
                results.push_back(std::move(fresh));
            } catch (...) {  // no memory for it: the batch fails with that
                --p.open;
                if (!plan_error) plan_error = std::current_exception();
                stop = true;
                changed.notify_all();
                return;
            }
            Part& part = *results.back();
            part.first = p.first + k0;
            // The last piece planned is being handed out: plan the next now,
            // beside the decoding of this one.
            if (current + 1 == pieces.size() && !planning && !ended) plan_next(lock);
            lock.unlock();
            try {
                decode(p, k0, mm, c, part);
                keep_finders(c.finders, options, nsamples);
                const auto events = static_cast<std::int64_t>(part.tags.size());
                arrange(c, events);
                find(c, events, part);
            } catch (...) {
                part.error = std::current_exception();
            }
            lock.lock();
            if (part.error || part.failed || part.cut) {
                // The chunks after this one are not needed.
                stop = true;
                changed.notify_all();
            }
            if (--p.open == 0 && p.claimed == p.events) {
                try {
                    if (scratch.spare.size() < 4) scratch.spare.push_back(std::move(p.bytes));  // the next pieces' memory
                } catch (...) {  // no room to keep it: freed
                }
                p.bytes = std::vector<unsigned char>();
            }
        }
    };

    // A worker whose thread cannot be started runs after the calling
    // thread's own turn, and finds no chunk left.
    parallel(workers, work);

    // The chunks' pulses joined in file order, up to the first failure or cut.
    out.channels.resize(nsel);
    for (auto& res : out.channels) {
        res.offsets.reserve(static_cast<std::size_t>(planned) + 1);
        res.offsets.push_back(0);
    }
    out.tags.reserve(static_cast<std::size_t>(planned));
    out.offsets.reserve(static_cast<std::size_t>(planned));
    std::int64_t done = 0;
    for (auto& r : results) {
        Part& part = *r;
        if (part.error) std::rethrow_exception(part.error);
        if (part.failed) {
            // Reported with the record of the event that failed.
            out.failed = true;
            out.bad_event = part.bad_event;
            out.bad_channel = part.bad_channel;
            out.bad = part.bad;
            out.tags.insert(out.tags.end(), part.tags.begin(), part.tags.end());
            out.offsets.insert(out.offsets.end(), part.offsets.begin(), part.offsets.end());
            done += static_cast<std::int64_t>(part.tags.size());
            break;
        }
        out.tags.insert(out.tags.end(), part.tags.begin(), part.tags.end());
        out.offsets.insert(out.offsets.end(), part.offsets.begin(), part.offsets.end());
        for (std::size_t j = 0; j < nsel; ++j) {
            pulses::Result& res = out.channels[j];
            for (std::size_t k = j; k < part.counts.size(); k += nsel)
                res.offsets.push_back(res.offsets.back() + part.counts[k]);
            auto& f = part.found[j];
            res.time.insert(res.time.end(), f.time.begin(), f.time.end());
            res.amplitude.insert(res.amplitude.end(), f.amplitude.begin(), f.amplitude.end());
            res.width.insert(res.width.end(), f.width.begin(), f.width.end());
        }
        done += static_cast<std::int64_t>(part.tags.size());
        if (part.cut) {
            // The record the cut damaged is reported now when no event comes
            // before it, else by the next plan.
            file.cut_at(part.cut_error.record, part.cut_error);
            if (done == 0) damage = part.cut_error;
            break;
        }
        r.reset();
    }
    try {
        for (auto& p : pieces) {
            if (scratch.spare.size() < 4 && p->bytes.capacity() > 0) scratch.spare.push_back(std::move(p->bytes));
        }
    } catch (...) {  // no room to keep them: freed
    }
    if (plan_error) std::rethrow_exception(plan_error);
    if (done == 0) {
        const Error d = damage;
        out = BatchPulses();
        damage = d;
        return 0;
    }
    return done;
}

}  // namespace lma
}  // namespace ionarc
