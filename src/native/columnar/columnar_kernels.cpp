#include "columnar/columnar_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/hit_rules.hpp"
#include "common/block_pool.hpp"
#include "common/parallel.hpp"

namespace ionarc::columnar {

namespace {

constexpr std::int64_t max_offset = std::numeric_limits<std::int32_t>::max();

// ================================================================ checks

[[noreturn]] void fail(const std::string &column, const std::string &problem, std::int64_t event = -1) {
    std::string msg = column + ": " + problem;
    if (event >= 0) msg += " (event " + std::to_string(event) + ")";
    throw InputError(msg);
}

// Lengths and offsets small enough that the byte size of any buffer they
// imply (8-byte values, one more element for offsets) fits an int64.
constexpr std::int64_t max_elements = std::numeric_limits<std::int64_t>::max() / 8 - 1;

void check_shape(const Level &l, const std::string &col) {
    if (l.length < 0 || l.offset < 0 || l.length > max_elements - l.offset)
        fail(col, "invalid length " + std::to_string(l.length) + " or offset " + std::to_string(l.offset));
}

// A child of a struct is sliced along with it: it must be at least as long.
void check_child(const Level &child, const Level &parent, const std::string &col) {
    check_shape(child, col);
    if (child.length < parent.length)
        fail(col, "child array of length " + std::to_string(child.length) + " is shorter than its parent (" +
                      std::to_string(parent.length) + ")");
}

Bits bits_of(const Level &l, const std::string &col) {
    if (!l.validity.data) return {};
    const std::int64_t need = (l.offset + l.length + 7) / 8;
    if (l.validity.size < need)
        fail(col, "validity bitmap of " + std::to_string(l.validity.size) + " bytes, " + std::to_string(need) +
                      " needed");
    return {l.validity.data, l.offset};
}

// Values (or `extra` more, for offsets) of a level, from its offset on.
template <class T>
const T *values_of(const Level &l, const std::string &col, std::int64_t extra = 0) {
    static const T zeros[1] = {};
    const std::int64_t count = l.offset + l.length + extra;
    if (l.length == 0 && extra == 1 && l.values.size == 0) return zeros;  // empty offsets may be left out
    if (count == 0) return zeros;
    if (!l.values.data) fail(col, "missing data buffer");
    if (reinterpret_cast<std::uintptr_t>(l.values.data) % alignof(T) != 0) fail(col, "misaligned data buffer");
    if (l.values.size / static_cast<std::int64_t>(sizeof(T)) < count)
        fail(col, "data buffer of " + std::to_string(l.values.size) + " bytes, " +
                      std::to_string(count * static_cast<std::int64_t>(sizeof(T))) + " needed");
    return reinterpret_cast<const T *>(l.values.data) + l.offset;
}

MapView map_view(const MapLevels &m, const Level &parent, const std::string &col) {
    MapView v;
    v.present = true;
    check_child(m.map, parent, col);
    v.valid = bits_of(m.map, col);
    v.offsets = values_of<std::int32_t>(m.map, col, 1);
    check_shape(m.entries, col + ".entries");
    v.entries = m.entries.length;
    v.entry_valid = bits_of(m.entries, col + ".entries");
    const std::string key = col + ".key";
    check_child(m.key, m.entries, key);
    v.key_valid = bits_of(m.key, key);
    v.key_offsets = values_of<std::int32_t>(m.key, key, 1);
    v.key_bytes = reinterpret_cast<const char *>(m.key.bytes.data);
    v.key_bytes_size = m.key.bytes.data ? m.key.bytes.size : 0;
    const std::string value = col + ".value";
    check_child(m.value, m.entries, value);
    v.value_valid = bits_of(m.value, value);
    const Level *fields[] = {&m.pz, &m.px, &m.py, &m.ke};
    const char *names[] = {".pz", ".px", ".py", ".ke"};
    Bits *valid[] = {&v.pz_valid, &v.px_valid, &v.py_valid, &v.ke_valid};
    const double **data[] = {&v.pz, &v.px, &v.py, &v.ke};
    for (int i = 0; i < 4; ++i) {
        const std::string name = value + names[i];
        check_child(*fields[i], m.value, name);
        *valid[i] = bits_of(*fields[i], name);
        *data[i] = values_of<double>(*fields[i], name);
    }
    return v;
}

HitView hit_view(const HitLevels &h, const std::string &col) {
    HitView v;
    check_shape(h.hit, col);
    v.length = h.hit.length;
    v.valid = bits_of(h.hit, col);
    const Level *fields[] = {&h.t, &h.x, &h.y};
    const char *names[] = {".t", ".x", ".y"};
    Bits *valid[] = {&v.t_valid, &v.x_valid, &v.y_valid};
    const double **data[] = {&v.t, &v.x, &v.y};
    for (int i = 0; i < 3; ++i) {
        const std::string name = col + names[i];
        check_child(*fields[i], h.hit, name);
        *valid[i] = bits_of(*fields[i], name);
        *data[i] = values_of<double>(*fields[i], name);
    }
    if (h.has_as) v.as_ = map_view(h.as_, h.hit, col + ".as_");
    if (h.has_flag) {
        check_child(h.flag, h.hit, col + ".flag");
        v.has_flag = true;
        v.flag_valid = bits_of(h.flag, col + ".flag");
        v.flag = values_of<std::int32_t>(h.flag, col + ".flag");
    }
    return v;
}

// Offsets [offsets[i], offsets[i+1]) within [0, size].
void check_range(const std::int32_t *offsets, std::int64_t i, std::int64_t size, const std::string &col,
                 std::int64_t event) {
    const std::int64_t a = offsets[i], b = offsets[i + 1];
    if (a < 0 || b < a || b > size)
        fail(col, "offsets [" + std::to_string(a) + ", " + std::to_string(b) + ") out of range [0, " +
                      std::to_string(size) + "]",
             event);
}

void check_map_row(const MapView &m, std::int64_t row, const std::string &col, std::int64_t event) {
    if (!m.present || !m.valid[row]) return;  // a null map has no entries
    check_range(m.offsets, row, m.entries, col, event);
    for (std::int64_t e = m.offsets[row]; e < m.offsets[row + 1]; ++e) {
        if (!m.entry_valid[e]) fail(col + ".entries", "null entry", event);
        if (!m.key_valid[e]) fail(col + ".key", "null key", event);
        check_range(m.key_offsets, e, m.key_bytes_size, col + ".key", event);
        if (!m.value_valid[e]) fail(col + ".value", "null value", event);
        if (!m.pz_valid[e]) fail(col + ".value.pz", "null value", event);
        if (!m.px_valid[e]) fail(col + ".value.px", "null value", event);
        if (!m.py_valid[e]) fail(col + ".value.py", "null value", event);
        if (!m.ke_valid[e]) fail(col + ".value.ke", "null value", event);
    }
}

void check_hit_row(const HitView &h, std::int64_t row, const std::string &col, std::int64_t event) {
    if (!h.valid[row]) fail(col, "null hit", event);
    if (!h.t_valid[row]) fail(col + ".t", "null value", event);
    if (!h.x_valid[row]) fail(col + ".x", "null value", event);
    if (!h.y_valid[row]) fail(col + ".y", "null value", event);
    check_map_row(h.as_, row, col + ".as_", event);
}

void check_event(const EventView &v, std::int64_t i, const std::string &name, std::int64_t event) {
    if (!v.valid[i]) fail(name, "null event", event);
    check_range(v.offsets, i, v.hits.length, name, event);
    for (std::int64_t h = v.offsets[i]; h < v.offsets[i + 1]; ++h) check_hit_row(v.hits, h, name, event);
}

void check_event(const CombinedView &v, std::int64_t i, const std::string &name, std::int64_t event) {
    if (!v.valid[i]) fail(name, "null event", event);
    check_range(v.offsets, i, v.groups, name, event);
    for (std::int64_t g = v.offsets[i]; g < v.offsets[i + 1]; ++g) {
        if (!v.group_valid[g]) fail(name, "null combination", event);
        if (!v.comb_valid[g]) fail(name + ".comb", "null member list", event);
        check_range(v.comb, g, v.hits.length, name + ".comb", event);
        for (std::int64_t h = v.comb[g]; h < v.comb[g + 1]; ++h) check_hit_row(v.hits, h, name + ".comb", event);
        check_map_row(v.as_, g, name + ".as_", event);
    }
}

// ======================================================== dict-like reads

// Entries of one map row, the first of equal keys only, in entry order.
void unique_entries(const MapView &m, std::int64_t row, std::vector<std::int64_t> &out) {
    if (m.empty(row)) return;
    const std::size_t start = out.size();
    if (m.offsets[row + 1] - m.offsets[row] > 32) {  // large maps: hashed
        std::unordered_set<std::string_view> seen;
        for (std::int64_t e = m.offsets[row]; e < m.offsets[row + 1]; ++e)
            if (seen.insert(m.key(e)).second) out.push_back(e);
        return;
    }
    for (std::int64_t e = m.offsets[row]; e < m.offsets[row + 1]; ++e) {
        const std::string_view k = m.key(e);
        bool seen = false;
        for (std::size_t q = start; q < out.size() && !seen; ++q) seen = m.key(out[q]) == k;
        if (!seen) out.push_back(e);
    }
}

// ================================================================ output

void grow_check(std::size_t size, const char *what) {
    if (size > static_cast<std::size_t>(max_offset))
        throw std::overflow_error(std::string("result too large for one array (") + what +
                                  "): split the batch");
}

// Sizes of a result (or of a part of one).
struct Sizes {
    std::size_t events = 0, groups = 0, hits = 0, hit_entries = 0, hit_bytes = 0, entries = 0, bytes = 0;

    Sizes &operator+=(const Sizes &o) {
        events += o.events;
        groups += o.groups;
        hits += o.hits;
        hit_entries += o.hit_entries;
        hit_bytes += o.hit_bytes;
        entries += o.entries;
        bytes += o.bytes;
        return *this;
    }
    Sizes operator-(const Sizes &o) const {
        return {events - o.events, groups - o.groups, hits - o.hits, hit_entries - o.hit_entries,
                hit_bytes - o.hit_bytes, entries - o.entries, bytes - o.bytes};
    }
    // Every count must fit the 32-bit offsets of the result.
    void check() const {
        grow_check(groups, "combinations");
        grow_check(hits, "hits");
        grow_check(hit_entries, "map entries");
        grow_check(hit_bytes, "key bytes");
        grow_check(entries, "map entries");
        grow_check(bytes, "key bytes");
    }
};

// Storage that writes in place into a result sized in advance. size() is the
// position in the whole result, so offsets come out right for every part.
template <class T>
struct Place {
    T *data = nullptr;
    std::size_t n = 0;
    void push_back(T v) { data[n++] = v; }
    std::size_t size() const { return n; }
    void reserve(std::size_t) {}
};

template <class T>
void append(Vec<T> &out, const T *p, std::size_t n) {
    out.insert(out.end(), p, p + n);
}
template <class T>
void append(Place<T> &out, const T *p, std::size_t n) {
    if (n) std::memcpy(out.data + out.n, p, n * sizeof(T));
    out.n += n;
}

// Builders of a result, over growing vectors (Vec) or a result sized in
// advance (Place).
template <template <class> class S>
struct MapBuilderT {
    S<std::int32_t> offsets, key_offsets;
    S<char> bytes;
    S<double> pz, px, py, ke;

    void reserve(std::size_t rows, std::size_t entries, std::size_t nbytes) {
        offsets.reserve(rows + 1);
        key_offsets.reserve(entries + 1);
        bytes.reserve(nbytes);
        for (auto *v : {&pz, &px, &py, &ke}) v->reserve(entries);
    }
    void entry(std::string_view key, double a, double b, double c, double d) {
        append(bytes, key.data(), key.size());
        grow_check(bytes.size(), "key bytes");
        key_offsets.push_back(static_cast<std::int32_t>(bytes.size()));
        pz.push_back(a);
        px.push_back(b);
        py.push_back(c);
        ke.push_back(d);
    }
    void copy(const MapView &m, std::int64_t e) { entry(m.key(e), m.pz[e], m.px[e], m.py[e], m.ke[e]); }
    void close_row() {
        grow_check(pz.size(), "map entries");
        offsets.push_back(static_cast<std::int32_t>(pz.size()));
    }
};

template <template <class> class S>
struct HitBuilderT {
    S<double> t, x, y;
    MapBuilderT<S> as_;
    S<std::int32_t> flag;
    S<std::uint8_t> flag_set;

    // A copy of hit `row` with the given entries of its map.
    void copy(const HitView &h, std::int64_t row, const std::int64_t *names, std::size_t count) {
        t.push_back(h.t[row]);
        x.push_back(h.x[row]);
        y.push_back(h.y[row]);
        for (std::size_t q = 0; q < count; ++q) as_.copy(h.as_, names[q]);
        as_.close_row();
        const bool set = h.has_flag && h.flag_valid[row];
        flag.push_back(set ? h.flag[row] : 0);
        flag_set.push_back(set);
        grow_check(t.size(), "hits");
    }
};

template <template <class> class S>
struct BuilderT {
    S<std::int32_t> event_offsets, comb_offsets;
    HitBuilderT<S> hits;
    MapBuilderT<S> as_;
    S<std::int32_t> flag;
    S<std::uint8_t> flag_set;

    void reserve(const Sizes &s) {
        event_offsets.reserve(s.events + 1);
        comb_offsets.reserve(s.groups + 1);
        for (auto *v : {&hits.t, &hits.x, &hits.y}) v->reserve(s.hits);
        hits.flag.reserve(s.hits);
        hits.flag_set.reserve(s.hits);
        hits.as_.reserve(s.hits, s.hit_entries, s.hit_bytes);
        as_.reserve(s.groups, s.entries, s.bytes);
        flag.reserve(s.groups);
        flag_set.reserve(s.groups);
    }
    void close_group(bool has_flag, std::int32_t value) {
        comb_offsets.push_back(static_cast<std::int32_t>(hits.t.size()));
        as_.close_row();
        flag.push_back(has_flag ? value : 0);
        flag_set.push_back(has_flag);
        grow_check(flag.size(), "combinations");
    }
    void close_event() { event_offsets.push_back(static_cast<std::int32_t>(flag.size())); }
};

// A growing builder: every offsets column starts with its 0.
struct Builder : BuilderT<Vec> {
    Builder() {
        for (auto *v : {&event_offsets, &comb_offsets, &hits.as_.offsets, &hits.as_.key_offsets, &as_.offsets,
                        &as_.key_offsets})
            v->push_back(0);
    }
    Sizes sizes() const {
        return {event_offsets.size() - 1, flag.size(), hits.t.size(), hits.as_.pz.size(), hits.as_.bytes.size(),
                as_.pz.size(), as_.bytes.size()};
    }

    // Room ahead, so that the columns seldom grow (each growth copies, and
    // touches fresh memory): after 16, 64, 256, ... of the `expected_events`
    // events, each column gets room for the events still to come at the rate
    // seen so far, but never more than four times what it holds. Memory stays
    // within a few times the result whatever the order of the events (heavy
    // events first do not make room for a hundred thousand more), and
    // finish() gives back what is left over.
    std::int64_t expected_events = 0;
    std::size_t next_look = 16;
    void close_event() {
        BuilderT<Vec>::close_event();
        const std::size_t done = event_offsets.size() - 1;
        if (done != next_look) return;
        next_look *= 4;
        if (expected_events <= static_cast<std::int64_t>(done)) return;
        const double rate = 1.1 * static_cast<double>(expected_events) / static_cast<double>(done);
        auto room = [rate](std::size_t v) {
            const double want = std::min(static_cast<double>(v) * std::min(rate, 4.0), static_cast<double>(max_offset));
            return static_cast<std::size_t>(want);
        };
        const Sizes s = sizes();
        reserve({static_cast<std::size_t>(expected_events), room(s.groups), room(s.hits), room(s.hit_entries),
                 room(s.hit_bytes), room(s.entries), room(s.bytes)});
    }
};
using MapBuilder = MapBuilderT<Vec>;
using HitBuilder = HitBuilderT<Vec>;

// A builder that writes the part of a sized result that starts at `at`.
template <class T>
Place<T> place(Vec<T> &v, std::size_t at) {
    return {v.data(), at};
}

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

// Sizes the columns of a builder to exactly `total`, keeping what they hold;
// the flag sets only with `flag_sets`.
void size_all(Builder &all, const Sizes &total, bool flag_sets = false) {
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

// Set flags of consecutive stretches of a column, one byte each.
struct FlagRange {
    const std::uint8_t *set;
    std::size_t n;
};
using FlagRanges = std::vector<FlagRange>;

FlagRange whole(const Vec<std::uint8_t> &v) { return {v.data(), v.size()}; }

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

// The columns of a finished builder; the flags' bitmaps from `flag_sets`.
// The columns grew geometrically: the pages past their ends go back now, so
// that a result holds no more memory than its values whatever the order of
// its events.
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

// ============================================================ scheduling

// Events of several chunks, numbered on; a part of them is a global range.
template <class View>
struct Column {
    std::vector<View> views;
    std::vector<std::int64_t> first;  // global number of each chunk's first event
    std::int64_t length = 0;
    std::string name;

    // f(view, local index, global index) for the events [begin, end).
    template <class F>
    void each(std::int64_t begin, std::int64_t end, F &&f) const {
        for (std::size_t c = 0; c < views.size(); ++c) {
            const std::int64_t lo = std::max(begin, first[c]);
            const std::int64_t hi = std::min(end, first[c] + views[c].length);
            for (std::int64_t g = lo; g < hi; ++g) f(views[c], g - first[c], g);
        }
    }
};

template <class Levels>
auto make_column(const Chunks<Levels> &chunks, const std::string &name) {
    using View = decltype(check_layout(chunks.front(), name));
    Column<View> col;
    col.name = name;
    for (const auto &c : chunks) {
        col.views.push_back(check_layout(c, name));
        col.first.push_back(col.length);
        col.length += col.views.back().length;
    }
    return col;
}

// Contiguous parts of n events, one per thread, none too small to pay, no
// more than the cores.
std::int64_t count_parts(std::int64_t n, unsigned threads) {
    const std::int64_t min_events = 256;
    return thread_count(threads, n, min_events);
}

std::int64_t part_begin(std::int64_t n, std::size_t p, std::size_t parts) {
    return n * static_cast<std::int64_t>(p) / static_cast<std::int64_t>(parts);
}

// Runs work(builder, begin, end) over `n` events, in blocks shared out to
// the threads as they come free, and joins the results; the first failure
// (in event order) is rethrown.
//
// The calling thread takes blocks from the front, the others from the back,
// until they meet: a thread slowed down (by heavy events, or by a busy
// machine) holds up no other. The calling thread's builder, which reserves
// room for all events, becomes the result: only the blocks of the other
// threads are copied into it, each copy made by one of the threads.
template <class Work>
CombinedColumns run_parts(std::int64_t n, unsigned threads, Work &&work) {
    const auto parts = static_cast<std::size_t>(count_parts(n, threads));
    std::vector<Builder> out(parts);
    out[0].expected_events = n;
    if (parts == 1) {
        work(out[0], 0, n);
        return finish(out[0], {whole(out[0].hits.flag_set)}, {whole(out[0].flag_set)});
    }
    const auto nblocks = static_cast<std::size_t>(std::min<std::int64_t>(n / 64, 16 * static_cast<std::int64_t>(parts)));
    auto block_begin = [&](std::size_t k) { return part_begin(n, k, nblocks); };

    struct Done {
        std::size_t block, part;
        Sizes from, to;
    };
    std::vector<std::vector<Done>> done(parts);
    std::vector<std::exception_ptr> errors(nblocks);
    std::mutex claims;
    std::size_t front = 0, back = nblocks, failed_at = nblocks;
    parallel(parts, [&](std::size_t p) {
        Builder &b = out[p];
        if (p > 0) b.expected_events = n / static_cast<std::int64_t>(parts);
        for (;;) {
            std::size_t k;
            {
                // Blocks after a failed one are not needed.
                std::lock_guard<std::mutex> lock(claims);
                if (front >= back || (p == 0 && front > failed_at)) return;
                k = p == 0 ? front++ : --back;
                if (k > failed_at) continue;
            }
            const Sizes from = b.sizes();
            try {
                work(b, block_begin(k), block_begin(k + 1));
            } catch (...) {
                errors[k] = std::current_exception();
                std::lock_guard<std::mutex> lock(claims);
                failed_at = std::min(failed_at, k);
                return;  // this builder is unfinished; the call fails
            }
            done[p].push_back({k, p, from, b.sizes()});
        }
    });
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);

    // The blocks after the calling thread's, in event order, and where each
    // goes in the result.
    Builder &all = out[0];
    std::vector<Done> rest;
    for (std::size_t p = 1; p < parts; ++p) rest.insert(rest.end(), done[p].begin(), done[p].end());
    std::sort(rest.begin(), rest.end(), [](const Done &a, const Done &b) { return a.block < b.block; });
    std::vector<Sizes> at(rest.size());
    Sizes total = all.sizes();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        at[i] = total;
        total += rest[i].to - rest[i].from;
    }
    total.check();
    FlagRanges hit_flags{whole(all.hits.flag_set)}, group_flags{whole(all.flag_set)};
    for (const Done &d : rest) {
        const Builder &b = out[d.part];
        hit_flags.push_back({b.hits.flag_set.data() + d.from.hits, d.to.hits - d.from.hits});
        group_flags.push_back({b.flag_set.data() + d.from.groups, d.to.groups - d.from.groups});
    }
    size_all(all, total);  // keeps the calling thread's blocks (the flag sets stay per part)
    parallel(parts, [&](std::size_t s) {
        for (std::size_t i = s; i < rest.size(); i += parts) put_events(all, at[i], out[rest[i].part], rest[i].from, rest[i].to);
    });
    return finish(all, hit_flags, group_flags);
}

// The same in two passes: count(sizes, begin, end) measures each part, then
// fill(builder, begin, end) writes it in place into a result of exact size.
template <class Count, class Fill>
CombinedColumns run_sized(std::int64_t n, unsigned threads, Count &&count, Fill &&fill) {
    const auto parts = static_cast<std::size_t>(count_parts(n, threads));
    std::vector<Sizes> base(parts);
    parallel(parts, [&](std::size_t p) { count(base[p], part_begin(n, p, parts), part_begin(n, p + 1, parts)); });
    Sizes total;
    for (Sizes &s : base) {
        const Sizes part = s;
        s = total;
        total += part;
    }
    total.check();
    Builder all;
    size_all(all, total, true);
    parallel(parts, [&](std::size_t p) {
        BuilderT<Place> b = place_part(all, base[p]);
        fill(b, part_begin(n, p, parts), part_begin(n, p + 1, parts));
    });
    return finish(all, {whole(all.hits.flag_set)}, {whole(all.flag_set)});
}

// ================================================================ random

std::uint64_t mix64(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The generator of one event: a function of the call's seed and the event's
// number only, so results do not depend on threads or chunks.
class EventRandom {
public:
    EventRandom(std::uint64_t seed, std::int64_t event)
        : state_(mix64(seed ^ mix64(static_cast<std::uint64_t>(event)))) {}
    std::uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix64(state_);
    }
    // Uniform in 0 .. p, without bias.
    std::uint64_t upto(std::uint64_t p) {
        const std::uint64_t range = p + 1;
        if (range == 0) return next();
        unsigned __int128 m = static_cast<unsigned __int128>(next()) * range;
        std::uint64_t low = static_cast<std::uint64_t>(m);
        if (low < range) {
            const std::uint64_t threshold = (0 - range) % range;
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next()) * range;
                low = static_cast<std::uint64_t>(m);
            }
        }
        return static_cast<std::uint64_t>(m >> 64);
    }

private:
    std::uint64_t state_;
};

// ================================================================ events

// The hits of one event that take part, and their names (first of equal keys).
struct Prepared {
    std::vector<std::int64_t> hit;         // rows of the hit view
    std::vector<std::size_t> first{0};     // per hit: its names are names[first[j] .. first[j+1])
    std::vector<std::int64_t> names;       // map entries
    std::vector<std::size_t> name_bytes;   // per hit: total length of its names
    std::vector<double> t;                 // per hit: its time
    std::vector<double> pz, px, py;        // per name: its values, side by side
    bool comma = false;                    // some name holds the separator: keys may coincide

    std::size_t count(std::size_t j) const { return first[j + 1] - first[j]; }
    std::int64_t name(std::size_t j, std::size_t k) const { return names[first[j] + k]; }
};

void prepare(const HitView &hits, std::int64_t h0, std::int64_t h1, const WhiteList *white_list, Prepared &p) {
    p.hit.clear();
    p.first.assign(1, 0);
    p.names.clear();
    p.name_bytes.clear();
    p.t.clear();
    p.comma = false;
    for (std::int64_t h = h0; h < h1; ++h) {
        const std::size_t before = p.names.size();
        unique_entries(hits.as_, h, p.names);
        bool takes_part = p.names.size() > before;
        if (takes_part && white_list) {
            takes_part = false;
            for (std::size_t q = before; q < p.names.size() && !takes_part; ++q)
                takes_part = white_list->contains(hits.as_.key(p.names[q]));
        }
        if (!takes_part) {
            p.names.resize(before);
            continue;
        }
        std::size_t bytes = 0;
        for (std::size_t q = before; q < p.names.size(); ++q) {
            const std::string_view k = hits.as_.key(p.names[q]);
            bytes += k.size();
            if (k.find(rules::key_separator) != std::string_view::npos) p.comma = true;
        }
        p.hit.push_back(h);
        p.t.push_back(hits.t[h]);
        p.first.push_back(p.names.size());
        p.name_bytes.push_back(bytes);
    }
    const std::size_t n = p.names.size();
    p.pz.resize(n);
    p.px.resize(n);
    p.py.resize(n);
    for (std::size_t q = 0; q < n; ++q) {
        p.pz[q] = hits.as_.pz[p.names[q]];
        p.px[q] = hits.as_.px[p.names[q]];
        p.py[q] = hits.as_.py[p.names[q]];
    }
}

// Groups of r positions out of n, in lexicographic order; f(members) per group.
template <class F>
void each_group(std::size_t n, std::size_t r, std::vector<std::size_t> &members, F &&f) {
    if (r > n) return;
    members.resize(r);
    for (std::size_t j = 0; j < r; ++j) members[j] = j;
    while (true) {
        f(members);
        std::size_t j = r;
        while (j > 0 && members[j - 1] == n - r + (j - 1)) --j;
        if (j == 0) return;
        ++members[j - 1];
        for (std::size_t q = j; q < r; ++q) members[q] = members[q - 1] + 1;
    }
}

// Per-group state of the assignment walk.
struct Group {
    const HitView &hits;
    const Prepared &p;
    const std::vector<std::size_t> &members;

    // Number of assignments; 2**31 or more is outside the supported range.
    std::int64_t assignments() const {
        std::int64_t m = 1;
        for (std::size_t j : members) {
            m *= static_cast<std::int64_t>(p.count(j));
            if (m > std::numeric_limits<std::int32_t>::max())
                throw std::overflow_error("combine: a group has 2**31 or more hypothesis assignments");
        }
        return m;
    }
    // Digits of assignment a: member 0 fastest.
    void digits(std::int64_t a, std::vector<std::size_t> &d) const {
        d.resize(members.size());
        for (std::size_t j = 0; j < members.size(); ++j) {
            const auto s = static_cast<std::int64_t>(p.count(members[j]));
            d[j] = static_cast<std::size_t>(a % s);
            a /= s;
        }
    }
    bool advance(std::vector<std::size_t> &d) const {
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (++d[j] < p.count(members[j])) return true;
            d[j] = 0;
        }
        return false;
    }
    std::int64_t entry(const std::vector<std::size_t> &d, std::size_t j) const { return p.name(members[j], d[j]); }
    void key(const std::vector<std::size_t> &d, std::string &out) const {
        out.clear();
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (j) out += rules::key_separator;
            out += hits.as_.key(entry(d, j));
        }
    }
    rules::Sum sum(const std::vector<std::size_t> &d) const {
        rules::Sum s;
        const MapView &m = hits.as_;
        for (std::size_t j = 0; j < members.size(); ++j) {
            const std::int64_t e = entry(d, j);
            s.add(m.pz[e], m.px[e], m.py[e], m.ke[e]);
        }
        return s;
    }
    bool flag(std::int32_t &value) const {
        bool have = false;
        for (std::size_t j : members) {
            const std::int64_t h = p.hit[j];
            if (hits.has_flag && hits.flag_valid[h]) {
                value = have ? std::max(value, hits.flag[h]) : hits.flag[h];
                have = true;
            }
        }
        return have;
    }
    template <class Out>
    void copy_members(Out &out) const {
        for (std::size_t j : members) out.copy(hits, p.hit[j], p.names.data() + p.first[j], p.count(j));
    }
};

// Scratch of one thread.
struct Scratch {
    Prepared p;
    std::vector<std::size_t> members, digits, digits2;
    std::string key, key2;
    std::unordered_set<std::string> seen;
    std::vector<std::int64_t> names, found, entries;
    std::vector<std::int32_t> order;
    std::vector<char> kept;
    rules::TimePool pool;
    // Sums over all members but the last, for every choice of their names
    // (member 0 fastest); kept while the group's first members stay the same.
    std::vector<double> tpz, tpx, tpy, npz, npx, npy, sq;
    std::vector<std::size_t> prefix;
    bool prefix_valid = false;
    // Hit times as classes, for the fused filter.
    std::vector<std::size_t> classes;
    std::unordered_map<double, std::size_t> class_of;
    rules::ClassPool class_pool;
};

// Numbers the times so that two hits share a number exactly when their
// times are equal (-0.0 and 0.0 equal). A NaN time is equal to nothing, not
// even itself (one NaN hit may be in several kept groups): it gets no number.
constexpr std::size_t no_class = static_cast<std::size_t>(-1);

void time_classes(const std::vector<double> &t, std::vector<std::size_t> &classes,
                  std::unordered_map<double, std::size_t> &class_of) {
    const std::size_t n = t.size();
    classes.resize(n);
    if (n <= 64) {
        for (std::size_t j = 0; j < n; ++j) {
            classes[j] = std::isnan(t[j]) ? no_class : j;
            for (std::size_t i = 0; i < j; ++i)
                if (t[i] == t[j]) {
                    classes[j] = classes[i];
                    break;
                }
        }
        return;
    }
    class_of.clear();
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isnan(t[j])) {
            classes[j] = no_class;
            continue;
        }
        classes[j] = class_of.emplace(t[j] == 0.0 ? 0.0 : t[j], j).first->second;
    }
}

// Whether assignment a repeats the combined key of an earlier one.
bool repeated_key(const Group &g, std::int64_t a, Scratch &s) {
    g.digits(a, s.digits2);
    g.key(s.digits2, s.key);
    for (std::int64_t b = 0; b < a; ++b) {
        g.digits(b, s.digits2);
        g.key(s.digits2, s.key2);
        if (s.key2 == s.key) return true;
    }
    return false;
}

// Sizes of the combine result of one prepared event.
void count_combine(const HitView &hits, const Prepared &p, std::size_t r, Sizes &sz, Scratch &s) {
    each_group(p.hit.size(), r, s.members, [&](const std::vector<std::size_t> &mem) {
        const Group g{hits, p, mem};
        const auto m = static_cast<std::size_t>(g.assignments());
        sz.groups += 1;
        sz.hits += r;
        std::size_t key_bytes = (r - 1) * m;
        for (std::size_t j : mem) {
            sz.hit_entries += p.count(j);
            sz.hit_bytes += p.name_bytes[j];
            key_bytes += p.name_bytes[j] * (m / p.count(j));
        }
        if (!p.comma) {
            sz.entries += m;
            sz.bytes += key_bytes;
            return;
        }
        s.digits.assign(mem.size(), 0);
        s.seen.clear();
        for (std::size_t a = 0; a < m; ++a, g.advance(s.digits)) {
            g.key(s.digits, s.key);
            if (!s.seen.insert(s.key).second) continue;
            sz.entries += 1;
            sz.bytes += s.key.size();
        }
        sz.check();  // no counting on past the bound
    });
}

// Groups of r out of m, or limit + 1 when there are more than `limit`.
std::uint64_t binomial_at_most(std::uint64_t m, std::uint64_t r, std::uint64_t limit) {
    if (r > m) return 0;
    r = std::min(r, m - r);
    unsigned __int128 c = 1;
    for (std::uint64_t i = 1; i <= r; ++i) {
        c = c * (m - r + i) / i;  // C(m - r + i, i), exactly; it grows with i
        if (c > limit) return limit + 1;
    }
    return static_cast<std::uint64_t>(c);
}

// Hits of one event that take part in combine (a name, with a white list a
// listed one), as prepare() finds them.
std::uint64_t taking_part(const HitView &hits, std::int64_t h0, std::int64_t h1, const WhiteList *white_list) {
    std::uint64_t m = 0;
    const MapView &a = hits.as_;
    for (std::int64_t h = h0; h < h1; ++h) {
        if (a.empty(h)) continue;
        bool listed = !white_list;
        for (std::int64_t e = a.offsets[h]; e < a.offsets[h + 1] && !listed; ++e) listed = white_list->contains(a.key(e));
        m += listed;
    }
    return m;
}

template <class Out>
void combine_event(const HitView &hits, std::int64_t h0, std::int64_t h1, std::int32_t r,
                   const WhiteList *white_list, Out &out, Scratch &s) {
    prepare(hits, h0, h1, white_list, s.p);
    each_group(s.p.hit.size(), static_cast<std::size_t>(r), s.members, [&](const std::vector<std::size_t> &mem) {
        const Group g{hits, s.p, mem};
        const std::int64_t m = g.assignments();
        g.copy_members(out.hits);
        s.digits.assign(mem.size(), 0);
        s.seen.clear();
        for (std::int64_t a = 0; a < m; ++a, g.advance(s.digits)) {
            g.key(s.digits, s.key);
            if (s.p.comma && !s.seen.insert(s.key).second) continue;  // the first of equal keys stays
            const rules::Sum sum = g.sum(s.digits);
            out.as_.entry(s.key, sum.pz, sum.px, sum.py, sum.ke);
        }
        std::int32_t flag = 0;
        const bool has_flag = g.flag(flag);
        out.close_group(has_flag, flag);
    });
    out.close_event();
}

// Assignment of the least square sum among the listed keys (first met wins
// ties; a NaN never replaces), or -1; keys already met earlier do not count.
std::int64_t winner(const Group &g, const WhiteList *key_white_list, Scratch &s) {
    const std::int64_t m = g.assignments();
    std::int64_t best = -1;
    double best_sum = 0.0;
    s.digits.assign(g.members.size(), 0);
    for (std::int64_t a = 0; a < m; ++a, g.advance(s.digits)) {
        if (key_white_list) {
            g.key(s.digits, s.key);
            if (!key_white_list->contains(s.key)) continue;
        }
        rules::Sum sum;
        for (std::size_t j = 0; j < g.members.size(); ++j) {
            const std::int64_t e = g.entry(s.digits, j);
            sum.add(g.hits.as_.pz[e], g.hits.as_.px[e], g.hits.as_.py[e], 0.0);
        }
        const double sq = rules::square_sum(sum.pz, sum.px, sum.py);
        if (best >= 0 && !(sq < best_sum)) continue;
        if (g.p.comma && repeated_key(g, a, s)) continue;  // a key met before was the one kept
        best = a;
        best_sum = sq;
    }
    return best;
}

// The position a scan from the front settles on when it takes the first sum
// as the best and replaces the best only by a strictly smaller sum: so ties
// keep the first, a NaN never replaces, and a NaN in front stays. That is the
// first place of the least sum that is not NaN (0 if sq[0] is NaN or if every
// sum is +inf), found here by four interleaved scans.
std::int64_t first_least(const double *sq, std::int64_t m) {
    if (m < 16) {  // a plain scan
        std::int64_t best = 0;
        double best_value = sq[0];
        for (std::int64_t a = 1; a < m; ++a) {
            const bool less = sq[a] < best_value;
            best = less ? a : best;
            best_value = less ? sq[a] : best_value;
        }
        return best;
    }
    if (std::isnan(sq[0])) return 0;
    constexpr double inf = std::numeric_limits<double>::infinity();
    double value[4] = {inf, inf, inf, inf};
    std::int64_t at[4] = {m, m, m, m};
    std::int64_t a = 0;
    for (; a + 4 <= m; a += 4)
        for (int l = 0; l < 4; ++l)
            if (sq[a + l] < value[l]) {  // rarely taken after the first few
                at[l] = a + l;
                value[l] = sq[a + l];
            }
    for (; a < m; ++a) {
        const int l = static_cast<int>(a & 3);
        const bool less = sq[a] < value[l];
        at[l] = less ? a : at[l];
        value[l] = less ? sq[a] : value[l];
    }
    std::int64_t best = m;
    double best_value = inf;
    for (int l = 0; l < 4; ++l)
        if (at[l] < m && (value[l] < best_value || (value[l] == best_value && at[l] < best))) {
            best = at[l];
            best_value = value[l];
        }
    return best == m ? 0 : best;
}

// The same without a key white list: the sums of all members but the last
// are tabled once for every group that starts with the same members.
std::int64_t winner_fast(const Group &g, Scratch &s) {
    const std::int64_t m = g.assignments();
    if (m > (std::int64_t{1} << 16)) return winner(g, nullptr, s);  // tables would outgrow a small working set
    const Prepared &p = g.p;
    const std::vector<std::size_t> &mem = g.members;
    const std::size_t r = mem.size();
    if (!s.prefix_valid || !std::equal(mem.begin(), mem.end() - 1, s.prefix.begin(), s.prefix.end())) {
        s.prefix.assign(mem.begin(), mem.end() - 1);
        s.prefix_valid = true;
        s.tpz.assign(1, 0.0);
        s.tpx.assign(1, 0.0);
        s.tpy.assign(1, 0.0);
        for (std::size_t j = 0; j + 1 < r; ++j) {
            const std::size_t size = s.tpz.size(), count = p.count(mem[j]), base = p.first[mem[j]];
            s.npz.resize(size * count);
            s.npx.resize(size * count);
            s.npy.resize(size * count);
            for (std::size_t b = 0; b < count; ++b)
                for (std::size_t t = 0; t < size; ++t) {
                    s.npz[t + size * b] = s.tpz[t] + p.pz[base + b];
                    s.npx[t + size * b] = s.tpx[t] + p.px[base + b];
                    s.npy[t + size * b] = s.tpy[t] + p.py[base + b];
                }
            s.tpz.swap(s.npz);
            s.tpx.swap(s.npx);
            s.tpy.swap(s.npy);
        }
    }
    const std::size_t size = s.tpz.size(), count = p.count(mem[r - 1]), base = p.first[mem[r - 1]];
    const double *tpz = s.tpz.data(), *tpx = s.tpx.data(), *tpy = s.tpy.data();
    if (!p.comma) {  // every key distinct: all square sums, then a scan without branches
        s.sq.resize(static_cast<std::size_t>(m));
        double *sq = s.sq.data();
        for (std::size_t c = 0; c < count; ++c) {
            const double lpz = p.pz[base + c], lpx = p.px[base + c], lpy = p.py[base + c];
            double *out = sq + size * c;
            for (std::size_t t = 0; t < size; ++t)
                out[t] = rules::square_sum(tpz[t] + lpz, tpx[t] + lpx, tpy[t] + lpy);
        }
        return first_least(sq, m);
    }
    std::int64_t best = -1;
    double best_sum = 0.0;
    for (std::size_t c = 0; c < count; ++c) {
        const double lpz = p.pz[base + c], lpx = p.px[base + c], lpy = p.py[base + c];
        for (std::size_t t = 0; t < size; ++t) {
            const double sq = rules::square_sum(tpz[t] + lpz, tpx[t] + lpx, tpy[t] + lpy);
            if (best >= 0 && !(sq < best_sum)) continue;
            const auto a = static_cast<std::int64_t>(t + size * c);
            if (p.comma && repeated_key(g, a, s)) continue;
            best = a;
            best_sum = sq;
        }
    }
    return best;
}

// The cut on a winning assignment's square sum: `sq <= max` keeps, so a NaN
// never passes; without a cut every group passes.
bool passes(const std::optional<double> &max_sqsum, double sq) { return !max_sqsum || sq <= *max_sqsum; }

void best_event(const HitView &hits, std::int64_t h0, std::int64_t h1, std::int32_t r, const WhiteList *white_list,
                const WhiteList *key_white_list, std::uint64_t seed, std::int64_t event,
                const std::optional<double> &max_sqsum, Builder &out, Scratch &s) {
    prepare(hits, h0, h1, white_list, s.p);
    s.prefix_valid = false;
    // Surviving groups: r members then the winning assignment.
    std::vector<std::int64_t> &found = s.found;
    found.clear();
    const auto r_ = static_cast<std::size_t>(r);
    each_group(s.p.hit.size(), r_, s.members, [&](const std::vector<std::size_t> &mem) {
        const Group g{hits, s.p, mem};
        const std::int64_t a = key_white_list ? winner(g, key_white_list, s) : winner_fast(g, s);
        if (a < 0) return;
        if (max_sqsum) {  // the sums the result would hold, as as_minsqsum sees them after combine
            g.digits(a, s.digits);
            const rules::Sum sum = g.sum(s.digits);
            if (!passes(max_sqsum, rules::square_sum(sum.pz, sum.px, sum.py))) return;
        }
        for (std::size_t j : mem) found.push_back(static_cast<std::int64_t>(j));
        found.push_back(a);
    });
    const std::size_t n = found.size() / (r_ + 1);
    s.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.order[i] = static_cast<std::int32_t>(i);
    EventRandom random(seed, event);
    rules::shuffle(s.order, [&random](std::size_t p) { return random.upto(p); });
    time_classes(s.p.t, s.classes, s.class_of);
    s.class_pool.resize(s.p.t.size());
    rules::keep_disjoint(s.order, s.kept, s.class_pool, [&](std::int32_t i, auto &&f) {
        const std::int64_t *g = found.data() + static_cast<std::size_t>(i) * (r_ + 1);
        for (std::size_t j = 0; j < r_; ++j) {
            const std::size_t c = s.classes[static_cast<std::size_t>(g[j])];
            if (c != no_class) f(c);
        }
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (!s.kept[i]) continue;
        const std::int64_t *gp = found.data() + i * (r_ + 1);
        s.members.assign(gp, gp + r_);
        const Group g{hits, s.p, s.members};
        g.copy_members(out.hits);
        g.digits(gp[r_], s.digits);
        g.key(s.digits, s.key);
        const rules::Sum sum = g.sum(s.digits);
        out.as_.entry(s.key, sum.pz, sum.px, sum.py, sum.ke);
        std::int32_t flag = 0;
        const bool has_flag = g.flag(flag);
        out.close_group(has_flag, flag);
    }
    out.close_event();
}

// A combination of the input copied with the given entries of its map.
void copy_group(const CombinedView &v, std::int64_t g, const std::int64_t *entries, std::size_t count,
                Builder &out, Scratch &s) {
    for (std::int64_t h = v.comb[g]; h < v.comb[g + 1]; ++h) {
        s.names.clear();
        unique_entries(v.hits.as_, h, s.names);
        out.hits.copy(v.hits, h, s.names.data(), s.names.size());
    }
    for (std::size_t q = 0; q < count; ++q) out.as_.copy(v.as_, entries[q]);
    const bool has_flag = v.has_flag && v.flag_valid[g];
    out.close_group(has_flag, has_flag ? v.flag[g] : 0);
}

void minsqsum_event(const CombinedView &v, std::int64_t i, const WhiteList *key_white_list,
                    const std::optional<double> &max_sqsum, Builder &out, Scratch &s) {
    const MapView &m = v.as_;
    for (std::int64_t g = v.offsets[i]; g < v.offsets[i + 1]; ++g) {
        if (m.empty(g)) continue;
        std::int64_t best = -1;
        double best_sum = 0.0;
        for (std::int64_t e = m.offsets[g]; e < m.offsets[g + 1]; ++e) {
            if (key_white_list && !key_white_list->contains(m.key(e))) continue;
            const double sq = rules::square_sum(m.pz[e], m.px[e], m.py[e]);
            if (best >= 0 && !(sq < best_sum)) continue;
            bool repeat = false;  // the first of equal keys counts
            for (std::int64_t b = m.offsets[g]; b < e && !repeat; ++b) repeat = m.key(b) == m.key(e);
            if (repeat) continue;
            best = e;
            best_sum = sq;
        }
        if (best >= 0 && passes(max_sqsum, best_sum)) copy_group(v, g, &best, 1, out, s);
    }
    out.close_event();
}

void filter_event(const CombinedView &v, std::int64_t i, std::uint64_t seed, std::int64_t event, Builder &out,
                  Scratch &s) {
    const std::int64_t g0 = v.offsets[i];
    const auto n = static_cast<std::size_t>(v.offsets[i + 1] - g0);
    s.order.resize(n);
    for (std::size_t k = 0; k < n; ++k) s.order[k] = static_cast<std::int32_t>(k);
    EventRandom random(seed, event);
    rules::shuffle(s.order, [&random](std::size_t p) { return random.upto(p); });
    rules::keep_disjoint(s.order, s.kept, s.pool, [&](std::int32_t k, auto &&f) {
        const std::int64_t g = g0 + k;
        for (std::int64_t h = v.comb[g]; h < v.comb[g + 1]; ++h) f(v.hits.t[h]);
    });
    std::vector<std::int64_t> &entries = s.entries;
    for (std::size_t k = 0; k < n; ++k) {
        if (!s.kept[k]) continue;
        const std::int64_t g = g0 + static_cast<std::int64_t>(k);
        entries.clear();
        unique_entries(v.as_, g, entries);
        copy_group(v, g, entries.data(), entries.size(), out, s);
    }
    out.close_event();
}

void check_r(std::int32_t r) {
    if (r == 0) throw std::invalid_argument("r must not be 0: a group needs at least one member");
}

}  // namespace

// ============================================================ public API

EventView check_layout(const EventLevels &levels, const std::string &name) {
    EventView v;
    check_shape(levels.events, name);
    v.length = levels.events.length;
    v.valid = bits_of(levels.events, name);
    v.offsets = values_of<std::int32_t>(levels.events, name, 1);
    v.hits = hit_view(levels.hits, name);
    return v;
}

CombinedView check_layout(const CombinedLevels &levels, const std::string &name) {
    CombinedView v;
    check_shape(levels.events, name);
    v.length = levels.events.length;
    v.valid = bits_of(levels.events, name);
    v.offsets = values_of<std::int32_t>(levels.events, name, 1);
    check_shape(levels.group, name);
    v.groups = levels.group.length;
    v.group_valid = bits_of(levels.group, name);
    check_child(levels.comb, levels.group, name + ".comb");
    v.comb_valid = bits_of(levels.comb, name + ".comb");
    v.comb = values_of<std::int32_t>(levels.comb, name + ".comb", 1);
    v.hits = hit_view(levels.hits, name + ".comb");
    if (levels.has_as) v.as_ = map_view(levels.as_, levels.group, name + ".as_");
    if (levels.has_flag) {
        check_child(levels.flag, levels.group, name + ".flag");
        v.has_flag = true;
        v.flag_valid = bits_of(levels.flag, name + ".flag");
        v.flag = values_of<std::int32_t>(levels.flag, name + ".flag");
    }
    return v;
}

void check_events(const EventView &view, std::int64_t begin, std::int64_t end, const std::string &name,
                  std::int64_t first_event) {
    for (std::int64_t i = begin; i < end; ++i) check_event(view, i, name, first_event + i);
}

void check_events(const CombinedView &view, std::int64_t begin, std::int64_t end, const std::string &name,
                  std::int64_t first_event) {
    for (std::int64_t i = begin; i < end; ++i) check_event(view, i, name, first_event + i);
}

void validate(const EventLevels &levels) {
    const EventView v = check_layout(levels, "events");
    check_events(v, 0, v.length, "events");
}

void validate(const CombinedLevels &levels) {
    const CombinedView v = check_layout(levels, "combined");
    check_events(v, 0, v.length, "combined");
}

void check_offsets(const std::int32_t *offsets, std::int64_t count, std::int64_t values, const std::string &name) {
    for (std::int64_t i = 0; i + 1 < count; ++i) check_range(offsets, i, values, name, i);
    if (count == 1 && (offsets[0] < 0 || offsets[0] > values))
        fail(name, "offset " + std::to_string(offsets[0]) + " out of range [0, " + std::to_string(values) + "]");
}

WhiteList::WhiteList(std::vector<std::string> items) : items_(std::move(items)) {
    for (const auto &s : items_) set_.insert(s);
}

namespace {

constexpr std::size_t kPooled = std::size_t(1) << 20;

BlockPool &result_pool() {
    static BlockPool *pool = new BlockPool(64, std::size_t(256) << 20);  // outlives every result
    return *pool;
}

}  // namespace

void *big_allocate(std::size_t bytes) {
    if (bytes >= kPooled) {
        bool fresh = false;
        void *p = result_pool().acquire(bytes, fresh, 2);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void big_trim(void *p, std::size_t bytes, std::size_t used) {
    if (bytes >= kPooled) result_pool().shrink(p, used);
}

void big_free(void *p, std::size_t bytes) {
    if (bytes >= kPooled)
        result_pool().release(p);
    else
        std::free(p);
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

CombinedColumns combine(const Chunks<EventLevels> &events, std::int32_t r, const WhiteList *white_list,
                        unsigned threads) {
    check_r(r);
    const auto col = make_column(events, "events");
    // The groups' hits by number alone first, over the whole batch: a result
    // beyond the bound fails at once instead of after counting its groups
    // one by one (C(40, 20) of them in an event of 40 hits).
    std::atomic<std::uint64_t> all_hits{0};
    std::atomic<bool> failed{false};
    return run_sized(
        col.length, threads,
        [&](Sizes &sizes, std::int64_t begin, std::int64_t end) {
            Scratch s;
            const auto rr = static_cast<std::uint64_t>(r);
            std::uint64_t hits = 0;
            col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t event) {
                check_event(v, i, col.name, event);
                if (r < 0 || failed.load(std::memory_order_relaxed)) return;
                const std::uint64_t m = taking_part(v.hits, v.offsets[i], v.offsets[i + 1], white_list);
                hits += binomial_at_most(m, rr, max_offset) * rr;  // below 2**62
                if (hits > static_cast<std::uint64_t>(max_offset)) {
                    failed = true;
                    grow_check(hits, "hits");
                }
            });
            if (all_hits.fetch_add(hits) + hits > static_cast<std::uint64_t>(max_offset)) {
                failed = true;
                grow_check(all_hits.load(), "hits");
            }
            col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t) {
                sizes.events += 1;
                if (r < 0 || failed.load(std::memory_order_relaxed)) return;
                prepare(v.hits, v.offsets[i], v.offsets[i + 1], white_list, s.p);
                count_combine(v.hits, s.p, static_cast<std::size_t>(r), sizes, s);
            });
        },
        [&](BuilderT<Place> &out, std::int64_t begin, std::int64_t end) {
            Scratch s;
            col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t) {
                if (r < 0) {
                    out.close_event();
                    return;
                }
                combine_event(v.hits, v.offsets[i], v.offsets[i + 1], r, white_list, out, s);
            });
        });
}

CombinedColumns best_combinations(const Chunks<EventLevels> &events, std::int32_t r, const WhiteList *white_list,
                                  const WhiteList *key_white_list, std::uint64_t seed, unsigned threads,
                                  std::optional<double> max_sqsum) {
    check_r(r);
    const auto col = make_column(events, "events");
    return run_parts(col.length, threads, [&](Builder &out, std::int64_t begin, std::int64_t end) {
        Scratch s;
        col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t event) {
            check_event(v, i, col.name, event);
            if (r < 0) {
                out.close_event();
                return;
            }
            best_event(v.hits, v.offsets[i], v.offsets[i + 1], r, white_list, key_white_list, seed, event,
                       max_sqsum, out, s);
        });
    });
}

CombinedColumns as_minsqsum(const Chunks<CombinedLevels> &combined, const WhiteList *white_list,
                            unsigned threads, std::optional<double> max_sqsum) {
    const auto col = make_column(combined, "combined");
    return run_parts(col.length, threads, [&](Builder &out, std::int64_t begin, std::int64_t end) {
        Scratch s;
        col.each(begin, end, [&](const CombinedView &v, std::int64_t i, std::int64_t event) {
            check_event(v, i, col.name, event);
            minsqsum_event(v, i, white_list, max_sqsum, out, s);
        });
    });
}

CombinedColumns filter_duphits(const Chunks<CombinedLevels> &combined, std::uint64_t seed, unsigned threads) {
    const auto col = make_column(combined, "combined");
    return run_parts(col.length, threads, [&](Builder &out, std::int64_t begin, std::int64_t end) {
        Scratch s;
        col.each(begin, end, [&](const CombinedView &v, std::int64_t i, std::int64_t event) {
            check_event(v, i, col.name, event);
            filter_event(v, i, seed, event, out, s);
        });
    });
}

}  // namespace ionarc::columnar
