#include "spectrometer/attach.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"

namespace ionarc::spectrometer {

namespace {

constexpr std::int64_t max_offset = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t min_hits_per_part = 4096;

// What one thread found over its hits: the entries in hit order and, per
// hit, how many it has (written into the result's offsets directly).
struct Part {
    std::int64_t begin = 0, end = 0;
    columnar::Vec<double> pz, px, py, ke;
    columnar::Vec<std::uint16_t> species;
    std::int64_t bytes = 0;
    std::vector<std::array<std::int64_t, status_count>> counts;
};

void check_size(std::int64_t n, const char *what) {
    if (n > max_offset)
        throw std::overflow_error(std::string("result too large for one array (") + what + "): split the batch");
}

AttachedChunk attach_chunk(const columnar::EventView &view, const std::vector<Solver> &species, unsigned threads,
                           std::vector<std::array<std::int64_t, status_count>> &counts) {
    AttachedChunk out;
    const std::int64_t first = view.length ? view.offsets[0] : 0;
    const std::int64_t last = view.length ? view.offsets[view.length] : 0;
    out.first_hit = first;
    out.hits = last - first;
    const std::int64_t n = out.hits;
    const std::size_t ns = species.size();
    std::vector<std::int64_t> name_len(ns);
    std::vector<const char *> name_data(ns);
    for (std::size_t s = 0; s < ns; ++s) {
        name_len[s] = static_cast<std::int64_t>(species[s].species().name.size());
        name_data[s] = species[s].species().name.data();
    }

    out.map_offsets.resize(static_cast<std::size_t>(n) + 1);
    const auto nparts = static_cast<std::size_t>(count_parts(n, threads, min_hits_per_part));
    std::vector<Part> parts(nparts);
    const double *t = view.hits.t, *x = view.hits.x, *y = view.hits.y;
    std::int32_t *counts_out = out.map_offsets.data() + 1;  // per hit: its entries, offsets later
    parallel(nparts, [&](std::size_t p) {
        Part &part = parts[p];
        part.begin = part_begin(n, p, nparts);
        part.end = part_begin(n, p + 1, nparts);
        part.counts.assign(ns, {});
        // Room for every species of every hit: no growth and copy on the way
        // (pages never written are never faulted in; blocks are recycled).
        // The first part's buffers become the result's, with room for every
        // part's entries: its own are then never copied (with one thread, none are).
        const std::size_t most = static_cast<std::size_t>(p == 0 ? n : part.end - part.begin) * ns;
        for (auto *v : {&part.pz, &part.px, &part.py, &part.ke}) v->resize(most);  // not initialised
        part.species.resize(most);
        double *pz = part.pz.data(), *px = part.px.data(), *py = part.py.data(), *ke = part.ke.data();
        std::uint16_t *which = part.species.data();
        std::size_t e = 0;  // entries so far
        // Blocks of hits, every species over a block, then the entries hit by hit.
        constexpr std::size_t block = Solver::block_size;
        std::vector<Momentum> m(ns * block);
        std::vector<Status> st(ns * block);
        Solver::Hits hits;  // the same for every species: the description is one
        for (std::int64_t b = part.begin; b < part.end; b += static_cast<std::int64_t>(block)) {
            const auto nb = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block), part.end - b));
            const std::int64_t h = first + b;
            if (ns == 0) {
                std::fill(counts_out + b, counts_out + b + static_cast<std::int64_t>(nb), 0);
                continue;
            }
            species[0].load(nb, t + h, x + h, y + h, hits);
            for (std::size_t s = 0; s < ns; ++s)
                species[s].invert_block(hits, m.data() + s * block, st.data() + s * block);
            for (std::size_t s = 0; s < ns; ++s)
                for (std::size_t j = 0; j < nb; ++j) ++part.counts[s][st[s * block + j]];
            for (std::size_t j = 0; j < nb; ++j) {
                std::int32_t k = 0;
                for (std::size_t s = 0; s < ns; ++s) {
                    // Every hypothesis is written at the next place and kept
                    // only when it exists (no branch on an unpredictable status;
                    // the place is within the room of every species of every hit).
                    const bool keep = st[s * block + j] == ok;
                    const Momentum &v = m[s * block + j];
                    pz[e] = v.pz;
                    px[e] = v.px;
                    py[e] = v.py;
                    ke[e] = v.ke;
                    which[e] = static_cast<std::uint16_t>(s);
                    e += keep;
                    part.bytes += keep ? name_len[s] : 0;
                    k += keep;
                }
                counts_out[b + static_cast<std::int64_t>(j)] = k;
            }
        }
        for (auto *v : {&part.pz, &part.px, &part.py, &part.ke}) v->resize(e);
        part.species.resize(e);
    });

    // Where each part's entries and key bytes go.
    std::vector<std::int64_t> entry_base(nparts + 1, 0), byte_base(nparts + 1, 0);
    for (std::size_t p = 0; p < nparts; ++p) {
        entry_base[p + 1] = entry_base[p] + static_cast<std::int64_t>(parts[p].pz.size());
        byte_base[p + 1] = byte_base[p] + parts[p].bytes;
        for (std::size_t s = 0; s < ns; ++s)
            for (int k = 0; k < status_count; ++k) counts[s][k] += parts[p].counts[s][k];
    }
    check_size(entry_base[nparts], "map entries");
    check_size(byte_base[nparts], "key bytes");
    const auto entries = static_cast<std::size_t>(entry_base[nparts]);
    out.pz = std::move(parts[0].pz);
    out.px = std::move(parts[0].px);
    out.py = std::move(parts[0].py);
    out.ke = std::move(parts[0].ke);
    for (auto *v : {&out.pz, &out.px, &out.py, &out.ke}) v->resize(entries);  // within capacity: no copy
    out.key_offsets.resize(entries + 1);
    out.key_bytes.resize(static_cast<std::size_t>(byte_base[nparts]));
    out.map_offsets[0] = 0;
    out.key_offsets[0] = 0;
    parallel(nparts, [&](std::size_t p) {
        Part &part = parts[p];
        const std::size_t e0 = static_cast<std::size_t>(entry_base[p]);
        const std::size_t m = static_cast<std::size_t>(entry_base[p + 1] - entry_base[p]);
        // The entries of the later parts move behind the first's: every
        // thread takes an equal share of them, whichever parts they are in.
        const std::int64_t moved = entry_base[nparts] - entry_base[1];
        const std::int64_t lo = entry_base[1] + part_begin(moved, p, nparts);
        const std::int64_t hi = entry_base[1] + part_begin(moved, p + 1, nparts);
        for (std::size_t q = 1; q < nparts; ++q) {
            const std::int64_t from = std::max(lo, entry_base[q]), to = std::min(hi, entry_base[q + 1]);
            if (from >= to) continue;
            const auto src = static_cast<std::size_t>(from - entry_base[q]);
            const auto dst = static_cast<std::size_t>(from);
            const auto bytes = static_cast<std::size_t>(to - from) * sizeof(double);
            std::memcpy(out.pz.data() + dst, parts[q].pz.data() + src, bytes);
            std::memcpy(out.px.data() + dst, parts[q].px.data() + src, bytes);
            std::memcpy(out.py.data() + dst, parts[q].py.data() + src, bytes);
            std::memcpy(out.ke.data() + dst, parts[q].ke.data() + src, bytes);
        }
        auto off = static_cast<std::int32_t>(entry_base[p]);
        for (std::int64_t i = part.begin; i < part.end; ++i) {
            off += counts_out[i];
            counts_out[i] = off;
        }
        auto b = static_cast<std::int32_t>(byte_base[p]);
        char *bytes = out.key_bytes.data();
        std::int32_t *key_offsets = out.key_offsets.data() + e0 + 1;
        for (std::size_t e = 0; e < m; ++e) {
            const std::uint16_t s = part.species[e];
            const auto len = static_cast<std::int32_t>(name_len[s]);
            for (std::int32_t c = 0; c < len; ++c) bytes[b + c] = name_data[s][c];
            b += len;
            key_offsets[e] = b;
        }
    });
    parts.clear();  // their buffers go back to the pool
    return out;
}

}  // namespace

Attached attach(const columnar::Chunks<columnar::EventLevels> &events, const std::vector<Solver> &species,
                unsigned threads) {
    if (species.size() > std::numeric_limits<std::uint16_t>::max())
        throw std::invalid_argument("species: at most 65535 species");
    for (const Solver &s : species)
        if (!s.same_frame(species[0]))
            throw std::invalid_argument("species: every solver must be made from the same description");
    Attached out;
    out.counts.assign(species.size(), {});
    std::int64_t first_event = 0;
    for (const auto &levels : events) {
        const columnar::EventView view = columnar::check_layout(levels, "events");
        // The column's own rules, the events split over threads.
        const auto nparts = static_cast<std::size_t>(count_parts(view.length, threads, 256));
        parallel(nparts, [&](std::size_t p) {
            columnar::check_events(view, part_begin(view.length, p, nparts), part_begin(view.length, p + 1, nparts),
                                   "events", first_event);
        });
        out.chunks.push_back(attach_chunk(view, species, threads, out.counts));
        first_event += view.length;
    }
    return out;
}

}  // namespace ionarc::spectrometer
