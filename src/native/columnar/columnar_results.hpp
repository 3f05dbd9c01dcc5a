// Builders of result columns (CombinedColumns): growing ones, and ones that
// write in place into a result sized in advance; the sizes of a result, and
// the joining of the parts that threads build. Internal to this area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/columnar_kernels.hpp"

namespace ionarc::columnar::detail {

constexpr std::int64_t max_offset = std::numeric_limits<std::int32_t>::max();

// ================================================================ output

inline void grow_check(std::size_t size, const char *what) {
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
    if (n > 16) {
        out.insert(out.end(), p, p + n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out.push_back(p[i]);  // short keys: no call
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
        key_part(key);
        end_entry(a, b, c, d);
    }
    // An entry whose key is written in parts: key_part and key_byte, then end_entry.
    void key_part(std::string_view part) { append(bytes, part.data(), part.size()); }
    void key_byte(char c) { bytes.push_back(c); }
    void end_entry(double a, double b, double c, double d) {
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
    // seen so far and a tenth more, but never more than 4.4 times what it
    // holds (the tenth keeps columns from outgrowing their room just before
    // the next look, which would copy them once more). Memory stays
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
        const double rate = static_cast<double>(expected_events) / static_cast<double>(done);
        auto room = [rate](std::size_t v) {
            const double want = std::min(1.1 * static_cast<double>(v) * std::min(rate, 4.0), static_cast<double>(max_offset));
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

// A builder over the part of a sized result that starts at `at`.
BuilderT<Place> place_part(Builder &all, const Sizes &at);

// Sizes the columns of a builder to exactly `total`, keeping what they hold;
// the flag sets only with `flag_sets`.
void size_all(Builder &all, const Sizes &total, bool flag_sets = false);

// Set flags of consecutive stretches of a column, one byte each.
struct FlagRange {
    const std::uint8_t *set;
    std::size_t n;
};
using FlagRanges = std::vector<FlagRange>;

inline FlagRange whole(const Vec<std::uint8_t> &v) { return {v.data(), v.size()}; }

// The events a builder holds between the sizes `from` and `to`, written
// into the result at `at`.
void put_events(Builder &out, const Sizes &at, const Builder &part, const Sizes &from, const Sizes &to);

// The columns of a finished builder, the flags' bitmaps from the ranges; the
// pages past the columns' ends go back.
CombinedColumns finish(Builder &b, const FlagRanges &hit_flags, const FlagRanges &group_flags);

}  // namespace ionarc::columnar::detail
