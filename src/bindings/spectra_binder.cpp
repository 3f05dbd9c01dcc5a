// The extension module ionarc._spectra: conversions between the Python layer
// (ionarc.spectra) and the native spectra core. Nothing is computed here.
//
// Axes come as a list of (edges, regular) with edges a float64 array; value
// columns as float64 arrays (copied to contiguous doubles when they are not,
// and held for the call); event columns as the levels of ionarc.columnar.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "columnar_levels.hpp"
#include "numpy_api.hpp"
#include "release_lock.hpp"
#include "spectra/spectra.hpp"

namespace py = pybind11;
namespace sp = ionarc::spectra;
namespace col = ionarc::columnar;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Gives a vector to numpy without copying its values. The vector is moved to the heap and a
// capsule that deletes it becomes the array's base, so the memory lives as long as the array or a
// view of it does.
template <class T>
py::array owned(std::vector<T> &&v) {
    auto *held = new std::vector<T>(std::move(v));
    py::capsule owner(held, [](void *p) { delete static_cast<std::vector<T> *>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(held->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          held->data(), owner);
}

// Copies the values into a vector that native code can read with no Python object involved.
// c_style makes the source contiguous, and size() counts all elements, so an array of more
// dimensions comes out flattened in row order.
template <class T>
std::vector<T> copied(const py::array_t<T, py::array::c_style | py::array::forcecast> &a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// Event columns as the kernels read them, in place: the spectra kernels copy
// each block of offsets before they check and use it (so that Python code
// writing a buffer during the call can give wrong counts but never send them
// out of bounds), and read no hypotheses (their levels are left out). A copy
// of every offset here, under the lock, would be a pass over the column that
// no thread shares.
ionarc::bindings::Pinned<col::EventLevels> events_in_place(const py::list &chunks) {
    using ionarc::bindings::level_from;
    ionarc::bindings::Pinned<col::EventLevels> out;
    for (py::handle c : chunks) {
        const auto t = c.cast<py::tuple>();
        // The tuple is read by position: 0 to 4 are the event and hit levels used here, 13 is the
        // optional flag, and 5 to 12 are passed over. The length check keeps a tuple with another
        // layout from being read with shifted positions.
        if (t.size() != 14) throw py::value_error("an event chunk has 14 levels");
        col::EventLevels e;
        e.events = level_from(t[0]);
        e.hits.hit = level_from(t[1]);
        e.hits.t = level_from(t[2]);
        e.hits.x = level_from(t[3]);
        e.hits.y = level_from(t[4]);
        e.hits.has_as = false;
        // None in the last place means that the events carry no flag column, and has_flag tells
        // the kernels so; the flag level is then left unset.
        e.hits.has_flag = !t[13].is_none();
        if (e.hits.has_flag) e.hits.flag = level_from(t[13]);
        out.chunks.push_back(e);
    }
    return out;
}

// Builds the native axes from (edges, regular) tuples. The edges are copied, so the result holds
// no Python memory and can be used freely after the lock is released.
sp::Axes axes_from(const py::list &axes) {
    std::vector<sp::Axis> out;
    std::size_t i = 0;
    for (py::handle h : axes) {
        const auto t = h.cast<py::tuple>();
        if (t.size() != 2) throw py::value_error("an axis is a tuple (edges, regular)");
        const auto edges = t[0].cast<Doubles>();
        if (edges.ndim() != 1) throw py::value_error("axis edges must be one-dimensional");
        // The label carries the axis's position, counted from 0 in the order of the list.
        out.emplace_back(copied(edges), t[1].cast<bool>(), "axis " + std::to_string(i++));
    }
    return sp::make_axes(std::move(out));
}

// Converts (quantity, lo, hi) tuples, keeping the order of the list. An empty list gives an empty
// gate.
std::vector<sp::HitCondition> hit_gate_from(const py::list &gate) {
    std::vector<sp::HitCondition> out;
    for (py::handle h : gate) {
        const auto t = h.cast<py::tuple>();
        if (t.size() != 3) throw py::value_error("a hit condition is a tuple (quantity, lo, hi)");
        const int q = t[0].cast<int>();
        // The cast to the enum below checks nothing, so the number is limited to 0 to 4 here; 5
        // raises ValueError. If HitQuantity grows, this bound and the one in quantity_from must
        // change together.
        if (q < 0 || q > 4) throw py::value_error("unknown hit quantity " + std::to_string(q));
        out.push_back({static_cast<sp::HitQuantity>(q), t[1].cast<double>(), t[2].cast<double>()});
    }
    return out;
}

// The same range check as in hit_gate_from, for the two quantities that covariance_sums takes as
// bare integers.
sp::HitQuantity quantity_from(int q) {
    if (q < 0 || q > 4) throw py::value_error("unknown hit quantity " + std::to_string(q));
    return static_cast<sp::HitQuantity>(q);
}

// Python unpacks this by position, so the order is part of the interface.
py::tuple tally_of(const sp::Tally &t) { return py::make_tuple(t.nan, t.rejected, t.skipped_events); }

// Returns (values, second, tally), where the second item tells the two kinds of result apart:
// weighted sums come with sumw2, plain counts with None.
py::tuple counts_result(sp::Counts &&c) {
    const sp::Tally t = c.tally;
    // Weighted when sumw holds anything. An unweighted fill of 100 bins has 100 counts and an
    // empty sumw, so it goes to the last line and gives (counts, None, tally). If both are empty,
    // the result takes the weighted form with two empty arrays.
    if (!c.sumw.empty() || c.counts.empty())
        return py::make_tuple(owned(std::move(c.sumw)), owned(std::move(c.sumw2)), tally_of(t));
    return py::make_tuple(owned(std::move(c.counts)), py::none(), tally_of(t));
}

}  // namespace

PYBIND11_MODULE(_spectra, m) {
    ionarc::load_numpy_api();
    m.doc() = "Native core of ionarc.spectra (internal).";

    // Maps the native error types to Python ones. An exception of another type leaves the rethrow
    // uncaught here, and pybind11 then tries its other translators. Errors thrown inside an
    // unlocked scope arrive with the lock held again, since release_lock's destructor has run by
    // then.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const col::InputError &e) {
            if (e.type_error())
                PyErr_SetString(PyExc_TypeError, e.what());
            else
                PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const sp::SpectraError &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    // Lets the Python layer use the same limit as the native code instead of a second constant.
    m.attr("MAX_BINS") = sp::max_bins;

    // Goes through the same conversion as a real fill, so bad axes fail here with the same errors,
    // and returns only the size.
    m.def(
        "check_axes", [](const py::list &axes) { return axes_from(axes).size; }, py::arg("axes"));

    m.def(
        "check_events",
        [](const py::list &events) {
            const auto chunks = events_in_place(events);
            // Declared after chunks, so it is destroyed first: the lock is back before chunks lets
            // go of what it holds.
            ionarc::release_lock unlocked;
            sp::check_events(chunks, "events");
        },
        py::arg("events"));

    // Collects every input array in one list, checks them against a common row count, and only
    // then hands raw pointers to the native fill.
    m.def(
        "fill",
        [](const py::list &axes, const py::list &values, const py::object &weight, const py::list &gate,
           unsigned threads) {
            const sp::Axes a = axes_from(axes);
            // Values, then the gate's values, then the weight.
            ionarc::kept<Doubles> held;
            // Three groups share this list and are found again by position. With 2 value columns,
            // 1 gate and a weight, the values are held[0] and held[1], the gate is held[2] and the
            // weight is held[3].
            for (py::handle v : values) held.push_back(v.cast<Doubles>());
            std::vector<sp::Condition> conditions;
            for (py::handle g : gate) {
                const auto t = g.cast<py::tuple>();
                if (t.size() != 3) throw py::value_error("a condition is a tuple (values, lo, hi)");
                held.push_back(t[0].cast<Doubles>());
                // The pointer stays null until the array has passed its length check further down.
                conditions.push_back({nullptr, t[1].cast<double>(), t[2].cast<double>()});
            }
            const bool weighted = !weight.is_none();
            if (weighted) held.push_back(weight.cast<Doubles>());
            const std::size_t nv = static_cast<std::size_t>(py::len(values));
            // The first value column sets the row count. Without value columns held[0] could be a
            // gate's array or not exist, so n is 0, and a gate or weight must then be empty too.
            const py::ssize_t n = nv == 0 ? 0 : held[0].size();
            // Requires one dimension and exactly n values, since the native fill is given a single
            // row count for all the columns.
            auto check = [&](const Doubles &d, const std::string &what) {
                if (d.ndim() != 1) throw py::value_error(what + ": expected a one-dimensional array");
                if (d.size() != n)
                    throw py::value_error(what + ": " + std::to_string(d.size()) + " values for " +
                                          std::to_string(n) + " rows");
            };
            std::vector<const double *> ptrs;
            for (std::size_t i = 0; i < nv; ++i) {
                check(held[i], "values " + std::to_string(i));
                ptrs.push_back(held[i].data());
            }
            for (std::size_t i = 0; i < conditions.size(); ++i) {
                // The gate arrays start right after the nv value columns, in the order of
                // conditions.
                check(held[nv + i], "gate " + std::to_string(i));
                conditions[i].values = held[nv + i].data();
            }
            const double *w = nullptr;
            if (weighted) {
                // The weight was pushed last, so back() is the weight whatever the number of
                // gates.
                check(held.back(), "weight");
                w = held.back().data();
            }
            // Declared outside the unlocked scope because the result is turned into Python objects
            // after the lock is back.
            sp::Counts c;
            {
                ionarc::release_lock unlocked;
                c = sp::fill(a, ptrs, static_cast<std::int64_t>(n), w, conditions, threads);
            }
            return counts_result(std::move(c));
        },
        py::arg("axes"), py::arg("values"), py::arg("weight"), py::arg("gate"), py::arg("threads"));

    // Takes one or two event columns; the axes and the gate are converted before the lock is
    // released, since that reads Python objects.
    m.def(
        "pipico",
        [](const py::list &events, const py::object &second, const py::list &axes, const py::list &gate,
           std::int64_t max_hits, unsigned threads) {
            const auto chunks = events_in_place(events);
            // Read in place, like `events` (see events_in_place).
            ionarc::bindings::Pinned<col::EventLevels> chunks2;
            // None leaves chunks2 unused, and the core gets a null pointer in its place. An empty
            // list is a different case: the core then gets a pointer to a list with no chunks.
            if (!second.is_none()) chunks2 = events_in_place(second.cast<py::list>());
            const sp::Axes a = axes_from(axes);
            const auto g = hit_gate_from(gate);
            sp::Counts c;
            {
                ionarc::release_lock unlocked;
                c = sp::pipico(chunks, second.is_none() ? nullptr : &chunks2.chunks, a, g, max_hits, threads);
            }
            return counts_result(std::move(c));
        },
        py::arg("events"), py::arg("second"), py::arg("axes"), py::arg("gate"), py::arg("max_hits"),
        py::arg("threads"));

    // Like pipico, but for a single event column, with no second one to pass.
    m.def(
        "tripico",
        [](const py::list &events, const py::list &axes, const py::list &gate, std::int64_t max_hits,
           unsigned threads) {
            const auto chunks = events_in_place(events);
            const sp::Axes a = axes_from(axes);
            const auto g = hit_gate_from(gate);
            sp::Counts c;
            {
                ionarc::release_lock unlocked;
                c = sp::tripico(chunks, a, g, max_hits, threads);
            }
            return counts_result(std::move(c));
        },
        py::arg("events"), py::arg("axes"), py::arg("gate"), py::arg("max_hits"), py::arg("threads"));

    // Returns the accumulated sums as a dict, not a finished map. covariance_map reads the same
    // keys back, so the two functions must change together.
    m.def(
        "covariance_sums",
        [](const py::list &events, const py::object &second, int qx, int qy, const py::list &axes,
           const py::object &intensity, double shift, const py::list &gate, std::int64_t max_hits,
           unsigned threads) {
            const auto chunks = events_in_place(events);
            // Read in place, like `events` (see events_in_place).
            ionarc::bindings::Pinned<col::EventLevels> chunks2;
            if (!second.is_none()) chunks2 = events_in_place(second.cast<py::list>());
            const sp::Axes a = axes_from(axes);
            const auto g = hit_gate_from(gate);
            // Holds one array or none. A list is used so that the reference is handled as kept
            // describes if the thread ends while taking the lock back.
            ionarc::kept<Doubles> inten;
            const bool with = !intensity.is_none();
            if (with) {
                inten.push_back(intensity.cast<Doubles>());
                if (inten[0].ndim() != 1) throw py::value_error("intensity: expected a one-dimensional array");
            }
            const sp::HitQuantity x = quantity_from(qx), y = quantity_from(qy);
            sp::CovarianceSums s;
            {
                ionarc::release_lock unlocked;
                // Without an intensity the core receives a null pointer and a length of 0;
                // otherwise the length goes along with the pointer.
                s = sp::covariance_sums(chunks, second.is_none() ? nullptr : &chunks2.chunks, x, y, a,
                                        with ? inten[0].data() : nullptr, with ? inten[0].size() : 0, shift, g, max_hits,
                                        threads);
            }
            py::dict d;
            d["events"] = s.events;
            d["sx"] = owned(std::move(s.sx));
            d["sy"] = owned(std::move(s.sy));
            d["sxy"] = owned(std::move(s.sxy));
            // These keys exist only when an intensity was used. covariance_map with partial set
            // looks them up and raises KeyError if they are missing.
            if (s.with_intensity) {
                // The two-element arrays become plain tuples, which covariance_map reads back as
                // pairs.
                d["si"] = py::make_tuple(s.si[0], s.si[1]);
                d["sii"] = py::make_tuple(s.sii[0], s.sii[1]);
                d["sxi"] = owned(std::move(s.sxi));
                d["sxi_c"] = owned(std::move(s.sxi_c));
                d["syi"] = owned(std::move(s.syi));
                d["syi_c"] = owned(std::move(s.syi_c));
            }
            d["tally"] = tally_of(s.tally);
            return d;
        },
        py::arg("events"), py::arg("second"), py::arg("qx"), py::arg("qy"), py::arg("axes"), py::arg("intensity"),
        py::arg("shift"), py::arg("gate"), py::arg("max_hits"), py::arg("threads"));

    // Rebuilds the sums from the dict made by covariance_sums and computes the map from them.
    // Everything is copied into vectors first, so the computation reads no Python memory while the
    // lock is released. The tally is not needed and not read.
    m.def(
        "covariance_map",
        [](const py::dict &d, std::int64_t nx, std::int64_t ny, bool partial) {
            using Ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
            sp::CovarianceSums s;
            s.events = d["events"].cast<std::int64_t>();
            // copied flattens its input, so it makes no difference to this step whether the arrays
            // come in one dimension or two; the bin numbers nx and ny are passed separately.
            s.sx = copied(d["sx"].cast<Ints>());
            s.sy = copied(d["sy"].cast<Ints>());
            s.sxy = copied(d["sxy"].cast<Ints>());
            // With partial unset the intensity keys are not looked up, so sums made without an
            // intensity are enough.
            if (partial) {
                s.with_intensity = true;
                const auto si = d["si"].cast<std::pair<double, double>>();
                const auto sii = d["sii"].cast<std::pair<double, double>>();
                s.si[0] = si.first;
                s.si[1] = si.second;
                s.sii[0] = sii.first;
                s.sii[1] = sii.second;
                s.sxi = copied(d["sxi"].cast<Doubles>());
                s.sxi_c = copied(d["sxi_c"].cast<Doubles>());
                s.syi = copied(d["syi"].cast<Doubles>());
                s.syi_c = copied(d["syi_c"].cast<Doubles>());
            }
            std::vector<double> out;
            {
                ionarc::release_lock unlocked;
                out = sp::covariance_map(s, nx, ny, partial);
            }
            return owned(std::move(out));
        },
        py::arg("sums"), py::arg("nx"), py::arg("ny"), py::arg("partial"));

    // Formats an integer array as text without the lock; only the final Python string is made with
    // it.
    m.def(
        "json_int_lists",
        [](const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> &values) {
            // The array is the caller's own copy (see ionarc.spectra._io), held for the call.
            std::vector<std::int64_t> shape(values.shape(), values.shape() + values.ndim());
            std::string text;
            {
                ionarc::release_lock unlocked;
                text = sp::json_int_lists(values.data(), shape);
            }
            return py::str(text);
        },
        py::arg("values"));
}
