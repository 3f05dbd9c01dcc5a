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
    const std::size_t most_parts = thread_count(threads, std::min(n, chunk), 64);
    std::vector<std::vector<std::unique_ptr<pulses::StretchFinder>>> finders(most_parts);  // per part, kept
    std::int64_t done = 0;
    while (done < n) {
        const std::int64_t m = std::min(chunk, n - done);
        scratch.values.clear();
        scratch.entries.clear();
        StretchSink sink(slot, scratch.values, scratch.entries);
        Error cut;
        const std::int64_t decoded =
            file.decode(m, sink, out.tags.data() + done, out.offsets.data() + done, cut);
        if (decoded == 0) {
            // Nothing left, or a record that a cut since the plan damaged:
            // reported now when no event comes before it, else by the next plan.
            if (done == 0) {
                damage = cut;
                out = BatchPulses();
                return 0;
            }
            break;
        }
        if (decoded < m) {  // the events before a cut since the plan
            while (!scratch.entries.empty() && scratch.entries.back().event >= decoded) scratch.entries.pop_back();
        }

        // The stretches of event k (of the chunk) and selected channel j are
        // entries [index[k * nsel + j], index[k * nsel + j + 1]) of `stretches`.
        const std::size_t cells = static_cast<std::size_t>(decoded) * nsel;
        std::vector<std::size_t>& index = scratch.index;
        index.assign(cells + 1, 0);
        for (const auto& en : scratch.entries)
            ++index[static_cast<std::size_t>(en.event) * nsel + static_cast<std::size_t>(en.slot) + 1];
        for (std::size_t c = 0; c < cells; ++c) index[c + 1] += index[c];
        std::vector<pulses::Stretch>& stretches = scratch.stretches;
        stretches.resize(scratch.entries.size());
        {
            // Entries come event by event and, within an event, channel by
            // channel: with the selection in channel order, each cell's
            // entries are together, in order.
            std::size_t at = 0;
            for (const auto& en : scratch.entries)
                stretches[at++] = pulses::Stretch{en.first, en.count, scratch.values.data() + en.at};
            std::vector<std::size_t> next(index.begin(), index.end() - 1);
            bool grouped = true;
            for (std::size_t e = 0; e < scratch.entries.size() && grouped; ++e) {
                const auto& en = scratch.entries[e];
                const std::size_t c = static_cast<std::size_t>(en.event) * nsel + static_cast<std::size_t>(en.slot);
                grouped = next[c]++ == e;
            }
            if (!grouped) {
                next.assign(index.begin(), index.end() - 1);
                for (const auto& en : scratch.entries) {
                    const std::size_t c =
                        static_cast<std::size_t>(en.event) * nsel + static_cast<std::size_t>(en.slot);
                    stretches[next[c]++] = pulses::Stretch{en.first, en.count, scratch.values.data() + en.at};
                }
            }
        }

        // Parts of consecutive events, one per thread, none too small to pay.
        const std::int64_t nparts = std::min<std::int64_t>(thread_count(threads, decoded, 64),
                                                           static_cast<std::int64_t>(most_parts));
        std::vector<Part> parts(static_cast<std::size_t>(nparts));
        auto work = [&](std::size_t p) {
            Part& part = parts[p];
            try {
                const std::int64_t begin = decoded * static_cast<std::int64_t>(p) / nparts;
                const std::int64_t end = decoded * static_cast<std::int64_t>(p + 1) / nparts;
                auto& mine = finders[p];
                if (mine.empty()) {
                    for (const auto& o : options) mine.emplace_back(new pulses::StretchFinder(o, nsamples));
                }
                part.found.resize(nsel);
                part.counts.reserve(static_cast<std::size_t>(end - begin) * nsel);
                for (std::int64_t k = begin; k < end; ++k) {
                    for (std::size_t j = 0; j < nsel; ++j) {
                        const std::size_t c = static_cast<std::size_t>(k) * nsel + j;
                        const std::int64_t found = mine[j]->run(stretches.data() + index[c],
                                                                index[c + 1] - index[c], part.found[j], part.bad);
                        if (found < 0) {
                            part.failed = true;
                            part.bad_event = k;
                            part.bad_channel = j;
                            return;
                        }
                        part.counts.push_back(found);
                    }
                }
            } catch (...) {
                part.error = std::current_exception();
            }
        };
        ionarc::parallel(static_cast<std::size_t>(nparts), work);

        // The first failure in event order wins, so errors do not depend on threads.
        for (auto& part : parts) {
            if (part.error) std::rethrow_exception(part.error);
            if (part.failed) {
                out.failed = true;
                out.bad_event = done + part.bad_event;
                out.bad_channel = part.bad_channel;
                out.bad = part.bad;
                return done + decoded;
            }
        }
        for (std::size_t j = 0; j < nsel; ++j) {
            pulses::Result& res = out.channels[j];
            for (auto& part : parts) {
                for (std::size_t c = j; c < part.counts.size(); c += nsel)
                    res.offsets.push_back(res.offsets.back() + part.counts[c]);
                auto& f = part.found[j];
                res.time.insert(res.time.end(), f.time.begin(), f.time.end());
                res.amplitude.insert(res.amplitude.end(), f.amplitude.begin(), f.amplitude.end());
                res.width.insert(res.width.end(), f.width.begin(), f.width.end());
            }
        }
        done += decoded;
        if (decoded < m) break;
    }
    out.tags.resize(static_cast<std::size_t>(done));
    out.offsets.resize(static_cast<std::size_t>(done));
    return done;
}

}  // namespace lma
}  // namespace ionarc
