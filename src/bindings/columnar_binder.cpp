// The extension module ionarc._columnar: conversions between the Python
// layer (ionarc.columnar) and the batch kernels. Nothing is computed here.
//
// Input columns come as tuples of levels (see columnar_levels.hpp); results go
// back as a dict of numpy arrays that own the kernel's buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columnar/columnar_kernels.hpp"
#include "columnar_levels.hpp"
#include "numpy_api.hpp"
#include "release_lock.hpp"

namespace py = pybind11;
namespace col = ionarc::columnar;

namespace {

using ionarc::bindings::combined_from;
using ionarc::bindings::events_from;
using ionarc::bindings::bytes_to_numpy;
using ionarc::bindings::to_numpy;

// None becomes a null pointer, while an empty list becomes a list with no entries, so a kernel can
// tell the two apart. The strings are copied into C++ storage, so the result needs no Python
// object afterwards. A value that cannot be converted throws from the cast.
std::unique_ptr<col::WhiteList> white_list_from(py::handle obj) {
    if (obj.is_none()) return nullptr;
    return std::make_unique<col::WhiteList>(obj.cast<std::vector<std::string>>());
}

// Event keys copied out of a one-dimensional integer array (none: the events' own numbers).
std::unique_ptr<col::EventKeys> keys_from(py::handle obj) {
    if (obj.is_none()) return nullptr;
    // ensure() gives a null array with the Python error cleared when the conversion fails, so the
    // next line has to test for it. c_style guarantees contiguous elements: a view such as [5, 6,
    // 7, 8][::2] is first copied to 5, 7, which lets the copy below walk plain pointers.
    const auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(obj);
    // A scalar has ndim 0 and a 2 by 3 table has ndim 2; without this test the table would pass as
    // six keys.
    if (!a || a.ndim() != 1) throw py::type_error("event_ids: expected a one-dimensional array of integers");
    // The keys are copied because `a` may be a converted temporary that is released on return.
    return std::make_unique<col::EventKeys>(a.data(), a.data() + a.size());
}

// The arguments arrive as borrowed handles and are turned into plain C++
// values before the lock is released: no Python object is held in a frame
// while it is (a daemon thread ended at exit unwinds from where it takes the
// lock back, and must release no reference then). The caller's frame keeps
// the arrays whose buffers the levels point into alive for the whole call.
// Their offsets are copied (pin()) once the lock is released.
ionarc::bindings::Pinned<col::EventLevels> events_of(py::handle chunks) {
    return events_from(chunks.cast<py::list>(), true);
}
ionarc::bindings::Pinned<col::CombinedLevels> combined_of(py::handle chunks) {
    return combined_from(chunks.cast<py::list>(), true);
}

// Creates Python objects, so it must run with the lock held. It empties `c` one vector at a time;
// names with the "hit_" prefix come from `c.hits`, the others from the combination level. The dict
// keys are what the Python side looks up, so a rename has to be made on both sides.
py::dict to_dict(col::CombinedColumns &&c) {
    py::dict d;
    d["event_offsets"] = to_numpy(std::move(c.event_offsets));
    d["comb_offsets"] = to_numpy(std::move(c.comb_offsets));
    d["hit_t"] = to_numpy(std::move(c.hits.t));
    d["hit_x"] = to_numpy(std::move(c.hits.x));
    d["hit_y"] = to_numpy(std::move(c.hits.y));
    d["hit_map_offsets"] = to_numpy(std::move(c.hits.map_offsets));
    d["hit_key_offsets"] = to_numpy(std::move(c.hits.key_offsets));
    d["hit_key_bytes"] = bytes_to_numpy(std::move(c.hits.key_bytes));
    d["hit_pz"] = to_numpy(std::move(c.hits.pz));
    d["hit_px"] = to_numpy(std::move(c.hits.px));
    d["hit_py"] = to_numpy(std::move(c.hits.py));
    d["hit_ke"] = to_numpy(std::move(c.hits.ke));
    d["hit_flag"] = to_numpy(std::move(c.hits.flag));
    d["hit_flag_valid"] = to_numpy(std::move(c.hits.flag_valid));
    // Still valid here: the moves above took other members of `c.hits`, not this count.
    d["hit_flag_nulls"] = c.hits.flag_nulls;
    d["map_offsets"] = to_numpy(std::move(c.map_offsets));
    d["key_offsets"] = to_numpy(std::move(c.key_offsets));
    d["key_bytes"] = bytes_to_numpy(std::move(c.key_bytes));
    d["pz"] = to_numpy(std::move(c.pz));
    d["px"] = to_numpy(std::move(c.px));
    d["py"] = to_numpy(std::move(c.py));
    d["ke"] = to_numpy(std::move(c.ke));
    d["flag"] = to_numpy(std::move(c.flag));
    d["flag_valid"] = to_numpy(std::move(c.flag_valid));
    d["flag_nulls"] = c.flag_nulls;
    return d;
}

}  // namespace

PYBIND11_MODULE(_columnar, m) {
    ionarc::load_numpy_api();
    m.doc() = "Native kernels of ionarc.columnar (internal).";

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const col::InputError &e) {
            if (e.type_error())
                PyErr_SetString(PyExc_TypeError, e.what());
            else
                PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    m.def(
        "combine",
        [](py::handle events, std::int32_t r, py::handle white_list, unsigned threads) {
            auto chunks = events_of(events);
            const auto wl = white_list_from(white_list);
            col::CombinedColumns out;
            {
                ionarc::release_lock unlocked;
                chunks.pin();
                out = col::combine(chunks, r, wl.get(), threads);
            }
            return to_dict(std::move(out));
        },
        py::arg("events"), py::arg("r"), py::arg("white_list"), py::arg("threads"));

    m.def(
        "best_combinations",
        [](py::handle events, std::int32_t r, py::handle white_list, py::handle key_white_list, std::uint64_t seed,
           unsigned threads, std::optional<double> max_sqsum, py::handle event_ids) {
            auto chunks = events_of(events);
            const auto wl = white_list_from(white_list);
            const auto kwl = white_list_from(key_white_list);
            const auto keys = keys_from(event_ids);
            col::CombinedColumns out;
            {
                ionarc::release_lock unlocked;
                chunks.pin();
                out = col::best_combinations(chunks, r, wl.get(), kwl.get(), seed, threads, max_sqsum, keys.get());
            }
            return to_dict(std::move(out));
        },
        py::arg("events"), py::arg("r"), py::arg("white_list"), py::arg("key_white_list"), py::arg("seed"),
        py::arg("threads"), py::arg("max_sqsum") = py::none(), py::arg("event_ids") = py::none());

    m.def(
        "as_minsqsum",
        [](py::handle combined, py::handle white_list, unsigned threads, std::optional<double> max_sqsum) {
            auto chunks = combined_of(combined);
            const auto wl = white_list_from(white_list);
            col::CombinedColumns out;
            {
                ionarc::release_lock unlocked;
                chunks.pin();
                out = col::as_minsqsum(chunks, wl.get(), threads, max_sqsum);
            }
            return to_dict(std::move(out));
        },
        py::arg("combined"), py::arg("white_list"), py::arg("threads"), py::arg("max_sqsum") = py::none());

    m.def(
        "filter_duphits",
        [](py::handle combined, std::uint64_t seed, unsigned threads, py::handle event_ids) {
            auto chunks = combined_of(combined);
            const auto keys = keys_from(event_ids);
            col::CombinedColumns out;
            {
                ionarc::release_lock unlocked;
                chunks.pin();
                out = col::filter_duphits(chunks, seed, threads, keys.get());
            }
            return to_dict(std::move(out));
        },
        py::arg("combined"), py::arg("seed"), py::arg("threads"), py::arg("event_ids") = py::none());

    m.def(
        "check_offsets",
        [](const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> &offsets, std::int64_t values,
           const std::string &name) {
            col::check_offsets(offsets.data(), offsets.size(), values, name);
        },
        py::arg("offsets"), py::arg("values"), py::arg("name"));

    m.def("random_seed", &col::random_seed);
}
