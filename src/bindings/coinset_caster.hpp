// Conversions between Python objects and the hit records.
//
// Records cross the boundary as plain dicts: a dict (or dict subclass), or a
// pyspark.sql Row read through Row.asDict(True), on the way in; new dicts and
// lists on the way out. The sequence, set and scalar conversions that the
// function table uses are specialised here too, so that a call reads and
// builds its Python objects through the CPython API directly: key objects are
// made once per process, vectors are sized up front, and nothing goes through
// per-field temporaries.
//
// Conventions of every `load` below: it returns false when the object does not
// match (dispatch then moves on to the next overload) and throws
// error_already_set when Python code raised during the test, so that the
// exception reaches the caller unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coinset/coinset.hpp"

namespace ionarc {

namespace imported {
// pyspark.sql, imported when the module loads; held until the process ends.
inline PyObject *sql = nullptr;
// pyspark.sql.Row, looked up from `sql` the first time a non-dict record
// input is tested, then held until the process ends.
inline PyObject *Row = nullptr;
}  // namespace imported

namespace conv {

namespace py = pybind11;

// Interned key objects, made once and never released.
struct Keys {
    PyObject *t, *x, *y, *as_, *flag, *comb, *pz, *px, *py, *ke, *asDict, *Row;
};

[[noreturn]] inline void raise() { throw py::error_already_set(); }

inline PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) raise();
    return o;
}

inline const Keys &keys() {
    static const Keys k{intern("t"),  intern("x"),    intern("y"),  intern("as_"),
                        intern("flag"), intern("comb"), intern("pz"), intern("px"),
                        intern("py"), intern("ke"),   intern("asDict"), intern("Row")};
    return k;
}

inline PyObject *row_class() {
    if (!imported::Row) {
        PyObject *row = PyObject_GetAttr(imported::sql, keys().Row);
        if (!row) raise();
        imported::Row = row;  // kept for the life of the process
    }
    return imported::Row;
}

// The record dict of `src`: the object itself for a dict or dict subclass,
// Row.asDict(True) for a pyspark.sql Row; a null object when `src` is neither.
inline py::object record_dict(PyObject *src) {
    if (PyDict_Check(src)) return py::reinterpret_borrow<py::object>(src);
    const int is_row = PyObject_IsInstance(src, row_class());
    if (is_row < 0) raise();
    if (!is_row) return {};
    auto d = py::reinterpret_steal<py::object>(
        PyObject_CallMethodOneArg(src, keys().asDict, Py_True));
    if (!d) raise();
    if (!PyDict_Check(d.ptr())) return {};
    return d;
}

// d[key], or a null object when the key is absent. A dict subclass is read
// through its own item access, so an override that raises is reported.
inline py::object get_item(PyObject *d, PyObject *key) {
    if (PyDict_CheckExact(d)) {
        PyObject *v = PyDict_GetItemWithError(d, key);
        if (!v) {
            if (PyErr_Occurred()) raise();
            return {};
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    const int has = PyDict_Contains(d, key);
    if (has < 0) raise();
    if (!has) return {};
    PyObject *v = PyObject_GetItem(d, key);
    if (!v) raise();
    return py::reinterpret_steal<py::object>(v);
}

// ---------------------------------------------------------------- scalars

inline bool load_double(PyObject *src, bool convert, double &out) {
    if (PyFloat_Check(src)) {
        out = PyFloat_AS_DOUBLE(src);
        return true;
    }
    py::detail::make_caster<double> c;
    if (!c.load(src, convert)) return false;
    out = static_cast<double>(c);
    return true;
}

inline bool load_int32(PyObject *src, bool convert, std::int32_t &out) {
    py::detail::make_caster<std::int32_t> c;
    if (!c.load(src, convert)) return false;
    out = static_cast<std::int32_t>(c);
    return true;
}

// str (as UTF-8) or bytes (as they are); nothing else.
inline bool load_string(PyObject *src, std::string &out) {
    if (PyUnicode_Check(src)) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(src, &size);
        if (!data) {
            PyErr_Clear();
            return false;
        }
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_Check(src)) {
        out.assign(PyBytes_AS_STRING(src), static_cast<std::size_t>(PyBytes_GET_SIZE(src)));
        return true;
    }
    return false;
}

// -------------------------------------------------------------- sequences

// Calls `each(item)` for every element of a sequence (not str or bytes), in
// order, after `reserve(size)`. Returns false on a mismatch.
template <class Reserve, class Each>
bool for_each_in_sequence(PyObject *src, Reserve &&reserve, Each &&each) {
    if (!PySequence_Check(src) || PyBytes_Check(src) || PyUnicode_Check(src)) return false;
    const Py_ssize_t n = PySequence_Size(src);
    if (n < 0) raise();
    // Only an exact list or tuple has its elements at hand. A subclass may
    // override item access or claim a length it cannot deliver, so it is read
    // through the sequence protocol like any other sequence, and the
    // reservation stays modest.
    const bool fast = PyList_CheckExact(src) || PyTuple_CheckExact(src);
    reserve(fast ? static_cast<std::size_t>(n) : std::min<std::size_t>(static_cast<std::size_t>(n), 4096));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item;
        if (fast) {
            // Element conversion may run Python code that shrinks a list.
            if (i >= PySequence_Fast_GET_SIZE(src)) return false;
            item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(src, i));
        } else {
            item = py::reinterpret_steal<py::object>(PySequence_GetItem(src, i));
            if (!item) raise();
        }
        if (!each(item.ptr())) return false;
    }
    return true;
}

// `out` from the elements of a sequence, each read by `load_one(item, slot)`.
template <class T, class LoadOne>
bool load_elements(PyObject *src, std::vector<T> &out, LoadOne &&load_one) {
    out.clear();
    return for_each_in_sequence(
        src, [&](std::size_t n) { out.reserve(n); },
        [&](PyObject *item) {
            out.emplace_back();
            return load_one(item, out.back());
        });
}

// The type `name` of the module `module` once that module has been imported
// by someone, else null. Never imports anything; a type found is kept for the
// life of the process.
inline PyTypeObject *imported_type(PyTypeObject *&cache, PyObject *module, const char *name) {
    if (cache) return cache;
    PyObject *mod = PyImport_GetModule(module);
    if (!mod) {
        if (PyErr_Occurred()) PyErr_Clear();
        return nullptr;
    }
    PyObject *type = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    if (!type || !PyType_Check(type)) {
        Py_XDECREF(type);
        PyErr_Clear();
        return nullptr;
    }
    cache = reinterpret_cast<PyTypeObject *>(type);  // kept for the life of the process
    return cache;
}

// Exactly a numpy.ndarray or an array.array: their buffers hold what item
// access gives. Subclasses may not (a masked array's buffer holds the masked
// values too, and any subclass may override item access).
inline bool is_plain_array(PyObject *src) {
    static PyObject *const numpy_module = intern("numpy"), *const array_module = intern("array");
    static PyTypeObject *ndarray = nullptr, *array = nullptr;
    if (PyList_CheckExact(src) || PyTuple_CheckExact(src)) return false;
    PyTypeObject *type = Py_TYPE(src);
    return type == imported_type(ndarray, numpy_module, "ndarray") ||
           type == imported_type(array, array_module, "array");
}

// A one-dimensional buffer of the given struct code ('d', 'i', 'q', ...), or
// nothing. Used to read exact numpy arrays and array.array without a Python
// object per element; the values are those the element-wise path would give.
class Buffer {
  public:
    Buffer(PyObject *src, const char *codes) {
        if (!is_plain_array(src)) return;
        if (PyObject_GetBuffer(src, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        const char *f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        if (view_.ndim == 1 && f[0] != '\0' && f[1] == '\0' && std::strchr(codes, f[0]))
            code_ = f[0];
    }
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    char code() const { return code_; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    std::size_t size() const { return static_cast<std::size_t>(view_.shape[0]); }
    template <class T>
    T at(std::size_t i) const {
        T v;
        std::memcpy(&v, static_cast<const char *>(view_.buf) + static_cast<Py_ssize_t>(i) * view_.strides[0],
                    sizeof v);
        return v;
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
    char code_ = 0;
};

inline bool load_doubles(PyObject *src, bool convert, std::vector<double> &out) {
    out.clear();
    if (!PySequence_Check(src)) return false;
    {
        Buffer buf(src, "d");
        if (buf.code() == 'd' && buf.itemsize() == 8) {
            out.resize(buf.size());
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = buf.at<double>(i);
            return true;
        }
    }
    return load_elements(src, out, [convert](PyObject *item, double &v) { return load_double(item, convert, v); });
}

inline bool load_int32s(PyObject *src, bool convert, std::vector<std::int32_t> &out) {
    out.clear();
    if (!PySequence_Check(src)) return false;
    {
        Buffer buf(src, "ilq");
        if (buf.code() && buf.itemsize() == 4) {
            out.resize(buf.size());
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = buf.at<std::int32_t>(i);
            return true;
        }
        if (buf.code() && buf.itemsize() == 8) {
            out.resize(buf.size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                const auto v = buf.at<std::int64_t>(i);
                if (v < INT32_MIN || v > INT32_MAX) return false;
                out[i] = static_cast<std::int32_t>(v);
            }
            return true;
        }
    }
    return load_elements(src, out,
                         [convert](PyObject *item, std::int32_t &v) { return load_int32(item, convert, v); });
}

// ---------------------------------------------------------------- records

inline bool load_field(PyObject *d, PyObject *key, bool convert, double &out) {
    py::object v = get_item(d, key);
    return v && load_double(v.ptr(), convert, out);
}

inline bool load_analyzed(PyObject *src, bool convert, AnalyzedHit &out) {
    py::object d = record_dict(src);
    if (!d) return false;
    const Keys &k = keys();
    return load_field(d.ptr(), k.pz, convert, out.pz) && load_field(d.ptr(), k.px, convert, out.px) &&
           load_field(d.ptr(), k.py, convert, out.py) && load_field(d.ptr(), k.ke, convert, out.ke);
}

// A dict (or dict subclass) of hypothesis name to AnalyzedHit input. Where two
// keys give the same string (a str and the equal bytes), the first one wins.
inline bool load_hypotheses(PyObject *src, bool convert, Hypotheses &out) {
    if (!PyDict_Check(src)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(PyDict_Size(src)));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    std::string name;
    while (PyDict_Next(src, &pos, &key, &value)) {
        // Loading a value may run Python code; hold the pair meanwhile.
        auto held_key = py::reinterpret_borrow<py::object>(key);
        auto held_value = py::reinterpret_borrow<py::object>(value);
        AnalyzedHit a;
        if (!load_string(key, name) || !load_analyzed(value, convert, a)) return false;
        out.try_emplace(name, a);
    }
    return true;
}

// The optional "as_" and "flag" entries shared by Hit and CombinedHit.
inline bool load_extras(PyObject *d, bool convert, Hypotheses &as_, Flag &flag) {
    const Keys &k = keys();
    if (py::object v = get_item(d, k.as_)) {
        if (!load_hypotheses(v.ptr(), convert, as_)) return false;
    } else {
        as_.clear();
    }
    flag.reset();
    if (py::object v = get_item(d, k.flag)) {
        std::int32_t f;
        if (!load_int32(v.ptr(), convert, f)) return false;
        flag = std::make_shared<const std::int32_t>(f);
    }
    return true;
}

inline bool load_hit(PyObject *src, bool convert, Hit &out) {
    py::object d = record_dict(src);
    if (!d) return false;
    const Keys &k = keys();
    return load_field(d.ptr(), k.t, convert, out.t) && load_field(d.ptr(), k.x, convert, out.x) &&
           load_field(d.ptr(), k.y, convert, out.y) && load_extras(d.ptr(), convert, out.as_, out.flag);
}

inline bool load_hits(PyObject *src, bool convert, Hits &out) {
    return load_elements(src, out, [convert](PyObject *item, Hit &h) { return load_hit(item, convert, h); });
}

inline bool load_combined(PyObject *src, bool convert, CombinedHit &out) {
    py::object d = record_dict(src);
    if (!d) return false;
    py::object comb = get_item(d.ptr(), keys().comb);
    return comb && load_hits(comb.ptr(), convert, out.comb) &&
           load_extras(d.ptr(), convert, out.as_, out.flag);
}

inline bool load_combined_hits(PyObject *src, bool convert, CombinedHits &out) {
    return load_elements(src, out,
                         [convert](PyObject *item, CombinedHit &c) { return load_combined(item, convert, c); });
}

// A set or set subclass of str/bytes; a frozenset is refused.
inline bool load_white_list(PyObject *src, WhiteList &out) {
    if (!PySet_Check(src)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(PySet_GET_SIZE(src)));
    auto it = py::reinterpret_steal<py::object>(PyObject_GetIter(src));
    if (!it) raise();
    std::string s;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        auto held = py::reinterpret_steal<py::object>(item);
        if (!load_string(item, s)) return false;
        out.insert(s);
    }
    if (PyErr_Occurred()) raise();
    return true;
}

// ------------------------------------------------------------ dict output

// Builds the dicts of one result. Python objects that cannot be told apart
// (hypothesis names, combined keys, and the values of a member hit that the
// result holds several copies of) are made once per result and shared; every
// dict and list is new. All methods return a new reference, or null with a
// Python error set.
class DictBuilder {
  public:
    DictBuilder() = default;
    DictBuilder(const DictBuilder &) = delete;
    DictBuilder &operator=(const DictBuilder &) = delete;
    ~DictBuilder() {
        for (auto &entry : names_) Py_DECREF(entry.second);
        for (auto &entry : members_)
            for (auto &known : entry.second) Py_DECREF(known.dict);
    }

    PyObject *analyzed(const AnalyzedHit &a) {
        const Keys &k = keys();
        // Copying a dict that already has the four keys is cheaper than
        // growing a new one key by key; the values are then replaced.
        PyObject *d = PyDict_Copy(analyzed_shape());
        if (!d || !set_float(d, k.pz, a.pz) || !set_float(d, k.px, a.px) || !set_float(d, k.py, a.py) ||
            !set_float(d, k.ke, a.ke))
            return drop(d);
        return d;
    }

    PyObject *hit(const Hit &h) {
        const Keys &k = keys();
        PyObject *d = new_dict();
        if (!d || !set_float(d, k.t, h.t) || !set_float(d, k.x, h.x) || !set_float(d, k.y, h.y) ||
            !set_extras(d, h.as_, h.flag))
            return drop(d);
        return d;
    }

    PyObject *combined(const CombinedHit &c) {
        PyObject *d = new_dict();
        if (!d) return nullptr;
        PyObject *comb = PyList_New(static_cast<Py_ssize_t>(c.comb.size()));
        if (!comb || PyDict_SetItem(d, keys().comb, comb) != 0) {
            Py_XDECREF(comb);
            return drop(d);
        }
        Py_DECREF(comb);  // `d` holds it
        for (std::size_t i = 0; i < c.comb.size(); ++i) {
            PyObject *m = member(c.comb[i]);
            if (!m) return drop(d);
            PyList_SET_ITEM(comb, static_cast<Py_ssize_t>(i), m);
        }
        if (!set_extras(d, c.as_, c.flag)) return drop(d);
        return d;
    }

    template <class Record, class Build>
    PyObject *list(const std::vector<Record> &records, Build build) {
        PyObject *l = PyList_New(static_cast<Py_ssize_t>(records.size()));
        if (!l) return nullptr;
        for (std::size_t i = 0; i < records.size(); ++i) {
            PyObject *item = (this->*build)(records[i]);
            if (!item) return drop(l);
            PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), item);
        }
        return l;
    }

  private:
    static PyObject *analyzed_shape() {
        static PyObject *shape = [] {
            const Keys &k = keys();
            PyObject *d = PyDict_New();
            if (!d) raise();
            for (PyObject *key : {k.pz, k.px, k.py, k.ke})
                if (PyDict_SetItem(d, key, Py_None) != 0) raise();
            return d;  // kept for the life of the process
        }();
        return shape;
    }

    static PyObject *drop(PyObject *o) {
        Py_XDECREF(o);
        return nullptr;
    }

    // A new dict, sized up front for `expected` entries where the
    // interpreter allows it.
    static PyObject *new_dict(std::size_t expected = 0) {
#if PY_VERSION_HEX < 0x030D0000
        PyObject *d = expected > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(expected)) : PyDict_New();
#else
        (void)expected;
        PyObject *d = PyDict_New();
#endif
        if (!d) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Could not allocate dict object!");
        }
        return d;
    }

    static bool set_new(PyObject *d, PyObject *key, PyObject *value) {
        if (!value) return false;
        const int rc = PyDict_SetItem(d, key, value);
        Py_DECREF(value);
        return rc == 0;
    }

    static bool set_float(PyObject *d, PyObject *key, double v) {
        return set_new(d, key, PyFloat_FromDouble(v));
    }

    // A str for a name, shared within this result.
    PyObject *name(const std::string &s) {
        auto found = names_.find(std::string_view(s));
        if (found != names_.end()) return found->second;
        PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
        if (!o) return nullptr;
        names_.emplace(std::string_view(s), o);
        return o;
    }

    bool set_extras(PyObject *d, const Hypotheses &as_, const Flag &flag) {
        PyObject *hyp = new_dict(as_.size());
        if (!hyp) return false;
        for (const auto &entry : as_) {
            PyObject *key = name(entry.first);
            if (!key || !set_new(hyp, key, analyzed(entry.second))) return drop(hyp), false;
        }
        if (!set_new(d, keys().as_, hyp)) return false;
        return !flag || set_new(d, keys().flag, PyLong_FromLong(*flag));
    }

    // A member hit of a combination. Results hold many copies of each hit of
    // the event; a copy reuses the floats, names and flag of the first dict
    // built for an equal hit, and gets dicts of its own.
    struct Known {
        const Hit *hit;
        PyObject *dict;
    };

    static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    static bool same_analyzed(const AnalyzedHit &a, const AnalyzedHit &b) {
        return same_bits(a.pz, b.pz) && same_bits(a.px, b.px) && same_bits(a.py, b.py) &&
               same_bits(a.ke, b.ke);
    }

    static bool same_hit(const Hit &a, const Hit &b) {
        if (!same_bits(a.t, b.t) || !same_bits(a.x, b.x) || !same_bits(a.y, b.y)) return false;
        if (bool(a.flag) != bool(b.flag) || (a.flag && *a.flag != *b.flag)) return false;
        if (a.as_.size() != b.as_.size()) return false;
        for (const auto &entry : a.as_) {
            auto other = b.as_.find(entry.first);
            if (other == b.as_.end() || !same_analyzed(entry.second, other->second)) return false;
        }
        return true;
    }

    static std::uint64_t bits(double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    }

    static std::size_t member_hash(const Hit &h) {
        std::uint64_t x = bits(h.t) * 0x9E3779B97F4A7C15ull;
        x ^= bits(h.x) + 0x7F4A7C159E3779B9ull + (x << 6) + (x >> 2);
        x ^= bits(h.y) + 0x94D049BB133111EBull + (x << 6) + (x >> 2);
        x ^= h.as_.size();
        return static_cast<std::size_t>(x);
    }

    PyObject *member(const Hit &h) {
        auto &bucket = members_[member_hash(h)];
        for (const Known &known : bucket)
            if (same_hit(*known.hit, h)) return copy_member(known.dict);
        PyObject *d = hit(h);
        if (!d) return nullptr;
        Py_INCREF(d);
        bucket.push_back(Known{&h, d});
        return d;
    }

    // A new dict like `tmpl`, whose "as_" and inner dicts are new as well.
    static PyObject *copy_member(PyObject *tmpl) {
        PyObject *d = PyDict_Copy(tmpl);
        if (!d) return nullptr;
        PyObject *hyp = PyDict_GetItemWithError(tmpl, keys().as_);
        if (!hyp) return drop(d);
        PyObject *fresh = PyDict_New();
        if (!fresh) return drop(d);
        Py_ssize_t pos = 0;
        PyObject *name = nullptr, *values = nullptr;
        while (PyDict_Next(hyp, &pos, &name, &values)) {
            if (!set_new(fresh, name, PyDict_Copy(values))) return drop(fresh), drop(d);
        }
        if (!set_new(d, keys().as_, fresh)) return drop(d);
        return d;
    }

    std::unordered_map<std::string_view, PyObject *> names_;
    std::unordered_map<std::size_t, std::vector<Known>> members_;
};

// Holds off the cyclic garbage collector while a result is built: the new
// dicts and lists can hold no cycle, so collections triggered by their
// allocation would only walk them again and again. The previous state comes
// back at the end.
class GcPause {
  public:
#if PY_VERSION_HEX >= 0x030A0000
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }

  private:
    int was_enabled_;
#endif
};

// A result dict or list, or the Python error that stopped building it.
inline PyObject *checked(PyObject *built) {
    if (!built) raise();
    return built;
}

}  // namespace conv
}  // namespace ionarc

// ------------------------------------------------------ pybind11 casters

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ionarc::AnalyzedHit> {
    PYBIND11_TYPE_CASTER(ionarc::AnalyzedHit, const_name("ionarc.AnalyzedHit"));
    bool load(handle src, bool convert) { return ionarc::conv::load_analyzed(src.ptr(), convert, value); }
    static handle cast(const ionarc::AnalyzedHit &src, return_value_policy, handle) {
        return ionarc::conv::checked(ionarc::conv::DictBuilder().analyzed(src));
    }
};

template <>
struct type_caster<ionarc::Hit> {
    PYBIND11_TYPE_CASTER(ionarc::Hit, const_name("ionarc.Hit"));
    bool load(handle src, bool convert) { return ionarc::conv::load_hit(src.ptr(), convert, value); }
    static handle cast(const ionarc::Hit &src, return_value_policy, handle) {
        return ionarc::conv::checked(ionarc::conv::DictBuilder().hit(src));
    }
};

template <>
struct type_caster<ionarc::CombinedHit> {
    PYBIND11_TYPE_CASTER(ionarc::CombinedHit, const_name("ionarc.CombinedHit"));
    bool load(handle src, bool convert) { return ionarc::conv::load_combined(src.ptr(), convert, value); }
    static handle cast(const ionarc::CombinedHit &src, return_value_policy, handle) {
        return ionarc::conv::checked(ionarc::conv::DictBuilder().combined(src));
    }
};

template <>
struct type_caster<ionarc::Hits> {
    PYBIND11_TYPE_CASTER(ionarc::Hits, const_name("List[") + make_caster<ionarc::Hit>::name + const_name("]"));
    bool load(handle src, bool convert) { return ionarc::conv::load_hits(src.ptr(), convert, value); }
    static handle cast(const ionarc::Hits &src, return_value_policy, handle) {
        ionarc::conv::GcPause pause;
        return ionarc::conv::checked(ionarc::conv::DictBuilder().list(src, &ionarc::conv::DictBuilder::hit));
    }
};

template <>
struct type_caster<ionarc::CombinedHits> {
    PYBIND11_TYPE_CASTER(ionarc::CombinedHits,
                         const_name("List[") + make_caster<ionarc::CombinedHit>::name + const_name("]"));
    bool load(handle src, bool convert) {
        return ionarc::conv::load_combined_hits(src.ptr(), convert, value);
    }
    static handle cast(const ionarc::CombinedHits &src, return_value_policy, handle) {
        ionarc::conv::GcPause pause;
        return ionarc::conv::checked(ionarc::conv::DictBuilder().list(src, &ionarc::conv::DictBuilder::combined));
    }
};

template <>
struct type_caster<std::vector<double>> {
    PYBIND11_TYPE_CASTER(std::vector<double>, const_name("List[") + make_caster<double>::name + const_name("]"));
    bool load(handle src, bool convert) { return ionarc::conv::load_doubles(src.ptr(), convert, value); }
    static handle cast(const std::vector<double> &, return_value_policy, handle) = delete;
};

template <>
struct type_caster<std::vector<std::int32_t>> {
    PYBIND11_TYPE_CASTER(std::vector<std::int32_t>,
                         const_name("List[") + make_caster<std::int32_t>::name + const_name("]"));
    bool load(handle src, bool convert) { return ionarc::conv::load_int32s(src.ptr(), convert, value); }
    static handle cast(const std::vector<std::int32_t> &, return_value_policy, handle) = delete;
};

template <>
struct type_caster<ionarc::WhiteList> {
    PYBIND11_TYPE_CASTER(ionarc::WhiteList, const_name("Set[") + make_caster<std::string>::name + const_name("]"));
    bool load(handle src, bool) { return ionarc::conv::load_white_list(src.ptr(), value); }
    static handle cast(const ionarc::WhiteList &, return_value_policy, handle) = delete;
};

}  // namespace detail
}  // namespace pybind11
