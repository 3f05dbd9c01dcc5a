// Pulses straight from the stored data of an LMA file.
#include "lma/lma_pulses.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ionarc {
namespace lma {

namespace {

// Collects the stored stretches of the selected channels of a batch,
// calibrated, in decoding order.
struct StretchSink {
    StretchSink(const std::vector<int>& s, std::vector<double>& v, std::vector<PulseScratch::Entry>& e)
        : slot(s), values(v), entries(e) {}
    const std::vector<int>& slot;  // per used channel: position in the selection, or -1
    std::vector<double>& values;
    std::vector<PulseScratch::Entry>& entries;
    std::int64_t event = 0;

    void begin_event(std::int64_t k) { event = k; }
    bool wants(std::int32_t i) const { return slot[static_cast<std::size_t>(i)] >= 0; }
    void store(std::int32_t i, std::int64_t j, const unsigned char* raw, std::size_t n, double gain,
               double baseline) {
        if (n == 0) return;
        const std::size_t at = values.size();
        values.resize(at + n);
        calibrate(raw, n, gain, baseline, values.data() + at);
        entries.push_back(
            PulseScratch::Entry{event, slot[static_cast<std::size_t>(i)], j, static_cast<std::int64_t>(n), at});
    }
    void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v) {
        if (n <= 0) return;
        const std::size_t at = values.size();
        values.resize(at + static_cast<std::size_t>(n), v);
        entries.push_back(PulseScratch::Entry{event, slot[static_cast<std::size_t>(i)], j, n, at});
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

}  // namespace

std::int64_t next_pulses(BatchFile& file, std::int64_t max_events, const std::vector<int>& select,
                         const std::vector<pulses::Options>& options, unsigned threads, BatchPulses& out,
                         Error& damage, PulseScratch& scratch) {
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
    std::int64_t n = file.plan(max_events, damage);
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
    // The batch goes in chunks of events whose stored values stay in the
    // cache between their decoding and their pulse finding.
    constexpr std::int64_t chunk = 512;
    const unsigned want = thread_count(threads, n, 64);
    const bool overlap = want >= 2 && n > chunk;  // decoding beside the pulse finding
    const std::size_t most_parts = overlap ? std::max(1u, want - 1) : want;
    std::vector<std::vector<std::unique_ptr<pulses::StretchFinder>>> finders(most_parts);  // per part, kept

    // Decode the next chunk into `c`; false when nothing was decoded.
    std::int64_t done = 0;  // events decoded
    bool ended = false;     // a cut since the plan ended the batch
    auto decode = [&](PulseScratch::Chunk& c) {
        c.first = done;
        c.events = 0;
        if (done >= n || ended) return false;
        const std::int64_t m = std::min(chunk, n - done);
        c.values.clear();
        c.entries.clear();
        StretchSink sink(slot, c.values, c.entries);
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
        // The stretches of event k (of the chunk) and selected channel j are
        // entries [index[k * nsel + j], index[k * nsel + j + 1]) of `stretches`.
        const std::size_t cells = static_cast<std::size_t>(decoded) * nsel;
        c.index.assign(cells + 1, 0);
        for (const auto& en : c.entries)
            ++c.index[static_cast<std::size_t>(en.event) * nsel + static_cast<std::size_t>(en.slot) + 1];
        for (std::size_t k = 0; k < cells; ++k) c.index[k + 1] += c.index[k];
        c.stretches.resize(c.entries.size());
        // Entries come event by event and, within an event, channel by
        // channel: with the selection in channel order, each cell's entries
        // are together, in order.
        std::vector<std::size_t> next(c.index.begin(), c.index.end() - 1);
        bool grouped = true;
        for (std::size_t e = 0; e < c.entries.size(); ++e) {
            const auto& en = c.entries[e];
            const std::size_t cell = static_cast<std::size_t>(en.event) * nsel + static_cast<std::size_t>(en.slot);
            grouped = grouped && next[cell] == e;
            c.stretches[next[cell]++] = pulses::Stretch{en.first, en.count, c.values.data() + en.at};
        }
        (void)grouped;
        return decoded > 0;
    };

    // Find the pulses of chunk `c` over `nparts` parts.
    std::vector<Part> parts;
    auto find = [&](PulseScratch::Chunk& c) {
        const std::int64_t events = c.events;
        const std::int64_t nparts =
            std::min<std::int64_t>(thread_count(static_cast<unsigned>(most_parts), events, 64),
                                   static_cast<std::int64_t>(most_parts));
        parts.assign(static_cast<std::size_t>(nparts), Part());
        ionarc::parallel(static_cast<std::size_t>(nparts), [&](std::size_t p) {
            Part& part = parts[p];
            try {
                const std::int64_t begin = events * static_cast<std::int64_t>(p) / nparts;
                const std::int64_t end = events * static_cast<std::int64_t>(p + 1) / nparts;
                auto& mine = finders[p];
                if (mine.empty()) {
                    for (const auto& o : options) mine.emplace_back(new pulses::StretchFinder(o, nsamples));
                }
                part.found.resize(nsel);
                part.counts.reserve(static_cast<std::size_t>(end - begin) * nsel);
                for (std::int64_t k = begin; k < end; ++k) {
                    for (std::size_t j = 0; j < nsel; ++j) {
                        const std::size_t cell = static_cast<std::size_t>(k) * nsel + j;
                        const std::int64_t found = mine[j]->run(c.stretches.data() + c.index[cell],
                                                                c.index[cell + 1] - c.index[cell], part.found[j],
                                                                part.bad);
                        if (found < 0) {
                            part.failed = true;
                            part.bad_event = c.first + k;
                            part.bad_channel = j;
                            return;
                        }
                        part.counts.push_back(found);
                    }
                }
            } catch (...) {
                part.error = std::current_exception();
            }
        });
    };

    // Join the pulses of the chunk just found to the batch's; false on a
    // failing sample (then `out` says which).
    auto join = [&]() {
        for (auto& part : parts) {
            if (part.error) std::rethrow_exception(part.error);
            if (part.failed) {
                out.failed = true;
                out.bad_event = part.bad_event;
                out.bad_channel = part.bad_channel;
                out.bad = part.bad;
                return false;
            }
        }
        for (std::size_t j = 0; j < nsel; ++j) {
            pulses::Result& res = out.channels[j];
            for (auto& part : parts) {
                for (std::size_t k = j; k < part.counts.size(); k += nsel)
                    res.offsets.push_back(res.offsets.back() + part.counts[k]);
                auto& f = part.found[j];
                res.time.insert(res.time.end(), f.time.begin(), f.time.end());
                res.amplitude.insert(res.amplitude.end(), f.amplitude.begin(), f.amplitude.end());
                res.width.insert(res.width.end(), f.width.begin(), f.width.end());
            }
        }
        return true;
    };

    PulseScratch::Chunk* now = &scratch.chunks[0];
    PulseScratch::Chunk* ahead = &scratch.chunks[1];
    bool have = decode(*now);
    if (!have && done == 0) {
        out = BatchPulses();
        return 0;
    }
    while (have) {
        bool have_next = false;
        if (overlap) {
            // The pulses of this chunk on other threads, the next chunk decoded here.
            std::exception_ptr failure;
            std::thread finder;
            try {
                finder = std::thread([&]() {
                    try {
                        find(*now);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                });
            } catch (const std::exception&) {  // no thread to be had: one after the other
                find(*now);
            }
            try {
                have_next = decode(*ahead);
            } catch (...) {
                if (finder.joinable()) finder.join();
                throw;
            }
            if (finder.joinable()) finder.join();
            if (failure) std::rethrow_exception(failure);
        } else {
            find(*now);
            have_next = decode(*ahead);
        }
        if (!join()) {
            out.tags.resize(static_cast<std::size_t>(done));
            out.offsets.resize(static_cast<std::size_t>(done));
            return done;
        }
        std::swap(now, ahead);
        have = have_next;
    }
    out.tags.resize(static_cast<std::size_t>(done));
    out.offsets.resize(static_cast<std::size_t>(done));
    return done;
}

}  // namespace lma
}  // namespace ionarc
