// The Python module ionarc.coinset: loading and the function table.
//
// The record casters must be seen before any pybind11 template that could
// instantiate the stock conversions for the same types, so they come first.
#include "coinset_caster.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>

#include "coinset/coinset.hpp"
#include "release_lock.hpp"

namespace py = pybind11;

namespace {

using ionarc::CombinedHit;
using ionarc::CombinedHits;
using ionarc::Hits;
using ionarc::WhiteList;

// Every overload converts its arguments with the lock held, runs the native
// operation without it, and converts the result with it again. The guard lets
// a daemon thread that is still inside the native work when the interpreter
// exits end quietly instead of aborting the process.
using release_gil = py::call_guard<ionarc::release_lock>;

}  // namespace

PYBIND11_MODULE(coinset, m) {
    // A thread's first C++ exception makes the C++ runtime allocate that
    // thread's exception state, and a failure there aborts the process. Have
    // it allocated now for the importing thread, so that a call there that
    // exhausts memory still ends in MemoryError.
    // (Read into a volatile: the query is declared pure and would be dropped.)
    volatile int pending = std::uncaught_exceptions();
    (void)pending;

    try {
        // Kept for the life of the process; Row is looked up from it on demand.
        ionarc::imported::sql = py::module_::import("pyspark.sql").release().ptr();
    } catch (py::error_already_set &e) {
        // Report the underlying error itself ("ModuleNotFoundError: ...").
        throw std::runtime_error(e.what());
    }
    ionarc::conv::keys();

    py::list all;
    for (const char *name : {"zip_to_hits", "combine", "as_minsqsum", "filter_duphits"}) all.append(name);
    m.attr("__all__") = all;

    m.def("zip_to_hits",
          py::overload_cast<std::vector<double>, std::vector<double>, std::vector<double>>(&ionarc::zip_to_hits),
          py::arg("t"), py::arg("x"), py::arg("y"), release_gil());
    m.def("zip_to_hits",
          py::overload_cast<std::vector<double>, std::vector<double>, std::vector<double>,
                            std::vector<std::int32_t>>(&ionarc::zip_to_hits),
          py::arg("t"), py::arg("x"), py::arg("y"), py::arg("flag"), release_gil());

    m.def("combine", py::overload_cast<Hits, std::int32_t>(&ionarc::combine), py::arg("hits"), py::arg("r"),
          release_gil());
    m.def("combine", py::overload_cast<Hits, std::int32_t, const WhiteList &>(&ionarc::combine),
          py::arg("hits"), py::arg("r"), py::arg("white_list"), release_gil());

    m.def("as_minsqsum", py::overload_cast<CombinedHit>(&ionarc::as_minsqsum), py::arg("hit"), release_gil());
    m.def("as_minsqsum", py::overload_cast<CombinedHit, const WhiteList &>(&ionarc::as_minsqsum),
          py::arg("hit"), py::arg("white_list"), release_gil());
    m.def("as_minsqsum", py::overload_cast<CombinedHits>(&ionarc::as_minsqsum), py::arg("hits"),
          release_gil());
    m.def("as_minsqsum", py::overload_cast<CombinedHits, const WhiteList &>(&ionarc::as_minsqsum),
          py::arg("hits"), py::arg("white_list"), release_gil());

    m.def("filter_duphits", &ionarc::filter_duphits, py::arg("hits"), release_gil());
}
