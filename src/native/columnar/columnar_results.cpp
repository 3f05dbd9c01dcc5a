// The result builders' out-of-line parts: placing a part in a sized result,
// sizing, and joining the parts that threads built into one result.
#include "columnar/columnar_results.hpp"

#include <cstring>
#include <utility>

namespace ionarc::columnar::detail {

BuilderT<Place> place_part(Builder &all, const Sizes &at) {
    BuilderT<Place> b;
    b.event_offsets = place(all.event_offsets, at.events + 1);
    b.comb_offsets = place(all.comb_offsets, at.groups + 1);
    b.hits.t = place(all.hits.t, at.hits);
    b.hits.x = place(all.hits.x, at.hits);
    b.hits.y = place(all.hits.y, at.hits);
    b.hits.flag = place(all.hits.flag, at.hits);
    b.hits.flag_set = place(all.hits.flag_set, at.hits);
    auto map = [](MapBuilder &m, std::size_t row, std::size_t entry, std::size_t byte) {
        MapBuilderT<Place> p;
        p.offsets = place(m.offsets, row + 1);
        p.key_offsets = place(m.key_offsets, entry + 1);
        p.bytes = place(m.bytes, byte);
        p.pz = place(m.pz, entry);
        p.px = place(m.px, entry);
        p.py = place(m.py, entry);
        p.ke = place(m.ke, entry);
        return p;
    };
    b.hits.as_ = map(all.hits.as_, at.hits, at.hit_entries, at.hit_bytes);
    b.as_ = map(all.as_, at.groups, at.entries, at.bytes);
    b.flag = place(all.flag, at.groups);
    b.flag_set = place(all.flag_set, at.groups);
    return b;
}

void size_all(Builder &all, const Sizes &total, bool flag_sets) {
    all.event_offsets.resize(total.events + 1);
    all.comb_offsets.resize(total.groups + 1);
    for (auto *v : {&all.hits.t, &all.hits.x, &all.hits.y}) v->resize(total.hits);
    all.hits.flag.resize(total.hits);
    all.flag.resize(total.groups);
    if (flag_sets) {
        all.hits.flag_set.resize(total.hits);
        all.flag_set.resize(total.groups);
    }
    auto map = [](MapBuilder &m, std::size_t rows, std::size_t entries, std::size_t bytes) {
        m.offsets.resize(rows + 1);
        m.key_offsets.resize(entries + 1);
        m.bytes.resize(bytes);
        for (auto *v : {&m.pz, &m.px, &m.py, &m.ke}) v->resize(entries);
    };
    map(all.hits.as_, total.hits, total.hit_entries, total.hit_bytes);
    map(all.as_, total.groups, total.entries, total.bytes);
}

// --------------------------------------------------------- merging parts

namespace {

Vec<std::uint8_t> pack_bits(const FlagRanges &ranges, std::int64_t &nulls) {
    std::size_t n = 0;
    for (const auto &r : ranges) n += r.n;
    Vec<std::uint8_t> bits((n + 7) / 8, 0);
    std::size_t k = 0;
    nulls = 0;
    for (const auto &r : ranges)
        for (std::size_t i = 0; i < r.n; ++i, ++k) {
            if (r.set[i])
                bits[k >> 3] = static_cast<std::uint8_t>(bits[k >> 3] | (1u << (k & 7)));
            else
                ++nulls;
        }
    return bits;
}
// The values [from, to) of a column of a part, written at out[at ..].
template <class T>
void put(Vec<T> &out, std::size_t at, const Vec<T> &part, std::size_t from, std::size_t to) {
    if (to > from) std::memcpy(out.data() + at, part.data() + from, (to - from) * sizeof(T));
}

// The offsets part[from + 1 .. to] of rows [from, to), moved from the part's
// numbering (starting at `was`) to the result's (starting at `now`), written
// at out[at + 1 ..].
void put_offsets(Vec<std::int32_t> &out, std::size_t at, const Vec<std::int32_t> &part, std::size_t from,
                 std::size_t to, std::size_t was, std::size_t now) {
    const std::int64_t shift = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(was);
    for (std::size_t i = from + 1; i <= to; ++i)
        out[at + (i - from)] = static_cast<std::int32_t>(part[i] + shift);
}

// Rows [from.rows, to.rows) of a map column, written at `at`.
struct MapAt {
    std::size_t rows, entries, bytes;
};
void put_map(MapBuilder &out, const MapAt &at, const MapBuilder &part, const MapAt &from, const MapAt &to) {
    put_offsets(out.offsets, at.rows, part.offsets, from.rows, to.rows, from.entries, at.entries);
    put_offsets(out.key_offsets, at.entries, part.key_offsets, from.entries, to.entries, from.bytes, at.bytes);
    put(out.bytes, at.bytes, part.bytes, from.bytes, to.bytes);
    put(out.pz, at.entries, part.pz, from.entries, to.entries);
    put(out.px, at.entries, part.px, from.entries, to.entries);
    put(out.py, at.entries, part.py, from.entries, to.entries);
    put(out.ke, at.entries, part.ke, from.entries, to.entries);
}

}  // namespace

// The events a builder holds between the sizes `from` and `to`, written
// into the result at `at`.
void put_events(Builder &out, const Sizes &at, const Builder &part, const Sizes &from, const Sizes &to) {
    put_offsets(out.event_offsets, at.events, part.event_offsets, from.events, to.events, from.groups, at.groups);
    put_offsets(out.comb_offsets, at.groups, part.comb_offsets, from.groups, to.groups, from.hits, at.hits);
    put(out.hits.t, at.hits, part.hits.t, from.hits, to.hits);
    put(out.hits.x, at.hits, part.hits.x, from.hits, to.hits);
    put(out.hits.y, at.hits, part.hits.y, from.hits, to.hits);
    put(out.hits.flag, at.hits, part.hits.flag, from.hits, to.hits);
    put(out.flag, at.groups, part.flag, from.groups, to.groups);
    put_map(out.hits.as_, {at.hits, at.hit_entries, at.hit_bytes}, part.hits.as_,
            {from.hits, from.hit_entries, from.hit_bytes}, {to.hits, to.hit_entries, to.hit_bytes});
    put_map(out.as_, {at.groups, at.entries, at.bytes}, part.as_, {from.groups, from.entries, from.bytes},
            {to.groups, to.entries, to.bytes});
}

namespace {

void move_map(MapBuilder &from, Vec<std::int32_t> &offsets, Vec<std::int32_t> &key_offsets, Vec<char> &bytes,
              Vec<double> &pz, Vec<double> &px, Vec<double> &py, Vec<double> &ke) {
    offsets = std::move(from.offsets);
    key_offsets = std::move(from.key_offsets);
    bytes = std::move(from.bytes);
    pz = std::move(from.pz);
    px = std::move(from.px);
    py = std::move(from.py);
    ke = std::move(from.ke);
}

}  // namespace

// The columns of a finished builder; the flags' bitmaps from `flag_sets`.
// The columns grew geometrically: the pages of a quarter or more past their
// ends go back now, so that a result holds at most about 1.5 times the
// memory of its values whatever the order of its events.
CombinedColumns finish(Builder &b, const FlagRanges &hit_flags, const FlagRanges &group_flags) {
    for (auto *v : {&b.event_offsets, &b.comb_offsets, &b.hits.flag, &b.flag, &b.hits.as_.offsets,
                    &b.hits.as_.key_offsets, &b.as_.offsets, &b.as_.key_offsets})
        trim(*v);
    for (auto *v : {&b.hits.t, &b.hits.x, &b.hits.y, &b.hits.as_.pz, &b.hits.as_.px, &b.hits.as_.py,
                    &b.hits.as_.ke, &b.as_.pz, &b.as_.px, &b.as_.py, &b.as_.ke})
        trim(*v);
    trim(b.hits.as_.bytes);
    trim(b.as_.bytes);
    CombinedColumns out;
    out.hits.flag_valid = pack_bits(hit_flags, out.hits.flag_nulls);
    out.flag_valid = pack_bits(group_flags, out.flag_nulls);
    out.event_offsets = std::move(b.event_offsets);
    out.comb_offsets = std::move(b.comb_offsets);
    out.hits.t = std::move(b.hits.t);
    out.hits.x = std::move(b.hits.x);
    out.hits.y = std::move(b.hits.y);
    out.hits.flag = std::move(b.hits.flag);
    out.flag = std::move(b.flag);
    move_map(b.hits.as_, out.hits.map_offsets, out.hits.key_offsets, out.hits.key_bytes, out.hits.pz, out.hits.px,
             out.hits.py, out.hits.ke);
    move_map(b.as_, out.map_offsets, out.key_offsets, out.key_bytes, out.pz, out.px, out.py, out.ke);
    return out;
}

}  // namespace ionarc::columnar::detail
