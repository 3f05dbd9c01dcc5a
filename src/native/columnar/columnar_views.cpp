// Validation of input columns: every buffer size, offset and null that a
// later read relies on, checked once; and the reads of views the kernels share.
#include "columnar/columnar_views.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ionarc::columnar {

namespace {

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
    // The offset is subtracted from the limit instead of added to the length, so the test itself
    // cannot overflow. Once it passes, offset + length + 1 elements of 8 bytes still fit an int64.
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
    // Bits are counted from the start of the buffer, hence offset plus length, rounded up to whole
    // bytes: offset 3 and length 10 need (13 + 7) / 8 = 2 bytes.
    const std::int64_t need = (l.offset + l.length + 7) / 8;
    if (l.validity.size < need)
        fail(col, "validity bitmap of " + std::to_string(l.validity.size) + " bytes, " + std::to_string(need) +
                      " needed");
    // The offset travels with the pointer because a slice may start in the middle of a byte;
    // values_of can move its pointer instead.
    return {l.validity.data, l.offset};
}

// Values (or `extra` more, for offsets) of a level, from its offset on.
template <class T>
const T *values_of(const Level &l, const std::string &col, std::int64_t extra = 0) {
    // Returned when there is nothing to read, so that callers get a non-null pointer and
    // offsets[0] of an empty level reads 0.
    static const T zeros[1] = {};
    const std::int64_t count = l.offset + l.length + extra;
    if (l.length == 0 && extra == 1 && l.values.size == 0) return zeros;  // empty offsets may be left out
    if (count == 0) return zeros;
    if (!l.values.data) fail(col, "missing data buffer");
    if (reinterpret_cast<std::uintptr_t>(l.values.data) % alignof(T) != 0) fail(col, "misaligned data buffer");
    if (l.values.size / static_cast<std::int64_t>(sizeof(T)) < count)
        fail(col, "data buffer of " + std::to_string(l.values.size) + " bytes, " +
                      std::to_string(count * static_cast<std::int64_t>(sizeof(T))) + " needed");
    // The offset is applied here, so index 0 of the result is the first row of the slice and
    // callers must not add it again.
    return reinterpret_cast<const T *>(l.values.data) + l.offset;
}

// Checks buffer sizes without reading an offset or a null; check_map_row does that row by row and
// relies on these sizes. Key and value are measured against the entries, the four fields against
// the value.
MapView map_view(const MapLevels &m, const Level &parent, const std::string &col) {
    MapView v;
    v.present = true;
    check_child(m.map, parent, col);
    v.valid = bits_of(m.map, col);
    v.offsets = values_of<std::int32_t>(m.map, col, 1);
    // The entries are reached through offsets, not row by row, so their length is not compared
    // with the map's; check_map_row bounds the offsets by it instead.
    check_shape(m.entries, col + ".entries");
    v.entries = m.entries.length;
    v.entry_valid = bits_of(m.entries, col + ".entries");
    const std::string key = col + ".key";
    check_child(m.key, m.entries, key);
    v.key_valid = bits_of(m.key, key);
    v.key_offsets = values_of<std::int32_t>(m.key, key, 1);
    v.key_bytes = reinterpret_cast<const char *>(m.key.bytes.data);
    // Without a byte buffer the size counts as 0, so check_map_row lets through empty keys only.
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
    // An empty range such as [4, 4) passes, also at the very end. Since offsets[i + 1] is read,
    // the array needs one element more than it has rows.
    const std::int64_t a = offsets[i], b = offsets[i + 1];
    if (a < 0 || b < a || b > size)
        fail(col, "offsets [" + std::to_string(a) + ", " + std::to_string(b) + ") out of range [0, " +
                      std::to_string(size) + "]",
             event);
}

// Whether offsets[i], offsets[i+1] lie within [0, size] in order.
bool in_range(const std::int32_t *offsets, std::int64_t i, std::int64_t size) {
    const std::int64_t a = offsets[i], b = offsets[i + 1];
    return a >= 0 && b >= a && b <= size;
}

// `base` + `suffix` names the map; the name is made only for a message (this
// runs once per hit).
void check_map_row(const MapView &m, std::int64_t row, const std::string &base, const char *suffix,
                   std::int64_t event) {
    if (!m.present || !m.valid[row]) return;  // a null map has no entries
    auto col = [&](const char *more) { return base + suffix + more; };
    if (!in_range(m.offsets, row, m.entries)) check_range(m.offsets, row, m.entries, col(""), event);
    for (std::int64_t e = m.offsets[row]; e < m.offsets[row + 1]; ++e) {
        if (!m.entry_valid[e]) fail(col(".entries"), "null entry", event);
        if (!m.key_valid[e]) fail(col(".key"), "null key", event);
        if (!in_range(m.key_offsets, e, m.key_bytes_size))
            check_range(m.key_offsets, e, m.key_bytes_size, col(".key"), event);
        if (!m.value_valid[e]) fail(col(".value"), "null value", event);
        if (!m.pz_valid[e]) fail(col(".value.pz"), "null value", event);
        if (!m.px_valid[e]) fail(col(".value.px"), "null value", event);
        if (!m.py_valid[e]) fail(col(".value.py"), "null value", event);
        if (!m.ke_valid[e]) fail(col(".value.ke"), "null value", event);
    }
}

// The row must already lie within h.length, which check_event_ ensures. The hit itself is tested
// before its fields so that a null hit is reported as such; a NaN coordinate is no null and
// passes.
void check_hit_row(const HitView &h, std::int64_t row, const std::string &col, std::int64_t event) {
    if (!h.valid[row]) fail(col, "null hit", event);
    if (!h.t_valid[row]) fail(col + ".t", "null value", event);
    if (!h.x_valid[row]) fail(col + ".x", "null value", event);
    if (!h.y_valid[row]) fail(col + ".y", "null value", event);
    check_map_row(h.as_, row, col, ".as_", event);
}

void check_event_(const EventView &v, std::int64_t i, const std::string &name, std::int64_t event) {
    if (!v.valid[i]) fail(name, "null event", event);
    check_range(v.offsets, i, v.hits.length, name, event);
    for (std::int64_t h = v.offsets[i]; h < v.offsets[i + 1]; ++h) check_hit_row(v.hits, h, name, event);
}

// Follows two levels of offsets, each checked before it is used: the event's offsets select
// combinations, and each combination's comb offsets select its member hits. Maps are checked both
// on the member hits and on the combination itself.
void check_event_(const CombinedView &v, std::int64_t i, const std::string &name, std::int64_t event) {
    if (!v.valid[i]) fail(name, "null event", event);
    check_range(v.offsets, i, v.groups, name, event);
    for (std::int64_t g = v.offsets[i]; g < v.offsets[i + 1]; ++g) {
        if (!v.group_valid[g]) fail(name, "null combination", event);
        if (!v.comb_valid[g]) fail(name + ".comb", "null member list", event);
        check_range(v.comb, g, v.hits.length, name + ".comb", event);
        for (std::int64_t h = v.comb[g]; h < v.comb[g + 1]; ++h) check_hit_row(v.hits, h, name + ".comb", event);
        check_map_row(v.as_, g, name, ".as_", event);
    }
}

// ------------------------------------------------- checks on whole ranges
//
// The per-event checks above hold for every event of a range exactly when
// the range's offsets are in order and within their bounds and no validity
// bit that they read is clear: decided here in a few passes over whole
// buffers, with no branch per element. A range these passes cannot clear
// (a clear bit, offsets out of order, maps with a validity bitmap, whose
// null rows are skipped) goes through the per-event checks, which name the
// first fault.

// No bit of [begin, end) is clear (an absent bitmap has none).
bool all_set(const Bits &b, std::int64_t begin, std::int64_t end) {
    if (!b.data || begin >= end) return true;
    std::int64_t k = b.offset + begin;
    const std::int64_t stop = b.offset + end;
    for (; k < stop && (k & 7); ++k)
        if (!((b.data[k >> 3] >> (k & 7)) & 1)) return false;
    std::uint8_t all = 0xff;
    for (; k + 8 <= stop; k += 8) all &= b.data[k >> 3];
    if (all != 0xff) return false;
    for (; k < stop; ++k)
        if (!((b.data[k >> 3] >> (k & 7)) & 1)) return false;
    return true;
}

// offsets[begin .. end] nondecreasing, from at least 0 to at most `size`:
// in_range() for every row of [begin, end).
bool all_in_range(const std::int32_t *offsets, std::int64_t begin, std::int64_t end, std::int64_t size) {
    if (begin >= end) return true;
    if (offsets[begin] < 0 || offsets[end] > size) return false;
    bool down = false;
    for (std::int64_t i = begin; i < end; ++i) down |= offsets[i + 1] < offsets[i];
    return !down;
}

// check_map_row() for the rows [h0, h1).
bool map_rows_pass(const MapView &m, std::int64_t h0, std::int64_t h1) {
    if (!m.present || h0 >= h1) return true;
    if (m.valid.data) return false;  // null rows skip their checks: row by row
    if (!all_in_range(m.offsets, h0, h1, m.entries)) return false;
    const std::int64_t e0 = m.offsets[h0], e1 = m.offsets[h1];  // the rows' entries, one after another
    return all_set(m.entry_valid, e0, e1) && all_set(m.key_valid, e0, e1) &&
           all_in_range(m.key_offsets, e0, e1, m.key_bytes_size) && all_set(m.value_valid, e0, e1) &&
           all_set(m.pz_valid, e0, e1) && all_set(m.px_valid, e0, e1) && all_set(m.py_valid, e0, e1) &&
           all_set(m.ke_valid, e0, e1);
}

// check_hit_row() for the rows [h0, h1).
bool hit_rows_pass(const HitView &h, std::int64_t h0, std::int64_t h1) {
    return all_set(h.valid, h0, h1) && all_set(h.t_valid, h0, h1) && all_set(h.x_valid, h0, h1) &&
           all_set(h.y_valid, h0, h1) && map_rows_pass(h.as_, h0, h1);
}

}  // namespace

bool events_pass(const EventView &v, std::int64_t begin, std::int64_t end) {
    if (begin >= end) return true;
    if (!all_set(v.valid, begin, end) || !all_in_range(v.offsets, begin, end, v.hits.length)) return false;
    return hit_rows_pass(v.hits, v.offsets[begin], v.offsets[end]);
}

bool events_pass(const CombinedView &v, std::int64_t begin, std::int64_t end) {
    if (begin >= end) return true;
    if (!all_set(v.valid, begin, end) || !all_in_range(v.offsets, begin, end, v.groups)) return false;
    const std::int64_t g0 = v.offsets[begin], g1 = v.offsets[end];
    if (g0 == g1) return true;
    if (!all_set(v.group_valid, g0, g1) || !all_set(v.comb_valid, g0, g1) ||
        !all_in_range(v.comb, g0, g1, v.hits.length))
        return false;
    return hit_rows_pass(v.hits, v.comb[g0], v.comb[g1]) && map_rows_pass(v.as_, g0, g1);
}

namespace detail {

void check_event(const EventView &v, std::int64_t i, const std::string &name, std::int64_t event) {
    check_event_(v, i, name, event);
}
void check_event(const CombinedView &v, std::int64_t i, const std::string &name, std::int64_t event) {
    check_event_(v, i, name, event);
}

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
        for (std::size_t q = start; q < out.size() && !seen; ++q) seen = same_key(m.key(out[q]), k);
        if (!seen) out.push_back(e);
    }
}

}  // namespace detail

// ============================================================ public API

EventView check_layout(const EventLevels &levels, const std::string &name) {
    // Costs the same for any number of events, as only sizes and pointers are looked at. The
    // offsets in the view may not be followed until check_events or detail::check_event has passed
    // the events concerned.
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
    // Combinations are reached through the event offsets, so their number is independent of the
    // number of events; comb, as_ and flag are measured against this level.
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
    if (events_pass(view, begin, end)) return;
    for (std::int64_t i = begin; i < end; ++i) check_event_(view, i, name, first_event + i);
}

void check_events(const CombinedView &view, std::int64_t begin, std::int64_t end, const std::string &name,
                  std::int64_t first_event) {
    if (events_pass(view, begin, end)) return;
    for (std::int64_t i = begin; i < end; ++i) check_event_(view, i, name, first_event + i);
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
    // The count is that of the offsets, one more than the ranges: 4 offsets give ranges 0, 1 and
    // 2. With a count of 0 nothing is read.
    for (std::int64_t i = 0; i + 1 < count; ++i) check_range(offsets, i, values, name, i);
    // A lone offset forms no range, so the loop has not looked at it.
    if (count == 1 && (offsets[0] < 0 || offsets[0] > values))
        fail(name, "offset " + std::to_string(offsets[0]) + " out of range [0, " + std::to_string(values) + "]");
}

WhiteList::WhiteList(std::vector<std::string> items) : items_(std::move(items)) {
    // Reads items_, as the parameter has been moved from by now.
    for (const auto &s : items_) set_.insert(s);
}
}  // namespace ionarc::columnar
