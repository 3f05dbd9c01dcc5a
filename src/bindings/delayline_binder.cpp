// The Python module ionarc._delayline: numpy arrays in, numpy arrays out.
// The public interface is ionarc.delayline, which prepares the input (the
// detector as plain numbers, each channel as contiguous float64 times and
// int64 offsets).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "delayline/delayline.hpp"
#include "numpy_api.hpp"
#include "release_lock.hpp"
#include "vector_array.hpp"

namespace py = pybind11;
namespace dl = ionarc::delayline;
using ionarc::vector_array;

namespace {

using Doubles = py::array_t<double, py::array::c_style>;
using Ints = py::array_t<std::int64_t, py::array::c_style>;
// The scalars array holds 12 fixed values and then dl::max_channels time offsets, so its length is
// the same for two and three layers; prepare() refuses other lengths.
constexpr int n_scalars = 12, n_limits = 4;

// The detector and the channels as plain C++ values. The channels are
// copied (with each channel's time offset added) while the interpreter lock
// is held: the native work reads only these copies, so that another thread
// changing the caller's arrays meanwhile changes nothing it reads, and the
// copies are aligned whatever the caller's arrays were.
struct Prepared {
    // Not self-contained: each d.layer[l].table points into `tables` below, so the detector is
    // usable only while this Prepared lives.
    dl::Detector d;
    std::vector<std::vector<double>> tables;
    dl::Input in;
    std::vector<std::string> names;
    // c_str() pointers into `names`, which must not change once these are taken.
    std::vector<const char *> name_ptrs;
    // Owners of the channel storage that `in` points at. Only the first dl::channel_count(d) slots
    // are filled.
    std::unique_ptr<double[]> times[dl::max_channels];
    std::unique_ptr<std::int64_t[]> offsets[dl::max_channels];
};

// Values of a numpy array of T, read with memcpy: its data may be unaligned.
template <typename T>
void copy_values(const py::array &a, std::vector<T> &out) {
    // size() counts the elements over all dimensions, so a (3, 8) array becomes 24 values in row
    // order. This relies on the caller passing a C-contiguous array, as Doubles and Ints are.
    out.resize(static_cast<std::size_t>(a.size()));
    if (a.size() > 0) std::memcpy(out.data(), a.data(), static_cast<std::size_t>(a.size()) * sizeof(T));
}

// The same into fresh storage that is written once (not first zeroed): the
// channels are the bulk of the input.
template <typename T>
std::unique_ptr<T[]> copy_values(const py::array &a) {
    const auto n = static_cast<std::size_t>(a.size());
    // T appears only in the return type and so must be given explicitly by the caller. An empty
    // array gets one unwritten element, which leaves a valid pointer for a channel without
    // entries.
    std::unique_ptr<T[]> out(new T[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(out.get(), a.data(), n * sizeof(T));
    return out;
}

// Fills `p` from the Python arguments and must run with the interpreter lock held, since it reads
// numpy arrays. Sizes are checked before anything is indexed, because the accessors below do no
// bounds checks. Failures are thrown as std::invalid_argument, which pybind11 turns into
// ValueError. The entries of the channel offsets are not examined here: each caller runs
// dl::check_input on the copies before its kernel.
void prepare(Prepared &p, const Doubles &layers, const std::vector<Doubles> &tables, const Doubles &table_ranges,
             const Doubles &scalars, const Ints &limits, const std::vector<std::pair<Doubles, Ints>> &channels,
             const std::vector<std::string> &names) {
    if (layers.ndim() != 2 || layers.shape(1) != 8 || (layers.shape(0) != 2 && layers.shape(0) != 3))
        throw std::invalid_argument("layers must be a (2 or 3, 8) array");
    const int nl = static_cast<int>(layers.shape(0));
    // Only the total size of table_ranges counts, so for three layers both a (3, 2) array and a
    // flat one of 6 values pass; either way the values are read as lo, hi pairs.
    if (static_cast<int>(tables.size()) != nl || table_ranges.size() != 2 * nl)
        throw std::invalid_argument("one time-sum table and range per layer");
    if (scalars.size() != n_scalars + dl::max_channels || limits.size() != n_limits)
        throw std::invalid_argument("detector scalars of the wrong size");
    dl::Detector &d = p.d;
    d.nlayers = nl;
    // (copied first: any of these arrays may be unaligned)
    std::vector<double> lv, rv, sv;
    std::vector<std::int64_t> iv;
    copy_values(layers, lv);
    copy_values(table_ranges, rv);
    copy_values(scalars, sv);
    copy_values(limits, iv);
    // Row l, column k of the flattened (nl, 8) array: L(2, 3) reads lv[19].
    auto L = [&](int l, int k) { return lv[static_cast<std::size_t>(8 * l + k)]; };
    auto R = [&](int k) { return rv[static_cast<std::size_t>(k)]; };
    auto S = [&](int k) { return sv[static_cast<std::size_t>(k)]; };
    auto I = [&](int k) { return iv[static_cast<std::size_t>(k)]; };
    p.tables.resize(static_cast<std::size_t>(nl));
    for (int l = 0; l < nl; ++l) {
        dl::Layer &y = d.layer[l];
        y.scale = L(l, 0);
        y.offset = L(l, 1);
        y.sum_centre = L(l, 2);
        y.sum_half = L(l, 3);
        y.end_lo[0] = L(l, 4);
        y.end_hi[0] = L(l, 5);
        y.end_lo[1] = L(l, 6);
        y.end_hi[1] = L(l, 7);
        // The copy comes before data() and size() are taken, because copy_values resizes the
        // vector and may move its storage.
        copy_values(tables[static_cast<std::size_t>(l)], p.tables[l]);
        y.table = p.tables[l].data();
        y.table_n = static_cast<std::int64_t>(p.tables[l].size());
        // Layer 1 takes its range from R(2) and R(3).
        y.table_lo = R(2 * l);
        y.table_hi = R(2 * l + 1);
    }
    d.mcp_radius = S(0);
    d.dead_mcp = S(1);
    d.dead_anode = S(2);
    d.centre_x = S(3);
    d.centre_y = S(4);
    d.rotation = S(5);
    d.t_offset = S(6);
    d.mcp_tolerance = S(7);
    d.hex_tolerance = S(8);
    d.recovery_cost = S(9);
    d.hex_sense = S(10);
    // S(11) is kept for a later scalar; S(n_scalars + k) is the time offset of channel k.
    if (I(0) < 0 || I(0) > 64) throw std::invalid_argument("exact_limit must be within [0, 64]");
    // The range check above is made on the 64-bit value, so this narrowing to int cannot change
    // it.
    d.exact_limit = static_cast<int>(I(0));
    d.max_candidates = I(1);
    d.max_work = I(2);
    d.drop_ambiguous = I(3) != 0;
    // Written as a negated equality so that NaN, which compares unequal to both values, is refused
    // too.
    if (!(d.hex_sense == -1.0 || d.hex_sense == 1.0)) throw std::invalid_argument("the sense of the hexagonal layers is -1 or +1");
    // Comes after every detector field has been set, and before the channel count is derived from
    // the detector.
    dl::check_detector(d);

    const int nch = dl::channel_count(d);
    if (static_cast<int>(channels.size()) != nch || static_cast<int>(names.size()) != nch)
        throw std::invalid_argument("expected " + std::to_string(nch) + " channels");
    p.names = names;
    // The pointers are taken from the copies in p.names, not from the argument, so they last as
    // long as `p`.
    for (const auto &n : p.names) p.name_ptrs.push_back(n.c_str());
    // -1 means that no channel has been seen yet; the first one sets the count that the others
    // must match.
    std::int64_t nevents = -1;
    for (int k = 0; k < nch; ++k) {
        const auto &[times, offsets] = channels[static_cast<std::size_t>(k)];
        if (times.ndim() != 1 || offsets.ndim() != 1)
            throw std::invalid_argument("channel '" + names[k] + "': times and offsets must be one-dimensional");
        if (offsets.size() < 1) throw std::invalid_argument("channel '" + names[k] + "': offsets must not be empty");
        // One more offset than events: a single offset means zero events. If the first channel has
        // 101 offsets and a later one 100, the counts are 100 and 99 and the call is refused.
        const std::int64_t n = offsets.size() - 1;
        if (nevents >= 0 && n != nevents)
            throw std::invalid_argument("channel '" + names[k] + "' has " + std::to_string(n) + " events, channel '" +
                                        names[0] + "' " + std::to_string(nevents));
        nevents = n;
        const double shift = S(n_scalars + k);
        // The finiteness test is needed besides the limit, since NaN > 1e15 is false and would
        // pass.
        if (!std::isfinite(shift) || std::fabs(shift) > 1e15)
            throw std::invalid_argument("channel '" + names[k] + "': time offset must be finite, within 1e15 ns");
        p.times[k] = copy_values<double>(times);
        // The shift is added to the copy, so the caller's times stay as they were. A zero shift
        // skips the pass over the data.
        if (shift != 0.0)
            for (py::ssize_t i = 0; i < times.size(); ++i) p.times[k][static_cast<std::size_t>(i)] += shift;
        p.offsets[k] = copy_values<std::int64_t>(offsets);
        p.in.channel[k].times = p.times[k].get();
        p.in.channel[k].ntimes = times.size();
        p.in.channel[k].offsets = p.offsets[k].get();
    }
    p.in.nevents = nevents;
}

py::tuple reconstruct(const Doubles &layers, const std::vector<Doubles> &tables, const Doubles &table_ranges,
                      const Doubles &scalars, const Ints &limits, const std::vector<std::pair<Doubles, Ints>> &channels,
                      const std::vector<std::string> &names, unsigned threads) {
    Prepared p;
    prepare(p, layers, tables, table_ranges, scalars, limits, channels, names);
    dl::Hits h;
    {
        // The lock is released for this block only: `p` and `h` are plain C++ values, while the
        // arrays built after it need the lock again.
        ionarc::release_lock unlocked;
        // Must come before dl::reconstruct and look at the same copies. No Python thread can reach
        // them, so what was checked is what the kernel reads.
        dl::check_input(p.d, p.in, p.name_ptrs.data(), threads);
        h = dl::reconstruct(p.d, p.in, threads);
    }
    // The vectors are moved out, which leaves `h` spent. The last two entries are plain numbers,
    // not arrays.
    return py::make_tuple(vector_array(std::move(h.offsets)), vector_array(std::move(h.t)), vector_array(std::move(h.x)),
                          vector_array(std::move(h.y)), vector_array(std::move(h.flag)), vector_array(std::move(h.score)),
                          vector_array(std::move(h.capped)), h.nonfinite, h.ambiguous);
}

// Same preparation and checks as reconstruct(), but for a single event, and the results are copied
// element by element from an array of structs into one array per field.
py::tuple candidates(const Doubles &layers, const std::vector<Doubles> &tables, const Doubles &table_ranges,
                     const Doubles &scalars, const Ints &limits, const std::vector<std::pair<Doubles, Ints>> &channels,
                     const std::vector<std::string> &names, std::int64_t event) {
    Prepared p;
    prepare(p, layers, tables, table_ranges, scalars, limits, channels, names);
    std::vector<dl::Candidate> c;
    std::vector<char> chosen;
    {
        ionarc::release_lock unlocked;
        dl::check_input(p.d, p.in, p.name_ptrs.data());
        dl::candidates(p.d, p.in, event, c, chosen);
    }
    const int nch = dl::channel_count(p.d);
    const auto n = static_cast<py::ssize_t>(c.size());
    Doubles t(n), x(n), y(n), score(n);
    // `signal` has one row per candidate and one column per channel. With no candidates all the
    // arrays are simply empty.
    py::array_t<std::int32_t> flag(n), signal({n, static_cast<py::ssize_t>(nch)});
    py::array_t<bool> keep(n);
    // The unchecked accessors skip bounds checks on each access, so the loops below must stay
    // within n rows and nch columns, the sizes used to create the arrays.
    auto T = t.mutable_unchecked<1>(), X = x.mutable_unchecked<1>(), Y = y.mutable_unchecked<1>(),
         Sc = score.mutable_unchecked<1>();
    auto F = flag.mutable_unchecked<1>();
    auto G = signal.mutable_unchecked<2>();
    auto K = keep.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        const dl::Candidate &q = c[static_cast<std::size_t>(i)];
        T(i) = q.t;
        X(i) = q.x;
        Y(i) = q.y;
        Sc(i) = q.score;
        F(i) = q.flag;
        for (int k = 0; k < nch; ++k) G(i, k) = q.signal[k];
        // `chosen` runs parallel to `c`, entry i belonging to candidate i; nonzero becomes True.
        K(i) = chosen[static_cast<std::size_t>(i)] != 0;
    }
    return py::make_tuple(t, x, y, flag, score, signal, keep);
}

// Takes the same arguments as reconstruct() apart from `threads`, and returns the MCP times with a
// list of arrays, one per layer end.
py::tuple sample(const Doubles &layers, const std::vector<Doubles> &tables, const Doubles &table_ranges,
                 const Doubles &scalars, const Ints &limits, const std::vector<std::pair<Doubles, Ints>> &channels,
                 const std::vector<std::string> &names) {
    Prepared p;
    prepare(p, layers, tables, table_ranges, scalars, limits, channels, names);
    dl::Sample s;
    {
        ionarc::release_lock unlocked;
        dl::check_input(p.d, p.in, p.name_ptrs.data());
        s = dl::sample(p.d, p.in);
    }
    py::list ends;
    // Two ends per layer, so the list has 4 arrays for two layers and 6 for three.
    for (int k = 0; k < 2 * p.d.nlayers; ++k) ends.append(vector_array(std::move(s.end[k])));
    return py::make_tuple(vector_array(std::move(s.mcp)), ends);
}

}  // namespace

PYBIND11_MODULE(_delayline, m) {
    ionarc::load_numpy_api();
    m.doc() = "Native delay-line hit reconstruction; use ionarc.delayline.";
    // No call guard releases the lock here, because the functions read and create numpy arrays and
    // so release it themselves around the native part. Array arguments of another dtype or memory
    // order are converted on the way in, but only by safe casts, as the array types lack
    // forcecast: integer times are accepted, float offsets raise TypeError.
    m.def("reconstruct", &reconstruct, py::arg("layers"), py::arg("tables"), py::arg("table_ranges"),
          py::arg("scalars"), py::arg("limits"), py::arg("channels"), py::arg("names"), py::arg("threads"),
          "Hits of every event: (offsets, t, x, y, flag, score, capped, non-finite left out, ambiguous left out).");
    m.def("candidates", &candidates, py::arg("layers"), py::arg("tables"), py::arg("table_ranges"),
          py::arg("scalars"), py::arg("limits"), py::arg("channels"), py::arg("names"), py::arg("event"),
          "Candidates of one event: (t, x, y, flag, score, signal, chosen).");
    m.def("sample", &sample, py::arg("layers"), py::arg("tables"), py::arg("table_ranges"), py::arg("scalars"),
          py::arg("limits"), py::arg("channels"), py::arg("names"),
          "Calibration sample: (mcp times, [end - mcp per layer end]).");
}
