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

// Collects the stored stretches of the selected channels of one event in
// decoding order, per selected channel, pointing at the samples in the
// piece's bytes: they are calibrated by the finders.
struct StretchSink {
    StretchSink(const std::vector<int>& s, PulseScratch::Chunk& c) : slot(s), chunk(c) {}
    const std::vector<int>& slot;  // per used channel: position in the selection, or -1
    PulseScratch::Chunk& chunk;

    void begin_event(std::int64_t) {
        for (auto& cell : chunk.cells) cell.clear();
    }
    bool wants(std::int32_t i) const { return slot[static_cast<std::size_t>(i)] >= 0; }
    void store(std::int32_t i, std::int64_t j, const unsigned char* raw, std::size_t n, double gain,
               double baseline) {
        if (n == 0) return;
        chunk.cells[static_cast<std::size_t>(slot[static_cast<std::size_t>(i)])].push_back(
            pulses::RawStretch{j, static_cast<std::int64_t>(n), raw, gain, baseline});
    }
    void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v) {
        if (n <= 0) return;
        chunk.cells[static_cast<std::size_t>(slot[static_cast<std::size_t>(i)])].push_back(
            pulses::RawStretch{j, n, nullptr, v, 0.0});
    }
};

// A planned piece of the batch: its records' bytes and offsets.
struct Piece {
    Bytes bytes;
    std::int64_t base = 0;             // file offset of bytes[0]
    std::size_t size = 0;              // bytes delivered (fewer: the file was cut since the plan)
    std::vector<std::int64_t> starts;  // record offsets, then the end
    std::int64_t first = 0;            // the batch's number of its first event
    std::int64_t events = 0;
    std::int64_t claimed = 0;          // events handed out in chunks
    std::int64_t open = 0;             // chunks handed out and not done
};

using Part = PulseScratch::Part;

// A part of the last batch made ready for the next: its memory kept.
void clear_part(Part& part) {
    part.first = 0;
    part.tags.clear();
    part.offsets.clear();
    for (auto& f : part.found) {
        f.time.clear();
        f.amplitude.clear();
        f.width.clear();
    }
    part.counts.clear();
    part.cut = false;
    part.cut_error = Error{};
    part.failed = false;
    part.bad_event = 0;
    part.bad_channel = 0;
    part.bad = pulses::BadSample();
    part.error = nullptr;
}

// The pulse path reads in windows of this many bytes at most: a piece's
// bytes stay in the cache of the core that planned them until they are
// decoded (most pieces are planned and decoded by the same worker).
constexpr std::size_t kPulseReads = std::size_t(1) << 20;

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
    file.limit_reads(kPulseReads);

    std::mutex m;  // guards everything below that the workers share
    std::condition_variable changed;
    std::vector<std::unique_ptr<Piece>> pieces;  // in file order
    std::int64_t planned = 0;                    // events in the pieces
    // Plan the next piece and take its bytes. Only one thread at a time
    // (the first piece before the workers start, then the one that set
    // `planning`); null when the batch has no more.
    auto plan_piece = [&](std::unique_ptr<Piece> piece, Error& later,
                          std::int64_t most) -> std::unique_ptr<Piece> {
        // No piece: its memory serves the next file or batch.
        auto none = [&]() -> std::unique_ptr<Piece> {
            recycle_bytes(std::move(piece->bytes));
            return nullptr;
        };
        if (planned >= max_events) return none();
        const std::int64_t used = file.position() - start;
        if (max_bytes >= 0 && planned > 0 && used >= max_bytes) return none();
        piece->starts.clear();
        const std::int64_t n = file.plan(std::min(most, max_events - planned), later, true,
                                         max_bytes < 0 ? -1 : std::max<std::int64_t>(max_bytes - used, 0), planned > 0,
                                         &piece->starts);
        if (n == 0) return none();
        piece->size = file.take_planned(piece->starts.front(), piece->starts.back(), piece->bytes, piece->base);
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
    // Chunks: the events that one worker takes at a time (each event's
    // pulses are found as soon as it is decoded, whatever the chunk).
    constexpr std::int64_t small_chunk = 128;
    const auto workers = static_cast<std::size_t>(thread_count(threads, max_events / small_chunk + 1, 1));
    // One worker needs no sharing out: larger chunks, fewer parts to join.
    const std::int64_t chunk = workers > 1 ? small_chunk : 4096;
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

    // Decode the chunk of `m` events from event k0 of piece `p` and find
    // their pulses with the finders of one worker, event by event: an
    // event's stored values are still in cache when its pulses are found.
    auto decode_and_find = [&](const Piece& p, std::int64_t k0, std::int64_t m, PulseScratch::Chunk& c,
                               Part& part) {
        if (c.cells.size() != nsel) c.cells.resize(nsel);
        part.tags.resize(static_cast<std::size_t>(m));
        part.offsets.assign(p.starts.begin() + k0, p.starts.begin() + k0 + m);
        if (part.found.size() != nsel) part.found.resize(nsel);
        part.counts.reserve(static_cast<std::size_t>(m) * nsel);
        SpanSource in(p.bytes.data(), p.size);
        StretchSink sink(slot, c);
        for (std::int64_t k = 0; k < m; ++k) {
            std::int64_t at = p.starts[static_cast<std::size_t>(k0 + k)];
            sink.begin_event(k);
            Error e = check_event(h, at);
            if (!e) {
                const std::int64_t from = at - p.base;
                const unsigned char* past =
                    from >= 0 && from < static_cast<std::int64_t>(p.size)
                        ? fast_event(p.bytes.data() + from, p.bytes.data() + p.size, h, sink,
                                     part.tags[static_cast<std::size_t>(k)])
                        : nullptr;
                if (past == nullptr) {
                    sink.begin_event(k);  // the values of the fast pass dropped
                    in.seek(from, SEEK_SET);
                    e = decode_event(in, h, sink, at, part.tags[static_cast<std::size_t>(k)]);
                }
            }
            if (e) {
                // Only a file cut since its plan gets here: the events before stand.
                part.cut = true;
                part.cut_error = e;
                part.tags.resize(static_cast<std::size_t>(k));
                part.offsets.resize(static_cast<std::size_t>(k));
                return;
            }
            for (std::size_t j = 0; j < nsel; ++j) {
                const auto& cell = c.cells[j];
                const std::int64_t found = c.finders[j]->run(cell.data(), cell.size(), part.found[j], part.bad);
                if (found < 0) {
                    part.failed = true;
                    part.bad_event = part.first + k;
                    part.bad_channel = j;
                    part.tags.resize(static_cast<std::size_t>(k) + 1);
                    part.offsets.resize(static_cast<std::size_t>(k) + 1);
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
                std::unique_ptr<Part> fresh;
                if (!scratch.parts.empty()) {
                    fresh = std::move(scratch.parts.back());
                    scratch.parts.pop_back();
                } else {
                    fresh.reset(new Part());
                }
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
                keep_finders(c.finders, options, nsamples);
                decode_and_find(p, k0, mm, c, part);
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
                    if (scratch.spare.size() < 2) scratch.spare.push_back(std::move(p.bytes));  // the next pieces' memory
                } catch (...) {  // no room to keep it: given back below
                }
                recycle_bytes(std::move(p.bytes));
                p.bytes = Bytes();
            }
        }
    };

    // A worker whose thread cannot be started runs after the calling
    // thread's own turn, and finds no chunk left.
    parallel(workers, work);

    // The chunks' pulses joined in file order, up to the first failure or cut.
    out.channels.resize(nsel);
    {
        // Room for exactly what is joined.
        std::vector<std::size_t> pulses_of(nsel, 0);
        for (auto& r : results) {
            if (r->error || r->failed) break;
            for (std::size_t j = 0; j < nsel && j < r->found.size(); ++j) pulses_of[j] += r->found[j].time.size();
            if (r->cut) break;
        }
        for (std::size_t j = 0; j < nsel; ++j) {
            pulses::Result& res = out.channels[j];
            res.offsets.reserve(static_cast<std::size_t>(planned) + 1);
            res.offsets.push_back(0);
            res.time.reserve(pulses_of[j]);
            res.amplitude.reserve(pulses_of[j]);
            res.width.reserve(pulses_of[j]);
        }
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
            std::int64_t total = res.offsets.back();
            for (std::size_t k = j; k < part.counts.size(); k += nsel) {
                total += part.counts[k];
                res.offsets.push_back(total);
            }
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
    }
    // The parts' memory serves the next batch (as many parts as this one had).
    try {
        for (auto& r : results) {
            if (!r) continue;
            clear_part(*r);
            scratch.parts.push_back(std::move(r));
        }
    } catch (...) {  // no room to keep them: freed
    }
    for (auto& p : pieces) {
        try {
            if (scratch.spare.size() < 2 && p->bytes.capacity() > 0) scratch.spare.push_back(std::move(p->bytes));
        } catch (...) {  // no room to keep it: given back below
        }
        recycle_bytes(std::move(p->bytes));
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
