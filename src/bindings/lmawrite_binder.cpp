// The Python module ionarc._lmawrite: native encoding of LMA event records,
// with zero suppression, and simulated recordings.  The public interface is
// ionarc.lma (LmaWriter.write_events) and ionarc.pulses (write_lma,
// simulate_lma), which check and convert the input.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "lma/lma_write.hpp"
#include "pulses/simulate.hpp"
#include "numpy_api.hpp"
#include "release_lock.hpp"

namespace py = pybind11;
namespace lma = ionarc::lma;
namespace pl = ionarc::pulses;

namespace {

// Returns a pointer into the array's own memory, so it is good only while the caller holds the
// array. The element type is matched, not converted: int64 tags are refused where int32 is asked
// for, rather than cast into a temporary.
template <class T>
const T* data_of(const py::array& a, const char* what, std::int64_t length) {
    // The stride matters only when there is a second value to step to, so arrays of length 0 or 1
    // pass with whatever stride they report. A slice such as a[::2] of int32 values has a stride
    // of 8 bytes, not 4, and is refused, because the caller gets a bare pointer with no stride
    // beside it.
    if (!py::isinstance<py::array_t<T, 0>>(a) || a.ndim() != 1 || a.shape(0) != length ||
        (length > 1 && a.strides(0) != static_cast<py::ssize_t>(sizeof(T))))
        throw std::invalid_argument(std::string(what) + " must be a contiguous 1-D array of " +
                                    std::to_string(length) + " values of the right type");
    return static_cast<const T*>(a.data());
}

// The tags and blocks are checked under the lock and reduced to plain pointers, so that the native
// encoder works without Python objects. numbers, blocks and baselines run in parallel, one entry
// per channel.
py::bytes encode_rows(const py::array& tags, const std::vector<std::int32_t>& numbers,
                      const std::vector<py::array>& blocks, std::int64_t nsamples,
                      bool suppress, const std::vector<std::int64_t>& baselines, std::int64_t threshold,
                      std::int64_t margin, unsigned threads) {
    // -1 stands for tags that are not 1-D. data_of then refuses them by their dimension, so it
    // never reaches the encoder as a count.
    const std::int64_t n = tags.ndim() == 1 ? tags.shape(0) : -1;
    const std::int32_t* tag = data_of<std::int32_t>(tags, "tags", n);
    if (baselines.size() != blocks.size() || numbers.size() != blocks.size())
        throw std::invalid_argument("one number and one baseline per channel");
    std::vector<const std::int16_t*> rows;
    std::vector<std::int64_t> strides;
    for (const py::array& b : blocks) {
        // Samples within a row must be adjacent, but rows may lie apart by a non-negative, even
        // number of bytes, since the stride is halved below into int16 values. The stride along an
        // axis with at most one entry is not looked at.
        if (!py::isinstance<py::array_t<std::int16_t, 0>>(b) || b.ndim() != 2 || b.shape(0) != n ||
            b.shape(1) != nsamples || (n > 0 && nsamples > 1 && b.strides(1) != 2) || (n > 1 && (b.strides(0) < 0 || b.strides(0) % 2)))
            throw std::invalid_argument("every channel must be an int16 block of (events, nsamples) with contiguous rows");
        rows.push_back(static_cast<const std::int16_t*>(b.data()));
        // Counted in samples, not bytes. Rows of 1000 samples lying 2000 bytes apart give 1000;
        // every second event of the same block lies 4000 bytes apart and gives 2000. With one
        // event or none the array's stride was not checked, so nsamples takes its place.
        strides.push_back(n > 1 ? b.strides(0) / 2 : nsamples);
    }
    std::vector<unsigned char> out;
    {
        ionarc::release_lock unlocked;
        lma::encode_rows(n, nsamples, tag, rows.size(), numbers.data(), rows.data(), strides.data(), suppress, baselines.data(),
                         threshold, margin, threads, out);
    }
    // Building the bytes object copies the buffer and needs the interpreter lock, so it comes
    // after the scope that released it.
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

// recordings: per channel (nsamples, shape, width, polarity, noise, gain,
// baseline, suppress, threshold, margin).
using RecordingTuple = std::tuple<std::int64_t, std::string, double, int, double, double, std::int64_t, bool,
                                  std::int64_t, std::int64_t>;

// Turns the per-channel arguments into parallel C++ arrays indexed by channel. A wrong length,
// type or shape name raises ValueError here, before the native work starts.
py::bytes simulate(const py::array& tags, const std::vector<std::int32_t>& numbers,
                   const std::vector<RecordingTuple>& recordings, const std::vector<py::array>& offsets,
                   const std::vector<py::array>& times, const std::vector<py::array>& amplitudes, std::uint64_t seed,
                   std::int64_t first_event, unsigned threads) {
    const std::int64_t n = tags.ndim() == 1 ? tags.shape(0) : -1;
    const std::int32_t* tag = data_of<std::int32_t>(tags, "tags", n);
    const std::size_t nch = numbers.size();
    if (recordings.size() != nch || offsets.size() != nch || times.size() != nch || amplitudes.size() != nch)
        throw std::invalid_argument("one recording, offsets, times and amplitudes per channel");
    std::vector<pl::Recording> recs(nch);
    // The offsets are checked and then used to index the pulses while the
    // lock is released: copies, which no other thread can change meanwhile.
    std::vector<std::vector<std::int64_t>> offset_copies(nch);
    std::vector<const std::int64_t*> offs(nch);
    std::vector<const double*> ts(nch), amps(nch);
    std::vector<std::int64_t> counts(nch);
    for (std::size_t c = 0; c < nch; ++c) {
        pl::Recording& r = recs[c];
        const std::string shape = std::get<1>(recordings[c]);
        if (shape == "gaussian")
            r.shape = pl::Shape::gaussian;
        else if (shape == "lognormal")
            r.shape = pl::Shape::lognormal;
        else
            throw std::invalid_argument("shape must be 'gaussian' or 'lognormal', got '" + shape + "'");
        // Unpacks by position, so the order must follow RecordingTuple. The shape was already
        // translated from its name above and is skipped. Swapping neighbours of the same type,
        // such as threshold and margin, would still compile.
        std::tie(r.nsamples, std::ignore, r.width, r.polarity, r.noise, r.gain, r.baseline, r.suppress, r.threshold,
                 r.margin) = recordings[c];
        pl::check_recording(r);
        // The number of pulses comes from times, and amplitudes must then have the same length. As
        // with tags, -1 marks an array that is not 1-D, which data_of refuses.
        counts[c] = times[c].ndim() == 1 ? times[c].shape(0) : -1;
        const std::int64_t* given = data_of<std::int64_t>(offsets[c], "offsets", n + 1);
        offset_copies[c].assign(given, given + (n + 1));
        // offset_copies has its full size before the loop and each entry is filled once, so this
        // pointer holds until the function returns.
        offs[c] = offset_copies[c].data();
        ts[c] = data_of<double>(times[c], "times", counts[c]);
        amps[c] = data_of<double>(amplitudes[c], "amplitudes", counts[c]);
    }
    std::vector<unsigned char> out;
    {
        ionarc::release_lock unlocked;
        lma::simulate_records(n, tag, nch, numbers.data(), recs.data(), offs.data(), ts.data(), amps.data(),
                              counts.data(), seed, first_event, threads, out);
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

PYBIND11_MODULE(_lmawrite, m) {
    ionarc::load_numpy_api();
    m.doc() = "Native encoding of LMA event records and simulated recordings; use ionarc.lma and ionarc.pulses.";
    m.def("encode_rows", &encode_rows, py::arg("tags"), py::arg("numbers"), py::arg("blocks"), py::arg("nsamples"), py::arg("suppress"),
          py::arg("baselines"), py::arg("threshold"), py::arg("margin"), py::arg("threads"),
          "The records of events given as int16 rows, zero-suppressed or whole.");
    // The names are matched to simulate's parameters by position, so a parameter added or moved
    // there must be added or moved here too.
    m.def("simulate", &simulate, py::arg("tags"), py::arg("numbers"), py::arg("recordings"), py::arg("offsets"),
          py::arg("times"), py::arg("amplitudes"), py::arg("seed"), py::arg("first_event"), py::arg("threads"),
          "The records of simulated events.");
}
