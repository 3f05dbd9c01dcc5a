// The extension module ionarc._reactions: conversions between the Python
// layer (ionarc.pipeline's reaction channels) and the native coincidence
// search. Nothing is computed here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reactions/coincidences.hpp"
#include "release_lock.hpp"
#include "vector_array.hpp"

namespace py = pybind11;
namespace rx = ionarc::reactions;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64s = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Bytes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Checks and unpacks the Python input, runs the native search without the lock, and returns one
// dict per channel. The number of events is the number of keys, and every detector's offsets must
// agree with it.
py::list search(const std::vector<Int64s> &offsets, const py::list &sets, const py::list &channels, const Int64s &keys,
                std::uint64_t seed, unsigned threads) {
    if (keys.ndim() != 1) throw py::value_error("keys: expected one key per event (1-D)");
    const std::int64_t n_events = static_cast<std::int64_t>(keys.size());
    // The offsets and keys are copied before they are checked: another thread may write the caller's arrays
    // while the lock is released, and the search indexes the other arrays by them.
    std::vector<std::vector<std::int64_t>> own(offsets.size());
    std::vector<const std::int64_t *> offs;
    std::vector<std::int64_t> hits_of;
    for (std::size_t d = 0; d < offsets.size(); ++d) {
        const auto &o = offsets[d];
        if (o.ndim() != 1 || o.size() != n_events + 1)
            throw py::value_error("offsets[" + std::to_string(d) + "]: expected one more entry than there are events");
        // c_style makes the converted array contiguous, so one pointer range covers it. The length
        // check above also guarantees at least one entry, which p[0] below relies on even when
        // there are no events.
        own[d].assign(o.data(), o.data() + o.size());
        const std::int64_t *p = own[d].data();
        if (p[0] < 0) throw py::value_error("offsets[" + std::to_string(d) + "]: negative");
        // Offsets that start at zero or above and never decrease have their largest value last.
        // That is what lets the last one alone bound the hit arrays further down.
        for (std::int64_t e = 0; e < n_events; ++e)
            if (p[e + 1] < p[e]) throw py::value_error("offsets[" + std::to_string(d) + "]: decreasing");
        offs.push_back(p);
        // The hits this detector's columns must cover. For 3 events with offsets 0, 2, 2, 5 the
        // middle event is empty and 5 hits are needed.
        hits_of.push_back(p[n_events]);
    }
    const std::vector<std::int64_t> own_keys(keys.data(), keys.data() + keys.size());
    // These own the converted arrays while the candidate sets carry only raw pointers into them,
    // so they must outlive the search.
    std::vector<Doubles> held_d;
    std::vector<Bytes> held_b;
    held_d.reserve(4 * sets.size());
    held_b.reserve(sets.size());
    std::vector<rx::CandidateSet> cs;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const py::dict s = sets[i].cast<py::dict>();
        rx::CandidateSet c;
        c.detector = s["detector"].cast<int>();
        // The detector number indexes hits_of just below, so it is checked first; the sign is
        // tested before the cast to an unsigned type.
        if (c.detector < 0 || static_cast<std::size_t>(c.detector) >= offsets.size())
            throw py::value_error("sets[" + std::to_string(i) + "]: no such detector");
        const std::int64_t need = hits_of[static_cast<std::size_t>(c.detector)];
        // Pairs each pointer member of c with its key in the dict, in the same order as names. The
        // addresses belong to the local c and are used up before c is copied into cs.
        const double **dst[4] = {&c.pz, &c.px, &c.py, &c.ke};
        const char *names[4] = {"pz", "px", "py", "ke"};
        for (int k = 0; k < 4; ++k) {
            held_d.push_back(s[names[k]].cast<Doubles>());
            // Columns longer than needed are accepted; only one too short for the last offset is
            // refused.
            if (held_d.back().ndim() != 1 || held_d.back().size() < need)
                throw py::value_error("sets[" + std::to_string(i) + "]." + names[k] + ": shorter than the hits");
            *dst[k] = held_d.back().data();
        }
        held_b.push_back(s["ok"].cast<Bytes>());
        if (held_b.back().ndim() != 1 || held_b.back().size() < need)
            throw py::value_error("sets[" + std::to_string(i) + "].ok: shorter than the hits");
        c.ok = held_b.back().data();
        cs.push_back(c);
    }
    std::vector<rx::Channel> chs;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const py::dict d = channels[i].cast<py::dict>();
        rx::Channel c;
        // Each slot is a tuple of an int, a bool and two doubles, passed on in that order.
        for (const auto &t : d["slots"].cast<std::vector<std::tuple<int, bool, double, double>>>())
            c.slots.push_back({std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)});
        c.max_sum = d["max_sum"].cast<double>();
        c.random = d["random"].cast<bool>();
        c.exclusive = d["exclusive"].cast<bool>();
        c.max_work = d["max_work"].cast<std::uint64_t>();
        chs.push_back(std::move(c));
    }
    try {
        // Runs while the lock is still held, and its complaint reaches Python as ValueError with
        // the message unchanged.
        rx::check(offs.size(), cs, chs);
    } catch (const std::invalid_argument &e) {
        throw py::value_error(e.what());
    }
    std::vector<rx::ChannelResult> res;
    {
        ionarc::release_lock unlocked;
        res = rx::search(n_events, offs, cs, chs, own_keys.data(), seed, threads);
    }
    py::list out;
    for (std::size_t c = 0; c < res.size(); ++c) {
        auto &r = res[c];
        const auto k = static_cast<py::ssize_t>(chs[c].slots.size());
        // Read before r.event is moved from on the next lines; afterwards the vector could no
        // longer give the row count.
        const auto rows = static_cast<py::ssize_t>(r.event.size());
        py::dict d;
        d["event"] = ionarc::vector_array(std::move(r.event));
        // The flat vector becomes one row per coincidence and one column per slot: 10 rows of a
        // 3-slot channel need 30 values. reshape raises if the sizes disagree.
        d["hit"] = ionarc::vector_array(std::move(r.hit)).reshape({rows, k});
        d["sum"] = ionarc::vector_array(std::move(r.sum)).reshape({rows, py::ssize_t(3)});
        d["count"] = ionarc::vector_array(std::move(r.count));
        d["over_work"] = r.over_work;
        out.append(d);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_reactions, m) {
    m.doc() = "Native coincidence search of reaction channels (ionarc.pipeline's reactions).";
    // No argument has a default, so the Python layer must pass all six.
    m.def("search", &search, py::arg("offsets"), py::arg("sets"), py::arg("channels"), py::arg("keys"),
          py::arg("seed"), py::arg("threads"));
}
