// Event columns from the Python layer (ionarc.columnar) as the levels the
// native kernels read, and kernel buffers back as numpy arrays. Shared by the
// binders that take event columns.
//
// An input column comes as a tuple of levels, each a tuple
// (length, offset, validity address, validity size, data address, data size,
// bytes address, bytes size), or None for a missing field.
//
// The kernels check the offsets of the list, map and string levels and then
// index the levels below with them, after the interpreter lock is released.
// Arrow buffers may be memory that Python code can still write (an array
// made from a numpy array without a copy), and another thread writing such
// offsets between the check and the use would send the kernel out of the
// buffers. So those offsets are copied before the kernels check them, and
// the levels point at the copies (the values and validity bitmaps, whose
// sizes are checked against plain lengths, are read in place). The copy
// needs no lock (Pinned::pin, after the lock is released, for a large column
// would hold up other threads): what a writer changes while it is made is
// what the checks then see, and the copy itself stays as it is.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "columnar/columnar_kernels.hpp"

namespace ionarc::bindings {

namespace py = pybind11;
namespace col = ionarc::columnar;

inline col::Buffer buffer_from(const py::tuple &t, std::size_t i) {
    col::Buffer b;
    b.data = reinterpret_cast<const std::uint8_t *>(t[i].cast<std::uintptr_t>());
    b.size = t[i + 1].cast<std::int64_t>();
    return b;
}

inline col::Level level_from(py::handle obj) {
    const auto t = obj.cast<py::tuple>();
    if (t.size() != 8) throw py::value_error("a level is a tuple of 8 integers");
    col::Level l;
    l.length = t[0].cast<std::int64_t>();
    l.offset = t[1].cast<std::int64_t>();
    l.validity = buffer_from(t, 2);
    l.values = buffer_from(t, 4);
    l.bytes = buffer_from(t, 6);
    return l;
}

inline void copy_offsets(col::Level &l, std::vector<std::unique_ptr<std::int32_t[]>> &copies);

// Chunks of levels, and the copies of offsets that they point at.
template <class Levels>
struct Pinned {
    std::vector<Levels> chunks;
    std::vector<std::unique_ptr<std::int32_t[]>> copies;
    std::vector<col::Level *> pending;  // offsets levels of `chunks` not yet copied
    // Points the offsets levels at copies of what they hold now.
    void pin() {
        for (col::Level *l : pending) copy_offsets(*l, copies);
        pending.clear();
    }
    operator const std::vector<Levels> &() const & { return chunks; }
    // A temporary's chunks would point at copies freed with it.
    operator const std::vector<Levels> &() const && = delete;
};

// Points an offsets level at a copy of the entries it uses (offset ..
// offset + length). Levels whose buffer is missing, misaligned or too short
// are left as they are, for the kernels to report.
inline void copy_offsets(col::Level &l, std::vector<std::unique_ptr<std::int32_t[]>> &copies) {
    if (l.length < 0 || l.offset < 0 || l.values.data == nullptr ||
        reinterpret_cast<std::uintptr_t>(l.values.data) % alignof(std::int32_t) != 0)
        return;
    const std::int64_t count = l.values.size / static_cast<std::int64_t>(sizeof(std::int32_t));
    if (l.offset > count || l.length >= count - l.offset) return;
    // Entries before the offset are never read: left unwritten (and untouched).
    std::unique_ptr<std::int32_t[]> copy(new std::int32_t[static_cast<std::size_t>(l.offset + l.length + 1)]);
    std::memcpy(copy.get() + l.offset, l.values.data + l.offset * 4, static_cast<std::size_t>(l.length + 1) * 4);
    l.values.data = reinterpret_cast<const std::uint8_t *>(copy.get());
    l.values.size = (l.offset + l.length + 1) * 4;
    copies.push_back(std::move(copy));
}

// Levels of a map: map, entries, key, value, pz, px, py, ke; false if missing.
inline bool map_from(const py::tuple &t, std::size_t i, col::MapLevels &m) {
    if (t[i].is_none()) return false;
    col::Level *levels[] = {&m.map, &m.entries, &m.key, &m.value, &m.pz, &m.px, &m.py, &m.ke};
    for (std::size_t k = 0; k < 8; ++k) *levels[k] = level_from(t[i + k]);
    return true;
}

// Levels of a hit column: hit, t, x, y, 8 map levels, flag (13 entries).
inline void hits_from(const py::tuple &t, std::size_t i, col::HitLevels &h) {
    h.hit = level_from(t[i]);
    h.t = level_from(t[i + 1]);
    h.x = level_from(t[i + 2]);
    h.y = level_from(t[i + 3]);
    h.has_as = map_from(t, i + 4, h.as_);
    h.has_flag = !t[i + 12].is_none();
    if (h.has_flag) h.flag = level_from(t[i + 12]);
}

inline void pend_map(bool has, col::MapLevels &m, std::vector<col::Level *> &pending) {
    if (!has) return;
    pending.push_back(&m.map);
    pending.push_back(&m.key);
}

// events, then a hit column: 14 entries per chunk. The offsets are copied
// now, or with `later` by pin() (which must then come before the kernel).
inline Pinned<col::EventLevels> events_from(const py::list &chunks, bool later = false) {
    Pinned<col::EventLevels> out;
    for (py::handle c : chunks) {
        const auto t = c.cast<py::tuple>();
        if (t.size() != 14) throw py::value_error("an event chunk has 14 levels");
        col::EventLevels e;
        e.events = level_from(t[0]);
        hits_from(t, 1, e.hits);
        out.chunks.push_back(e);
    }
    for (col::EventLevels &e : out.chunks) {
        out.pending.push_back(&e.events);
        pend_map(e.hits.has_as, e.hits.as_, out.pending);
    }
    if (!later) out.pin();
    return out;
}

// events, group, comb, a hit column, 8 map levels, flag: 25 entries per chunk.
inline Pinned<col::CombinedLevels> combined_from(const py::list &chunks, bool later = false) {
    Pinned<col::CombinedLevels> out;
    for (py::handle c : chunks) {
        const auto t = c.cast<py::tuple>();
        if (t.size() != 25) throw py::value_error("a combined chunk has 25 levels");
        col::CombinedLevels e;
        e.events = level_from(t[0]);
        e.group = level_from(t[1]);
        e.comb = level_from(t[2]);
        hits_from(t, 3, e.hits);
        e.has_as = map_from(t, 16, e.as_);
        e.has_flag = !t[24].is_none();
        if (e.has_flag) e.flag = level_from(t[24]);
        out.chunks.push_back(e);
    }
    for (col::CombinedLevels &e : out.chunks) {
        out.pending.push_back(&e.events);
        out.pending.push_back(&e.comb);
        pend_map(e.hits.has_as, e.hits.as_, out.pending);
        pend_map(e.has_as, e.as_, out.pending);
    }
    if (!later) out.pin();
    return out;
}

// A kernel buffer as a numpy array that owns it (no copy).
template <class T>
inline py::array to_numpy(col::Vec<T> &&v) {
    auto *owned = new col::Vec<T>(std::move(v));
    py::capsule owner(owned, [](void *p) { delete static_cast<col::Vec<T> *>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          owned->data(), owner);
}

// Key bytes as uint8, without a copy.
inline py::array bytes_to_numpy(col::Vec<char> &&v) {
    auto *owned = new col::Vec<char>(std::move(v));
    py::capsule owner(owned, [](void *p) { delete static_cast<col::Vec<char> *>(p); });
    return py::array_t<std::uint8_t>({static_cast<py::ssize_t>(owned->size())}, {py::ssize_t{1}},
                                     reinterpret_cast<const std::uint8_t *>(owned->data()), owner);
}

}  // namespace ionarc::bindings
