// The input validation of the columnar kernels, and the kernels behind it.
//
// From the fuzzer's bytes: a column of events of hits (EventLevels) or of
// combinations (CombinedLevels), first laid out correctly (sliced levels
// with junk before their offset, optional validity bitmaps with nulls where
// they are allowed, maps with repeated and comma-holding keys, flags), then
// damaged by a few edits: a length or offset changed, a buffer cut short,
// left out or misaligned, an offset or string offset overwritten, a validity
// bit cleared. Every buffer is a heap block of exactly its stated size, so
// AddressSanitizer sees any read past it.
//
// Checks:
// - check_offsets() accepts only nondecreasing offsets within range;
// - validate() either accepts or throws InputError (nothing else) with a
//   message; the kernels on the same column fail with the same message, or
//   accept it too, and so does check_events on any part of it; checked
//   event by event alone it gives the same verdict, and a part that
//   events_pass clears as a whole passes event by event;
// - on an accepted column every kernel (combine, best_combinations,
//   as_minsqsum, filter_duphits; small r, white lists or none, a max_sqsum
//   cut or none, one or two chunks, events enough to be split over threads)
//   runs without reading
//   outside the buffers and returns columns whose offsets are consistent
//   with their sizes, the same on one thread as split over two; r == 0
//   fails with std::invalid_argument.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "columnar/columnar_kernels.hpp"
#include "columnar/columnar_views.hpp"

using namespace ionarc::columnar;

namespace {

const char *const kKeys[] = {"p", "d", "", "a,b", "a", "b", "p,d", "\xff"};

// ----------------------------------------------------------- logical input

struct Entry {
    std::string key;
    double v[4];
};

struct MHit {
    double t, x, y;
    bool null_map;
    std::vector<Entry> as_;
    bool flag_set;
    std::int32_t flag;
};

struct MGroup {
    std::vector<MHit> comb;
    bool null_map;
    std::vector<Entry> as_;
    bool flag_set;
    std::int32_t flag;
};

double value(fuzz::Input &in) {
    switch (in.below(8)) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return std::numeric_limits<double>::quiet_NaN();
        case 3: return std::numeric_limits<double>::infinity();
        case 4: return -std::numeric_limits<double>::infinity();
        case 5: return in.raw<double>();
        case 6: return in.flip() ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
        default: return static_cast<double>(in.below(5));
    }
}

double time_of(fuzz::Input &in) {
    const unsigned k = in.below(8);
    if (k == 6) return -0.0;
    if (k == 7) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(k);
}

std::vector<Entry> entries(fuzz::Input &in, unsigned max) {
    std::vector<Entry> out;
    for (unsigned k = in.below(max + 1); k > 0; --k) out.push_back(Entry{kKeys[in.below(8)], {value(in), value(in), value(in), value(in)}});
    return out;
}

std::int32_t flag_value(fuzz::Input &in) {
    static const std::int32_t pool[] = {0, -1, 5, std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min()};
    return pool[in.below(5)];
}

MHit hit(fuzz::Input &in) {
    MHit h{time_of(in), value(in), value(in), false, {}, false, 0};
    h.null_map = in.below(8) == 0;
    if (!h.null_map) h.as_ = entries(in, 3);
    h.flag_set = in.flip();
    h.flag = flag_value(in);
    return h;
}

// ------------------------------------------------------------ the buffers

// A buffer as bytes, before it is placed in memory of its own.
struct BufSpec {
    bool present = false;
    std::vector<std::uint8_t> bytes;
    unsigned misalign = 0;
};

struct LevelSpec {
    std::int64_t length = 0, offset = 0;
    BufSpec validity, values, bytes;
};

template <class T>
void put(std::vector<std::uint8_t> &out, T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof v);
    out.insert(out.end(), raw, raw + sizeof raw);
}

// A level of n elements after `offset` junk ones; `valid` per element (and
// no bitmap at all when every element is valid and the coin says so).
void set_validity(fuzz::Input &in, LevelSpec &l, const std::vector<bool> &valid) {
    const bool all = std::all_of(valid.begin(), valid.end(), [](bool b) { return b; });
    if (all && in.flip()) return;
    const std::int64_t bits = l.offset + static_cast<std::int64_t>(valid.size());
    l.validity.present = true;
    l.validity.bytes.assign(static_cast<std::size_t>((bits + 7) / 8), 0);
    for (std::int64_t k = 0; k < bits; ++k) {
        const bool set = k < l.offset ? in.flip() : valid[static_cast<std::size_t>(k - l.offset)];
        if (set) l.validity.bytes[static_cast<std::size_t>(k >> 3)] |= static_cast<std::uint8_t>(1u << (k & 7));
    }
}

std::int64_t slice(fuzz::Input &in) { return in.below(4) == 0 ? 1 + in.below(3) : 0; }

template <class T>
LevelSpec values_level(fuzz::Input &in, const std::vector<T> &v, const std::vector<bool> &valid) {
    LevelSpec l;
    l.offset = slice(in);
    l.length = static_cast<std::int64_t>(v.size());
    l.values.present = true;
    for (std::int64_t k = 0; k < l.offset; ++k) put<T>(l.values.bytes, static_cast<T>(-7));
    for (T x : v) put<T>(l.values.bytes, x);
    set_validity(in, l, valid);
    return l;
}

// Offsets of rows of the given sizes, into a child; junk before the offset.
LevelSpec offsets_level(fuzz::Input &in, const std::vector<std::int64_t> &sizes, const std::vector<bool> &valid) {
    LevelSpec l;
    l.offset = slice(in);
    l.length = static_cast<std::int64_t>(sizes.size());
    l.values.present = true;
    for (std::int64_t k = 0; k < l.offset; ++k) put<std::int32_t>(l.values.bytes, std::numeric_limits<std::int32_t>::min());
    std::int32_t at = 0;
    put<std::int32_t>(l.values.bytes, at);
    for (std::int64_t s : sizes) put<std::int32_t>(l.values.bytes, at += static_cast<std::int32_t>(s));
    set_validity(in, l, valid);
    return l;
}

// A struct level: only its length, offset and validity.
LevelSpec struct_level(fuzz::Input &in, std::size_t n, const std::vector<bool> &valid) {
    LevelSpec l;
    l.offset = slice(in);
    l.length = static_cast<std::int64_t>(n);
    set_validity(in, l, valid);
    return l;
}

struct MapSpec {
    LevelSpec map, entries, key, value, pz, px, py, ke;
};

MapSpec map_spec(fuzz::Input &in, const std::vector<const std::vector<Entry> *> &rows, const std::vector<bool> &null_rows) {
    MapSpec m;
    std::vector<std::int64_t> sizes;
    std::vector<Entry> all;
    for (const auto *r : rows) {
        sizes.push_back(static_cast<std::int64_t>(r->size()));
        all.insert(all.end(), r->begin(), r->end());
    }
    std::vector<bool> valid;
    for (bool n : null_rows) valid.push_back(!n);
    m.map = offsets_level(in, sizes, valid);
    const std::vector<bool> every(all.size(), true);
    m.entries = struct_level(in, all.size(), every);
    std::vector<std::int64_t> key_sizes;
    std::string bytes;
    for (const Entry &e : all) {
        key_sizes.push_back(static_cast<std::int64_t>(e.key.size()));
        bytes += e.key;
    }
    m.key = offsets_level(in, key_sizes, every);
    m.key.bytes.present = !bytes.empty() || in.flip();
    m.key.bytes.bytes.assign(bytes.begin(), bytes.end());
    m.value = struct_level(in, all.size(), every);
    LevelSpec *fields[] = {&m.pz, &m.px, &m.py, &m.ke};
    for (int f = 0; f < 4; ++f) {
        std::vector<double> v;
        for (const Entry &e : all) v.push_back(e.v[f]);
        *fields[f] = values_level(in, v, every);
    }
    return m;
}

struct HitSpec {
    LevelSpec hit, t, x, y;
    bool has_as = false;
    MapSpec as_;
    bool has_flag = false;
    LevelSpec flag;
};

HitSpec hit_spec(fuzz::Input &in, const std::vector<MHit> &hits) {
    HitSpec s;
    s.hit = struct_level(in, hits.size(), std::vector<bool>(hits.size(), true));
    std::vector<double> t, x, y;
    std::vector<std::int32_t> flags;
    std::vector<bool> flag_set, null_maps;
    std::vector<const std::vector<Entry> *> maps;
    for (const MHit &h : hits) {
        t.push_back(h.t);
        x.push_back(h.x);
        y.push_back(h.y);
        flags.push_back(h.flag);
        flag_set.push_back(h.flag_set);
        null_maps.push_back(h.null_map);
        maps.push_back(&h.as_);
    }
    const std::vector<bool> every(hits.size(), true);
    s.t = values_level(in, t, every);
    s.x = values_level(in, x, every);
    s.y = values_level(in, y, every);
    s.has_as = in.below(8) != 0;
    if (s.has_as) s.as_ = map_spec(in, maps, null_maps);
    s.has_flag = in.flip();
    if (s.has_flag) s.flag = values_level(in, flags, flag_set);
    return s;
}

// ------------------------------------------------------------- the damage

void damage_buffer(fuzz::Input &in, BufSpec &b) {
    switch (in.below(5)) {
        case 0:
            b.present = false;
            break;
        case 1:  // cut short
            b.bytes.resize(b.bytes.size() - std::min<std::size_t>(b.bytes.size(), 1 + in.below(8)));
            break;
        case 2:
            b.misalign = 1 + in.below(7);
            break;
        case 3: {  // an int32 overwritten
            if (b.bytes.size() < 4) break;
            static const std::int32_t pool[] = {-1, 0, 1, 2, 3, 7, 100, std::numeric_limits<std::int32_t>::max(),
                                                std::numeric_limits<std::int32_t>::min()};
            const std::size_t at = 4 * in.below(static_cast<unsigned>(std::min<std::size_t>(b.bytes.size() / 4, 256)));
            const std::int32_t v = pool[in.below(9)];
            std::memcpy(b.bytes.data() + at, &v, 4);
            break;
        }
        default:  // a bit cleared or set
            if (!b.bytes.empty()) b.bytes[in.below(static_cast<unsigned>(std::min<std::size_t>(b.bytes.size(), 256)))] ^=
                static_cast<std::uint8_t>(1u << in.below(8));
            break;
    }
}

void damage_level(fuzz::Input &in, LevelSpec &l) {
    switch (in.below(6)) {
        case 0:
            l.length = static_cast<std::int64_t>(in.below(8)) - 1 + (in.flip() && l.length <= 4096 ? l.length : 0);
            break;
        case 1:
            l.offset = static_cast<std::int64_t>(in.below(8)) - 1;
            break;
        case 2:
            if (in.below(4) == 0) l.length = std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(in.below(3));
            else l.offset = std::numeric_limits<std::int64_t>::max() / (1 + in.below(8));
            break;
        case 3:
            if (!l.validity.present) {  // a bitmap that holds nulls where none may be
                l.validity.present = true;
                const bool small = l.offset >= 0 && l.length >= 0 && l.offset <= 4096 && l.length <= 4096;
                l.validity.bytes.assign(small ? static_cast<std::size_t>((l.offset + l.length + 7) / 8) : 1, 0xff);
            }
            damage_buffer(in, l.validity);
            break;
        case 4:
            damage_buffer(in, l.values);
            break;
        default:
            damage_buffer(in, l.bytes);
            break;
    }
}

void map_levels(MapSpec &m, std::vector<LevelSpec *> &out) {
    for (LevelSpec *l : {&m.map, &m.entries, &m.key, &m.value, &m.pz, &m.px, &m.py, &m.ke}) out.push_back(l);
}
void hit_levels(HitSpec &h, std::vector<LevelSpec *> &out) {
    for (LevelSpec *l : {&h.hit, &h.t, &h.x, &h.y}) out.push_back(l);
    if (h.has_as) map_levels(h.as_, out);
    if (h.has_flag) out.push_back(&h.flag);
}

// ------------------------------------------------ the buffers in memory

// Every buffer in a heap block of exactly its size (plus the misalignment
// in front): a read past its end is a heap overflow.
struct Memory {
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;

    Buffer place(const BufSpec &b) {
        if (!b.present) return {};
        const std::size_t n = b.misalign + b.bytes.size();
        blocks.emplace_back(new std::uint8_t[n]);  // n == 0: any read of it overflows
        std::uint8_t *p = blocks.back().get();
        if (!b.bytes.empty()) std::memcpy(p + b.misalign, b.bytes.data(), b.bytes.size());
        return {p + b.misalign, static_cast<std::int64_t>(b.bytes.size())};
    }
    Level place(const LevelSpec &l) {
        return Level{l.length, l.offset, place(l.validity), place(l.values), place(l.bytes)};
    }
    MapLevels place(const MapSpec &m) {
        return MapLevels{place(m.map), place(m.entries), place(m.key), place(m.value),
                         place(m.pz), place(m.px), place(m.py), place(m.ke)};
    }
    HitLevels place(const HitSpec &h) {
        HitLevels out;
        out.hit = place(h.hit);
        out.t = place(h.t);
        out.x = place(h.x);
        out.y = place(h.y);
        out.has_as = h.has_as;
        if (h.has_as) out.as_ = place(h.as_);
        out.has_flag = h.has_flag;
        if (h.has_flag) out.flag = place(h.flag);
        return out;
    }
};

// ---------------------------------------------------------------- results

template <class V>
void check_offsets_of(const V &offsets, std::size_t rows, std::size_t values) {
    FUZZ_CHECK(offsets.size() == rows + 1 && offsets.front() == 0);
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) FUZZ_CHECK(offsets[i] <= offsets[i + 1]);
    FUZZ_CHECK(static_cast<std::size_t>(offsets.back()) == values);
}

void check_result(const CombinedColumns &c, std::size_t events, std::int32_t r) {
    const std::size_t groups = c.flag.size();
    const std::size_t hits = c.hits.t.size();
    check_offsets_of(c.event_offsets, events, groups);
    check_offsets_of(c.comb_offsets, groups, hits);
    FUZZ_CHECK(c.hits.x.size() == hits && c.hits.y.size() == hits && c.hits.flag.size() == hits);
    FUZZ_CHECK(c.hits.flag_valid.size() == (hits + 7) / 8 && c.flag_valid.size() == (groups + 7) / 8);
    check_offsets_of(c.hits.map_offsets, hits, c.hits.pz.size());
    check_offsets_of(c.hits.key_offsets, c.hits.pz.size(), c.hits.key_bytes.size());
    check_offsets_of(c.map_offsets, groups, c.pz.size());
    check_offsets_of(c.key_offsets, c.pz.size(), c.key_bytes.size());
    for (const auto *v : {&c.hits.px, &c.hits.py, &c.hits.ke}) FUZZ_CHECK(v->size() == c.hits.pz.size());
    for (const auto *v : {&c.px, &c.py, &c.ke}) FUZZ_CHECK(v->size() == c.pz.size());
    if (r > 0)
        for (std::size_t g = 0; g < groups; ++g)
            FUZZ_CHECK(c.comb_offsets[g + 1] - c.comb_offsets[g] == r);
}

template <class V>
bool same_vec(const V &a, const V &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Results bit for bit equal (as the threads must leave them).
bool same_columns(const CombinedColumns &a, const CombinedColumns &b) {
    const auto &h = a.hits, &k = b.hits;
    return same_vec(a.event_offsets, b.event_offsets) && same_vec(a.comb_offsets, b.comb_offsets) &&
           same_vec(h.t, k.t) && same_vec(h.x, k.x) && same_vec(h.y, k.y) && same_vec(h.map_offsets, k.map_offsets) &&
           same_vec(h.key_offsets, k.key_offsets) && same_vec(h.key_bytes, k.key_bytes) && same_vec(h.pz, k.pz) &&
           same_vec(h.px, k.px) && same_vec(h.py, k.py) && same_vec(h.ke, k.ke) && same_vec(h.flag, k.flag) &&
           same_vec(h.flag_valid, k.flag_valid) && h.flag_nulls == k.flag_nulls &&
           same_vec(a.map_offsets, b.map_offsets) && same_vec(a.key_offsets, b.key_offsets) &&
           same_vec(a.key_bytes, b.key_bytes) && same_vec(a.pz, b.pz) && same_vec(a.px, b.px) &&
           same_vec(a.py, b.py) && same_vec(a.ke, b.ke) && same_vec(a.flag, b.flag) &&
           same_vec(a.flag_valid, b.flag_valid) && a.flag_nulls == b.flag_nulls;
}

// Sometimes so many events that the kernels split them over threads (at
// least 256 events a part): the events, many empty ones, the events again,
// so that both parts have something to merge and the run stays cheap.
// Or the events first and only empty ones after them: results must not make
// room for the empty ones at the rate of the first.
template <class Event>
void repeat(fuzz::Input &in, std::vector<Event> &events) {
    if (events.empty()) return;
    const unsigned k = in.below(64);
    if (k > 1) return;
    const std::vector<Event> some = events;
    events.resize(520 - some.size());
    if (k == 0) events.insert(events.end(), some.begin(), some.end());
}

WhiteList white_list(fuzz::Input &in) {
    std::vector<std::string> items;
    for (unsigned k = in.below(4); k > 0; --k) items.push_back(kKeys[in.below(8)]);
    if (in.flip()) items.push_back("p,p");
    return WhiteList(items);
}

// The message of the InputError that validation ends in, or "" if it accepts.
template <class Levels>
std::string verdict(const Levels &levels) {
    try {
        validate(levels);
    } catch (const InputError &e) {
        FUZZ_CHECK(std::strlen(e.what()) > 0 && !e.type_error());
        return e.what();
    }
    return std::string();
}

// The checks of whole ranges (events_pass) clear only ranges whose every
// event passes its own checks: validation event by event says the same as
// validate(), and a range they clear passes event by event.
template <class Levels>
void same_verdict(const Levels &levels, const std::string &why, const char *name) {
    decltype(check_layout(levels, name)) view;
    try {
        view = check_layout(levels, name);
    } catch (const InputError &e) {
        FUZZ_CHECK(why == e.what());
        return;
    }
    std::string each;
    try {
        for (std::int64_t i = 0; i < view.length; ++i) detail::check_event(view, i, name, i);
    } catch (const InputError &e) {
        each = e.what();
    }
    FUZZ_CHECK(each == why);
    // Some parts (drawn from the column, so that the inputs kept for other
    // checks read the same): all, the middle third, all but the ends.
    const std::int64_t n = view.length;
    const std::int64_t parts[][2] = {{0, n}, {n / 3, 2 * n / 3}, {std::min<std::int64_t>(1, n), std::max<std::int64_t>(n - 1, std::min<std::int64_t>(1, n))}};
    for (const auto &part : parts) {
        if (!events_pass(view, part[0], part[1])) continue;
        try {
            for (std::int64_t i = part[0]; i < part[1]; ++i) detail::check_event(view, i, name, i);
        } catch (const InputError &) {
            FUZZ_CHECK(false);  // cleared as a whole, yet an event of it fails
        }
    }
}

// A kernel on a column that validation refused must fail the same way.
template <class F>
void refused(const std::string &why, bool one_chunk, F &&kernel) {
    try {
        kernel();
    } catch (const InputError &e) {
        if (one_chunk) FUZZ_CHECK(why == e.what());
        return;
    }
    FUZZ_CHECK(false);  // ran on a refused column
}

// Any part of an accepted column is accepted.
template <class Levels>
void check_parts(fuzz::Input &in, const Levels &col, const char *name) {
    const auto view = check_layout(col, name);
    const std::int64_t begin = in.below(static_cast<unsigned>(std::min<std::int64_t>(view.length, 255)) + 1);
    const std::int64_t end = begin + in.below(static_cast<unsigned>(std::min<std::int64_t>(view.length - begin, 255)) + 1);
    check_events(view, begin, end, name, in.below(100));
}

double cut_of(fuzz::Input &in) {
    const double cuts[] = {0.0, 1.0, 1e300, std::numeric_limits<double>::infinity()};
    return cuts[in.below(4)];
}

void check_within(const CombinedColumns &c, double cut) {
    FUZZ_CHECK(c.pz.size() == c.flag.size());  // one entry per group
    for (std::size_t g = 0; g < c.pz.size(); ++g) {
        const double sq = (c.pz[g] * c.pz[g] + c.px[g] * c.px[g]) + c.py[g] * c.py[g];
        FUZZ_CHECK(sq <= cut);
    }
}

void run_events(fuzz::Input &in) {
    std::vector<std::vector<MHit>> events(in.below(5));
    const unsigned most = in.below(8) == 0 ? 20 : 6;  // now and then heavy events
    for (auto &e : events)
        for (unsigned k = in.below(most); k > 0; --k) e.push_back(hit(in));
    repeat(in, events);
    std::vector<MHit> hits;
    std::vector<std::int64_t> sizes;
    for (auto &e : events) {
        sizes.push_back(static_cast<std::int64_t>(e.size()));
        hits.insert(hits.end(), e.begin(), e.end());
    }
    LevelSpec ev = offsets_level(in, sizes, std::vector<bool>(events.size(), true));
    HitSpec hs = hit_spec(in, hits);
    std::vector<LevelSpec *> levels{&ev};
    hit_levels(hs, levels);
    for (unsigned k = in.below(4) == 0 ? 0 : 1 + in.below(3); k > 0; --k)
        damage_level(in, *levels[in.below(static_cast<unsigned>(levels.size()))]);

    Memory mem;
    EventLevels col{mem.place(ev), mem.place(hs)};
    const std::string why = verdict(col);
    same_verdict(col, why, "events");
    const bool one = in.flip();
    Chunks<EventLevels> chunks(one ? 1 : 2, col);
    const std::int32_t r = static_cast<std::int32_t>(in.below(5)) - 1;
    const WhiteList wl = white_list(in), keys = white_list(in);
    const WhiteList *use_wl = in.flip() ? &wl : nullptr;
    const WhiteList *use_keys = in.flip() ? &keys : nullptr;
    const std::uint64_t seed = in.raw<std::uint64_t>();
    const unsigned threads = 1;
    if (r == 0) {
        try {
            combine(chunks, r, use_wl, threads);
            FUZZ_CHECK(false);
        } catch (const std::invalid_argument &) {
        }
        return;
    }
    if (!why.empty()) {
        refused(why, one, [&] { combine(chunks, r, use_wl, threads); });
        refused(why, one, [&] { best_combinations(chunks, r, use_wl, use_keys, seed, threads); });
        return;
    }
    check_parts(in, col, "events");
    const CombinedColumns all = combine(chunks, r, use_wl, threads);
    check_result(all, static_cast<std::size_t>(col.events.length) * chunks.size(), r);
    const CombinedColumns best = best_combinations(chunks, r, use_wl, use_keys, seed, threads);
    check_result(best, static_cast<std::size_t>(col.events.length) * chunks.size(), r);
    // The best combinations never outnumber the combinations.
    FUZZ_CHECK(best.flag.size() <= all.flag.size());
    if (events.size() >= 512) {  // split over two threads: the same result (threads are slow under ASan)
        if (in.flip()) FUZZ_CHECK(same_columns(all, combine(chunks, r, use_wl, 2)));
        else FUZZ_CHECK(same_columns(best, best_combinations(chunks, r, use_wl, use_keys, seed, 2)));
    }
    // With a cut on the winners' square sums: consistent columns, no more
    // groups than the winners have, and every kept sum within the cut.
    const double cut = cut_of(in);
    const CombinedColumns cut_best = best_combinations(chunks, r, use_wl, use_keys, seed, threads, cut);
    check_result(cut_best, static_cast<std::size_t>(col.events.length) * chunks.size(), r);
    check_within(cut_best, cut);
}

void run_combined(fuzz::Input &in) {
    std::vector<std::vector<MGroup>> events(in.below(4));
    for (auto &e : events) {
        e.resize(in.below(4));
        for (MGroup &g : e) {
            for (unsigned k = in.below(4); k > 0; --k) g.comb.push_back(hit(in));
            g.null_map = in.below(8) == 0;
            if (!g.null_map) g.as_ = entries(in, 4);
            g.flag_set = in.flip();
            g.flag = flag_value(in);
        }
    }
    repeat(in, events);
    std::vector<MGroup *> groups;
    std::vector<MHit> hits;
    std::vector<std::int64_t> group_counts, member_counts;
    for (auto &e : events) {
        group_counts.push_back(static_cast<std::int64_t>(e.size()));
        for (MGroup &g : e) {
            member_counts.push_back(static_cast<std::int64_t>(g.comb.size()));
            hits.insert(hits.end(), g.comb.begin(), g.comb.end());
            groups.push_back(&g);
        }
    }
    const std::vector<bool> every_group(groups.size(), true);
    LevelSpec ev = offsets_level(in, group_counts, std::vector<bool>(events.size(), true));
    LevelSpec group = struct_level(in, groups.size(), every_group);
    LevelSpec comb = offsets_level(in, member_counts, every_group);
    HitSpec hs = hit_spec(in, hits);
    const bool has_as = in.below(8) != 0, has_flag = in.flip();
    MapSpec as_;
    LevelSpec flag;
    if (has_as) {
        std::vector<const std::vector<Entry> *> maps;
        std::vector<bool> nulls;
        for (const MGroup *g : groups) {
            maps.push_back(&g->as_);
            nulls.push_back(g->null_map);
        }
        as_ = map_spec(in, maps, nulls);
    }
    if (has_flag) {
        std::vector<std::int32_t> v;
        std::vector<bool> set;
        for (const MGroup *g : groups) {
            v.push_back(g->flag);
            set.push_back(g->flag_set);
        }
        flag = values_level(in, v, set);
    }
    std::vector<LevelSpec *> levels{&ev, &group, &comb};
    hit_levels(hs, levels);
    if (has_as) map_levels(as_, levels);
    if (has_flag) levels.push_back(&flag);
    for (unsigned k = in.below(4) == 0 ? 0 : 1 + in.below(3); k > 0; --k)
        damage_level(in, *levels[in.below(static_cast<unsigned>(levels.size()))]);

    Memory mem;
    CombinedLevels col;
    col.events = mem.place(ev);
    col.group = mem.place(group);
    col.comb = mem.place(comb);
    col.hits = mem.place(hs);
    col.has_as = has_as;
    if (has_as) col.as_ = mem.place(as_);
    col.has_flag = has_flag;
    if (has_flag) col.flag = mem.place(flag);

    const std::string why = verdict(col);
    same_verdict(col, why, "combined");
    const bool one = in.flip();
    Chunks<CombinedLevels> chunks(one ? 1 : 2, col);
    const WhiteList keys = white_list(in);
    const WhiteList *use_keys = in.flip() ? &keys : nullptr;
    const std::uint64_t seed = in.raw<std::uint64_t>();
    const unsigned threads = 1;
    if (!why.empty()) {
        refused(why, one, [&] { as_minsqsum(chunks, use_keys, threads); });
        refused(why, one, [&] { filter_duphits(chunks, seed, threads); });
        return;
    }
    check_parts(in, col, "combined");
    const std::size_t n = static_cast<std::size_t>(col.events.length) * chunks.size();
    const CombinedColumns best = as_minsqsum(chunks, use_keys, threads);
    check_result(best, n, -1);
    // One entry per kept combination: the least square sum.
    for (std::size_t g = 0; g < best.flag.size(); ++g) FUZZ_CHECK(best.map_offsets[g + 1] - best.map_offsets[g] == 1);
    const CombinedColumns kept = filter_duphits(chunks, seed, threads);
    check_result(kept, n, -1);
    if (events.size() >= 512) {  // split over two threads: the same result (threads are slow under ASan)
        if (in.flip()) FUZZ_CHECK(same_columns(best, as_minsqsum(chunks, use_keys, 2)));
        else FUZZ_CHECK(same_columns(kept, filter_duphits(chunks, seed, 2)));
    }
    {
        const double cut = cut_of(in);
        const CombinedColumns cut_best = as_minsqsum(chunks, use_keys, threads, cut);
        check_result(cut_best, n, -1);
        check_within(cut_best, cut);
        FUZZ_CHECK(cut_best.flag.size() <= best.flag.size());
    }
    // A kept combination's members share no time (NaN equals nothing).
    for (std::size_t e = 0; e < n; ++e) {
        std::vector<double> used;
        for (std::int32_t g = kept.event_offsets[e]; g < kept.event_offsets[e + 1]; ++g) {
            for (std::int32_t h = kept.comb_offsets[static_cast<std::size_t>(g)];
                 h < kept.comb_offsets[static_cast<std::size_t>(g) + 1]; ++h)
                for (double u : used) FUZZ_CHECK(!(kept.hits.t[static_cast<std::size_t>(h)] == u));
            for (std::int32_t h = kept.comb_offsets[static_cast<std::size_t>(g)];
                 h < kept.comb_offsets[static_cast<std::size_t>(g) + 1]; ++h)
                used.push_back(kept.hits.t[static_cast<std::size_t>(h)]);
        }
    }
}

// The flat offsets of event assembly: accepted ones are nondecreasing and
// within [0, values].
void run_offsets(fuzz::Input &in) {
    static const std::int32_t pool[] = {0, 1, 2, 3, 5, -1, std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min()};
    const std::size_t count = in.below(9);
    const std::int64_t values = static_cast<std::int64_t>(in.below(9)) - 1;
    std::unique_ptr<std::int32_t[]> offsets(new std::int32_t[count]);  // exactly `count`
    for (std::size_t i = 0; i < count; ++i) offsets[i] = pool[in.below(8)];
    try {
        check_offsets(offsets.get(), static_cast<std::int64_t>(count), values, "offsets");
    } catch (const InputError &e) {
        FUZZ_CHECK(std::strlen(e.what()) > 0);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        FUZZ_CHECK(offsets[i] >= 0 && offsets[i] <= values);
        if (i > 0) FUZZ_CHECK(offsets[i - 1] <= offsets[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    if (in.flip()) {
        run_combined(in);
    } else {
        run_events(in);
    }
    run_offsets(in);
    return 0;
}
