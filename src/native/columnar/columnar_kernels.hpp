// Area columnar (src/native/columnar/): the batch kernels over Arrow buffers
// behind ionarc._columnar. May depend on: common (the hit rules, the block
// pool, huge pages, the thread split) and the standard library. Like
// everything under src/native, no Python and no Arrow library: buffers only.
//
// Batch kernels over Arrow buffers: combine, minimal square sum and the
// duplicate-hit filter on whole columns of events.
//
// Plain C++: nothing here knows about Python or Arrow's libraries. An input
// column arrives as a tree of `Level`s, one per Arrow array of its layout
// (lengths, offsets and raw buffers); `check_*` turns it into a view after
// checking every buffer size, offset and null that a later read relies on, and
// reports the first fault as an `InputError` naming the column and the event.
// Results are built into plain vectors (`CombinedColumns`) laid out as Arrow
// buffers, ready to be wrapped without a copy.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ionarc::columnar {

// ------------------------------------------------------------------ input

// A raw buffer: `size` bytes at `data` (absent when data is null).
struct Buffer {
    const std::uint8_t *data = nullptr;
    std::int64_t size = 0;
};

// One Arrow array of a layout: its length and offset and the buffers that
// this kernel reads (validity bitmap; values or int32 offsets; string bytes).
struct Level {
    std::int64_t length = 0;
    std::int64_t offset = 0;
    Buffer validity;
    Buffer values;
    Buffer bytes;
};

// map<string, struct<pz, px, py, ke>> (or list<struct<key, value>>).
struct MapLevels {
    Level map, entries, key, value, pz, px, py, ke;
};

// struct<t, x, y, as_, flag>; `as_` and `flag` may be missing.
struct HitLevels {
    Level hit, t, x, y;
    bool has_as = false;
    MapLevels as_;
    bool has_flag = false;
    Level flag;
};

// list<hit>: one element per event.
struct EventLevels {
    Level events;
    HitLevels hits;
};

// list<struct<comb: list<hit>, as_, flag>>: one element per event.
struct CombinedLevels {
    Level events, group, comb;
    HitLevels hits;
    bool has_as = false;
    MapLevels as_;
    bool has_flag = false;
    Level flag;
};

// A fault in an input column. `type_error` tells a wrong kind of value (a
// type error) from a wrong value (a value error).
class InputError : public std::runtime_error {
public:
    InputError(const std::string &what, bool type_error = false)
        : std::runtime_error(what), type_error_(type_error) {}
    bool type_error() const { return type_error_; }

private:
    bool type_error_;
};

// ------------------------------------------------------------------ views

// A validity bitmap; absent means "no nulls".
struct Bits {
    const std::uint8_t *data = nullptr;
    std::int64_t offset = 0;
    bool operator[](std::int64_t i) const {
        if (!data) return true;
        const std::int64_t k = offset + i;
        return (data[k >> 3] >> (k & 7)) & 1;
    }
};

struct MapView {
    bool present = false;
    Bits valid;
    const std::int32_t *offsets = nullptr;  // per row: entries [offsets[i], offsets[i+1])
    Bits entry_valid, key_valid, value_valid, pz_valid, px_valid, py_valid, ke_valid;
    const std::int32_t *key_offsets = nullptr;  // per entry, into key_bytes
    const char *key_bytes = nullptr;
    const double *pz = nullptr, *px = nullptr, *py = nullptr, *ke = nullptr;
    std::int64_t entries = 0;
    std::int64_t key_bytes_size = 0;

    bool empty(std::int64_t i) const { return !present || !valid[i] || offsets[i] == offsets[i + 1]; }
    std::string_view key(std::int64_t e) const {
        return {key_bytes + key_offsets[e], static_cast<std::size_t>(key_offsets[e + 1] - key_offsets[e])};
    }
};

struct HitView {
    std::int64_t length = 0;
    Bits valid, t_valid, x_valid, y_valid;
    const double *t = nullptr, *x = nullptr, *y = nullptr;
    MapView as_;
    bool has_flag = false;
    Bits flag_valid;
    const std::int32_t *flag = nullptr;
};

struct EventView {
    std::int64_t length = 0;
    Bits valid;
    const std::int32_t *offsets = nullptr;  // per event: hits [offsets[i], offsets[i+1])
    HitView hits;
};

struct CombinedView {
    std::int64_t length = 0;
    Bits valid;
    const std::int32_t *offsets = nullptr;  // per event: groups
    std::int64_t groups = 0;
    Bits group_valid, comb_valid;
    const std::int32_t *comb = nullptr;  // per group: member hits
    HitView hits;
    MapView as_;
    bool has_flag = false;
    Bits flag_valid;
    const std::int32_t *flag = nullptr;
};

// Buffer sizes, lengths and alignment of every level: no element is read.
// `name` prefixes the column names in messages ("events", "combined").
EventView check_layout(const EventLevels &levels, const std::string &name);
CombinedView check_layout(const CombinedLevels &levels, const std::string &name);

// Offsets and nulls of events [begin, end); `first_event` is added to event
// numbers in messages (the place of this chunk in a longer column).
void check_events(const EventView &view, std::int64_t begin, std::int64_t end, const std::string &name,
                  std::int64_t first_event = 0);
void check_events(const CombinedView &view, std::int64_t begin, std::int64_t end, const std::string &name,
                  std::int64_t first_event = 0);

// Whether every event of [begin, end) passes check_events, decided in a few
// passes over the range's buffers (true) or not decided (false: some event
// may fail; check_events then names the first fault). check_events tries it first.
bool events_pass(const EventView &view, std::int64_t begin, std::int64_t end);
bool events_pass(const CombinedView &view, std::int64_t begin, std::int64_t end);

// check_layout and check_events over a whole column: the entry point for fuzzing.
void validate(const EventLevels &levels);
void validate(const CombinedLevels &levels);

// Flat column offsets for event assembly: nondecreasing, within [0, values].
void check_offsets(const std::int32_t *offsets, std::int64_t count, std::int64_t values, const std::string &name);

// ----------------------------------------------------------------- output

// Memory of result columns: blocks of 1 MiB and more come from a pool that
// keeps released ones (up to 256 MiB) for the next results, so that their
// pages are not faulted in and zeroed again (in sizes of eight steps per
// power of two, so that a batch of about the size of the last finds its
// blocks); smaller ones from malloc.
void *big_allocate(std::size_t bytes);
void big_free(void *p, std::size_t bytes);
// Gives back the memory of a block of `bytes` past its first `used` bytes
// when a quarter or more of it is unused (whole pages of pooled blocks;
// smaller blocks keep theirs).
void big_trim(void *p, std::size_t bytes, std::size_t used);

// Leaves elements uninitialised on resize: every element of a result is
// written exactly once, so zero-filling first would only cost a pass over it.
template <class T>
struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <class U>
    BigAllocator(const BigAllocator<U> &) {}
    T *allocate(std::size_t n);
    void deallocate(T *p, std::size_t n) { big_free(p, n * sizeof(T)); }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        if constexpr (sizeof...(Args) > 0) ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
        else ::new (static_cast<void *>(p)) U;
    }
    template <class U>
    bool operator==(const BigAllocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const BigAllocator<U> &) const { return false; }
};


template <class T>
T *BigAllocator<T>::allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T *>(big_allocate(n * sizeof(T)));
}

template <class T>
using Vec = std::vector<T, BigAllocator<T>>;

// Gives back a finished column's memory past its size. The vector keeps its
// capacity on record (its allocator frees the block whatever its size now),
// so it must not grow again: only finished results are trimmed.
template <class T>
void trim(Vec<T> &v) {
    if (v.capacity() > v.size()) big_trim(v.data(), v.capacity() * sizeof(T), v.size() * sizeof(T));
}

// A column of hits, as the buffers of struct<t, x, y, as_: map, flag>.
struct HitColumns {
    Vec<double> t, x, y;
    Vec<std::int32_t> map_offsets;  // hits + 1
    Vec<std::int32_t> key_offsets;  // entries + 1
    Vec<char> key_bytes;
    Vec<double> pz, px, py, ke;
    Vec<std::int32_t> flag;
    Vec<std::uint8_t> flag_valid;  // bitmap
    std::int64_t flag_nulls = 0;
};

// A column of events of combinations: list<struct<comb, as_, flag>>.
struct CombinedColumns {
    Vec<std::int32_t> event_offsets;  // events + 1
    Vec<std::int32_t> comb_offsets;   // groups + 1
    HitColumns hits;
    Vec<std::int32_t> map_offsets;  // groups + 1
    Vec<std::int32_t> key_offsets;
    Vec<char> key_bytes;
    Vec<double> pz, px, py, ke;
    Vec<std::int32_t> flag;
    Vec<std::uint8_t> flag_valid;
    std::int64_t flag_nulls = 0;
};

// ------------------------------------------------------------- operations

// A set of strings, matched exactly.
class WhiteList {
public:
    explicit WhiteList(std::vector<std::string> items);
    bool contains(std::string_view s) const { return set_.count(s) != 0; }

private:
    std::vector<std::string> items_;
    std::unordered_set<std::string_view> set_;
};

// Several chunks of one column, numbered on from one another.
template <class Levels>
using Chunks = std::vector<Levels>;

CombinedColumns combine(const Chunks<EventLevels> &events, std::int32_t r, const WhiteList *white_list,
                        unsigned threads);
// max_sqsum: a group is kept only if its winning assignment's
// pz*pz + px*px + py*py is at most this (a NaN never is); none keeps every group.
CombinedColumns as_minsqsum(const Chunks<CombinedLevels> &combined, const WhiteList *white_list,
                            unsigned threads, std::optional<double> max_sqsum = std::nullopt);
// The random order of an event is a function of the seed and the event's key
// only: (*keys)[i] for the i-th event of the column when `keys` is given (one
// per event, else an InputError), else i itself.
using EventKeys = std::vector<std::int64_t>;
CombinedColumns filter_duphits(const Chunks<CombinedLevels> &combined, std::uint64_t seed, unsigned threads,
                               const EventKeys *keys = nullptr);
CombinedColumns best_combinations(const Chunks<EventLevels> &events, std::int32_t r, const WhiteList *white_list,
                                  const WhiteList *key_white_list, std::uint64_t seed, unsigned threads,
                                  std::optional<double> max_sqsum = std::nullopt, const EventKeys *keys = nullptr);

// A seed from the system's random device.
std::uint64_t random_seed();

}  // namespace ionarc::columnar
