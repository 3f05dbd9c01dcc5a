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
    for (std::size_t s = 0; s < ns; ++s) name_len[s] = static_cast<std::int64_t>(species[s].species().name.size());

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
        const std::size_t most = static_cast<std::size_t>(part.end - part.begin) * ns;
        for (auto *v : {&part.pz, &part.px, &part.py, &part.ke}) v->reserve(most);
        part.species.reserve(most);
        // Blocks of hits, every species over a block, then the entries hit by hit.
        constexpr std::size_t block = Solver::block_size;
        std::vector<Momentum> m(ns * block);
        std::vector<Status> st(ns * block);
        for (std::int64_t b = part.begin; b < part.end; b += static_cast<std::int64_t>(block)) {
            const auto nb = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block), part.end - b));
            const std::int64_t h = first + b;
            for (std::size_t s = 0; s < ns; ++s)
                species[s].invert_block(nb, t + h, x + h, y + h, m.data() + s * block, st.data() + s * block);
            for (std::size_t j = 0; j < nb; ++j) {
                std::int32_t k = 0;
                for (std::size_t s = 0; s < ns; ++s) {
                    const Status status = st[s * block + j];
                    ++part.counts[s][status];
                    if (status != ok) continue;
                    const Momentum &v = m[s * block + j];
                    part.pz.push_back(v.pz);
                    part.px.push_back(v.px);
                    part.py.push_back(v.py);
                    part.ke.push_back(v.ke);
                    part.species.push_back(static_cast<std::uint16_t>(s));
                    part.bytes += name_len[s];
                    ++k;
                }
                counts_out[b + static_cast<std::int64_t>(j)] = k;
            }
        }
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
    for (auto *v : {&out.pz, &out.px, &out.py, &out.ke}) v->resize(entries);
    out.key_offsets.resize(entries + 1);
    out.key_bytes.resize(static_cast<std::size_t>(byte_base[nparts]));
    out.map_offsets[0] = 0;
    out.key_offsets[0] = 0;
    parallel(nparts, [&](std::size_t p) {
        Part &part = parts[p];
        const std::size_t e0 = static_cast<std::size_t>(entry_base[p]);
        const std::size_t m = part.pz.size();
        if (m) {
            std::memcpy(out.pz.data() + e0, part.pz.data(), m * sizeof(double));
            std::memcpy(out.px.data() + e0, part.px.data(), m * sizeof(double));
            std::memcpy(out.py.data() + e0, part.py.data(), m * sizeof(double));
            std::memcpy(out.ke.data() + e0, part.ke.data(), m * sizeof(double));
        }
        auto off = static_cast<std::int32_t>(entry_base[p]);
        for (std::int64_t i = part.begin; i < part.end; ++i) {
            off += counts_out[i];
            counts_out[i] = off;
        }
        auto b = static_cast<std::int32_t>(byte_base[p]);
        char *bytes = out.key_bytes.data();
        for (std::size_t e = 0; e < m; ++e) {
            const std::string &name = species[part.species[e]].species().name;
            if (!name.empty()) std::memcpy(bytes + b, name.data(), name.size());
            b += static_cast<std::int32_t>(name.size());
            out.key_offsets[e0 + e + 1] = b;
        }
        // The part's buffers are not needed any more.
        part = Part();
    });
    return out;
}

}  // namespace

Attached attach(const columnar::Chunks<columnar::EventLevels> &events, const std::vector<Solver> &species,
                unsigned threads) {
    if (species.size() > std::numeric_limits<std::uint16_t>::max())
        throw std::invalid_argument("species: at most 65535 species");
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
