// The extension module ionarc._spectrometer: conversions between the Python
// layer (ionarc.spectrometer) and the native spectrometer core. Nothing is
// computed here.
//
// A description comes as a dict of plain numbers (user units), species as a
// list of dicts; the Python layer has checked their types and names.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "columnar_levels.hpp"
#include "numpy_api.hpp"
#include "release_lock.hpp"
#include "spectrometer/attach.hpp"
#include "spectrometer/spectrometer.hpp"

namespace py = pybind11;
namespace sp = ionarc::spectrometer;
namespace col = ionarc::columnar;

namespace {

// Contiguous and aligned: an unaligned array (numpy.frombuffer at an odd
// offset) is copied, as one of another type or layout is.
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// N is deduced from the target array, so the field's own declaration fixes how many numbers the
// key must hold. Given three numbers for a double[2] field, the call raises ValueError ("centre:
// expected 2 numbers" for that key). A missing key raises KeyError from the lookup.
template <std::size_t N>
void fill(const py::dict &d, const char *key, double (&out)[N]) {
    const auto v = d[key].cast<std::vector<double>>();
    // The length must be tested before the loop: a shorter list would be read past its end, and a
    // longer one would silently lose its tail.
    if (v.size() != N) throw py::value_error(std::string(key) + ": expected " + std::to_string(N) + " numbers");
    for (std::size_t i = 0; i < N; ++i) out[i] = v[i];
}

// Values are copied unscaled, in the units that the field names carry (gauss, ns, mm, degrees).
// Every key read here is required; none has a fallback.
sp::Description description_from(const py::dict &d) {
    sp::Description out;
    // Regions keep their list order. An item that does not convert to a pair of numbers fails the
    // whole cast, before any region is stored.
    for (const auto &r : d["regions"].cast<std::vector<std::pair<double, double>>>())
        out.regions.push_back({r.first, r.second});
    out.b_gauss = d["magnetic_field"].cast<double>();
    out.node_cut = d["node_cut"].cast<double>();
    out.t0_ns = d["t0"].cast<double>();
    fill(d, "centre", out.centre_mm);
    out.rotation_deg = d["rotation"].cast<double>();
    fill(d, "jet", out.jet_mm_per_us);
    fill(d, "shift", out.shift);
    fill(d, "scale", out.scale);
    return out;
}

sp::Species species_from(const py::dict &d) {
    sp::Species s;
    s.name = d["name"].cast<std::string>();
    s.mass_u = d["mass"].cast<double>();
    s.charge_e = d["charge"].cast<double>();
    s.t_min_ns = d["t_min"].cast<double>();
    s.t_max_ns = d["t_max"].cast<double>();
    s.r_max_mm = d["max_radius"].cast<double>();
    return s;
}

// Converts the description once and builds one solver per species, so solver i belongs to species
// i. An empty list gives an empty vector. It reads Python objects throughout, so the interpreter
// lock must be held.
std::vector<sp::Solver> solvers_from(const py::dict &description, const py::list &species) {
    const sp::Description d = description_from(description);
    std::vector<sp::Solver> out;
    for (py::handle s : species) out.emplace_back(d, species_from(s.cast<py::dict>()));
    return out;
}

// Guards the raw pointer calls below, which take a single count from the first array and apply it
// to all three. Empty arrays pass and give a count of 0.
void same_length(const Doubles &a, const Doubles &b, const Doubles &c, const char *names) {
    // Dimensions are tested before sizes because size() counts all elements: a 2 by 3 array would
    // otherwise match a vector of 6.
    if (a.ndim() != 1 || b.ndim() != 1 || c.ndim() != 1)
        throw py::value_error(std::string(names) + ": expected one-dimensional arrays");
    if (a.size() != b.size() || a.size() != c.size())
        throw py::value_error(std::string(names) + ": arrays of different lengths");
}

}  // namespace

PYBIND11_MODULE(_spectrometer, m) {
    // Comes first, so that no function bound below can run before it.
    ionarc::load_numpy_api();
    m.doc() = "Native core of ionarc.spectrometer (internal).";

    // Only InputError is handled here, becoming TypeError or ValueError by its own flag. Any other
    // exception leaves the lambda again, and pybind11 passes it on to the next translator.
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

    // These are the core's own constants, not copies of their values: a changed value shows up in
    // UNITS by itself, while a new constant needs a line here.
    py::dict u;
    u["bohr_mm"] = sp::units::bohr_mm;
    u["time_ns"] = sp::units::time_ns;
    u["dalton_me"] = sp::units::dalton_me;
    u["hartree_ev"] = sp::units::hartree_ev;
    u["field_v_per_cm"] = sp::units::field_v_per_cm;
    u["b_gauss"] = sp::units::b_gauss;
    u["velocity_mm_per_us"] = sp::units::velocity_mm_per_us;
    u["electron_mass_u"] = sp::units::electron_mass_u;
    m.attr("UNITS") = u;

    // Builds every solver and throws them away. The call returns None, and its use lies in the
    // exceptions that the conversions or the solver constructors raise.
    m.def(
        "check",
        [](const py::dict &description, const py::list &species) { solvers_from(description, species); },
        py::arg("description"), py::arg("species"));

    // Results are made in plain C++ buffers while the lock is released (no
    // Python object lives in this frame meanwhile) and handed to numpy after.
    m.def(
        "invert",
        [](const py::dict &description, const py::dict &species, const Doubles &t, const Doubles &x,
           const Doubles &y, unsigned threads) {
            same_length(t, x, y, "t, x, y");
            // Built while the lock is still held, since both conversions read Python dicts.
            const sp::Solver s(description_from(description), species_from(species));
            const auto n = static_cast<std::size_t>(t.size());
            // The underscore in py_ keeps the momentum apart from the namespace alias py.
            col::Vec<double> pz, px, py_, ke;
            col::Vec<std::uint8_t> status;
            {
                // The pointers are fetched before the lock is released, and the arguments keep the
                // arrays alive for the call. An array that already fits Doubles is read in place,
                // without a copy.
                const double *tp = t.data(), *xp = x.data(), *yp = y.data();
                ionarc::release_lock unlocked;
                // Every output needs its n elements before its data() pointer is passed on.
                // Allocating here also keeps large requests out of the time the lock is held.
                for (auto *v : {&pz, &px, &py_, &ke}) v->resize(n);
                status.resize(n);
                sp::invert_many(s, static_cast<std::int64_t>(n), tp, xp, yp, pz.data(), px.data(), py_.data(),
                                ke.data(), status.data(), threads);
            }
            using ionarc::bindings::to_numpy;
            // The inner block has ended, so Python objects may be created again. The buffers are
            // moved out and must not be used afterwards; callers get the results by position, in
            // this order.
            return py::make_tuple(to_numpy(std::move(pz)), to_numpy(std::move(px)), to_numpy(std::move(py_)),
                                  to_numpy(std::move(ke)), to_numpy(std::move(status)));
        },
        py::arg("description"), py::arg("species"), py::arg("t"), py::arg("x"), py::arg("y"), py::arg("threads"));

    // Takes the opposite direction to invert, from momenta to t, x and y, with the same sequence
    // of steps: check, build the solver, release the lock, compute, wrap. It returns no status
    // array.
    m.def(
        "forward",
        [](const py::dict &description, const py::dict &species, const Doubles &pz, const Doubles &px,
           const Doubles &py_, unsigned threads) {
            same_length(pz, px, py_, "pz, px, py");
            const sp::Solver s(description_from(description), species_from(species));
            const auto n = static_cast<std::size_t>(pz.size());
            col::Vec<double> t, x, y;
            {
                const double *a = pz.data(), *b = px.data(), *c = py_.data();
                ionarc::release_lock unlocked;
                for (auto *v : {&t, &x, &y}) v->resize(n);
                sp::forward_many(s, static_cast<std::int64_t>(n), a, b, c, t.data(), x.data(), y.data(), threads);
            }
            using ionarc::bindings::to_numpy;
            return py::make_tuple(to_numpy(std::move(t)), to_numpy(std::move(x)), to_numpy(std::move(y)));
        },
        py::arg("description"), py::arg("species"), py::arg("pz"), py::arg("px"), py::arg("py"),
        py::arg("threads"));

    m.def(
        "branch",
        [](const py::dict &description, const py::dict &species) {
            const sp::Solver s(description_from(description), species_from(species));
            // Only the second value is converted here, by the factor time_ns; the first is passed
            // on as the solver gives it.
            return py::make_tuple(s.branch_floor(), s.max_time() * sp::units::time_ns);
        },
        py::arg("description"), py::arg("species"));

    m.def(
        "attach",
        [](const py::list &events, const py::dict &description, const py::list &species, unsigned threads) {
            // Events are converted before the solvers are built, so when both inputs are bad, the
            // error about the events is the one raised.
            auto chunks = ionarc::bindings::events_from(events, true);
            const auto solvers = solvers_from(description, species);
            // Declared outside the block so that the result outlives the released lock and can be
            // turned into Python objects below.
            sp::Attached out;
            {
                ionarc::release_lock unlocked;
                // Runs with the lock released, so it must not touch Python objects, and it has to
                // precede attach, which reads the chunks.
                chunks.pin();
                out = sp::attach(chunks, solvers, threads);
            }
            py::list result;
            // The reference is not const because the arrays are moved out of each chunk, leaving
            // only the plain numbers usable in out. The dicts follow the order of out.chunks.
            for (auto &c : out.chunks) {
                py::dict d;
                d["first_hit"] = c.first_hit;
                d["hits"] = c.hits;
                d["map_offsets"] = ionarc::bindings::to_numpy(std::move(c.map_offsets));
                d["key_offsets"] = ionarc::bindings::to_numpy(std::move(c.key_offsets));
                d["key_bytes"] = ionarc::bindings::bytes_to_numpy(std::move(c.key_bytes));
                d["pz"] = ionarc::bindings::to_numpy(std::move(c.pz));
                d["px"] = ionarc::bindings::to_numpy(std::move(c.px));
                d["py"] = ionarc::bindings::to_numpy(std::move(c.py));
                d["ke"] = ionarc::bindings::to_numpy(std::move(c.ke));
                result.append(d);
            }
            py::list counts;
            // Each entry becomes a tuple of exactly five numbers, listed by index; a further count
            // added in the core would not appear until it is listed here.
            for (const auto &c : out.counts) counts.append(py::make_tuple(c[0], c[1], c[2], c[3], c[4]));
            return py::make_tuple(result, counts);
        },
        py::arg("events"), py::arg("description"), py::arg("species"), py::arg("threads"));
}
