// The Python module ionarc._pulses: numpy blocks in, ragged numpy arrays out.
// The public interface is ionarc.pulses (pulses.py), which prepares the input.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pulses/pulses.hpp"
#include "numpy_api.hpp"
#include "release_lock.hpp"
#include "vector_array.hpp"

namespace py = pybind11;
namespace pl = ionarc::pulses;
using ionarc::vector_array;

namespace {

// Hands a vector's buffer to numpy without copying it.
// The block as plain values: no Python object is held while the lock is
// released (a daemon thread ended at exit unwinds from where it takes the lock
// back, and must release no reference then). The caller's frame keeps the
// array, and so its memory, alive for the whole call.
struct Block {
    const void *data = nullptr;
    pl::Shape shape;
    bool float32 = false;
    // Rows of an unaligned block (numpy.frombuffer at an odd offset),
    // copied: the finder loads whole values.
    std::unique_ptr<double[]> aligned64;
    std::unique_ptr<float[]> aligned32;
};

// Points the block at an aligned copy of its rows when it is not aligned.
template <class T>
void align(Block &b, std::unique_ptr<T[]> &storage) {
    if (reinterpret_cast<std::uintptr_t>(b.data) % alignof(T) == 0 || b.shape.n == 0 || b.shape.nsamples == 0) return;
    // The values the rows span, strides kept: no more than the caller's buffer holds.
    const auto span = static_cast<std::size_t>((b.shape.n - 1) * b.shape.row_stride + b.shape.nsamples);
    storage.reset(new T[span]);
    std::memcpy(storage.get(), b.data, span * sizeof(T));
    b.data = storage.get();
}

Block block_of(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) throw std::invalid_argument("waveforms must be a numpy array");
    const auto block = py::reinterpret_borrow<py::array>(obj);
    if (block.ndim() != 2) throw std::invalid_argument("waveforms must be a 2-D block");
    Block b;
    if (py::isinstance<py::array_t<double, 0>>(block))
        b.float32 = false;
    else if (py::isinstance<py::array_t<float, 0>>(block))
        b.float32 = true;
    else
        throw std::invalid_argument("waveforms must be float32 or float64");
    const auto itemsize = static_cast<py::ssize_t>(b.float32 ? sizeof(float) : sizeof(double));
    b.shape.n = block.shape(0);
    b.shape.nsamples = block.shape(1);
    const py::ssize_t row = block.strides(0), col = block.strides(1);
    const bool empty = b.shape.n == 0 || b.shape.nsamples == 0;
    if (!empty && ((b.shape.nsamples > 1 && col != itemsize) || (b.shape.n > 1 && (row < 0 || row % itemsize != 0))))
        throw std::invalid_argument("waveforms must be rows of contiguous samples");
    b.shape.row_stride = b.shape.n > 1 ? row / itemsize : b.shape.nsamples;
    b.data = block.data();
    if (b.float32)
        align(b, b.aligned32);
    else
        align(b, b.aligned64);
    return b;
}

// Shared by check_options and find, so both accept and refuse the same values. The two names are
// parsed before pl::check_options runs, so an error from parsing comes first.
pl::Options options(double sample_interval, double threshold, double fraction, std::int64_t delay, int polarity,
                    const std::string &baseline, double baseline_value, std::int64_t baseline_samples,
                    double dead_time, const std::string &interpolation) {
    pl::Options o;
    o.sample_interval = sample_interval;
    o.threshold = threshold;
    o.fraction = fraction;
    o.delay = delay;
    o.polarity = polarity;
    o.baseline = pl::parse_baseline(baseline);
    o.baseline_value = baseline_value;
    o.baseline_samples = baseline_samples;
    o.dead_time = dead_time;
    o.interpolation = pl::parse_interpolation(interpolation);
    pl::check_options(o);
    return o;
}

// The built options are dropped; the exception, if there is one, is the whole result.
void check_options(double sample_interval, double threshold, double fraction, std::int64_t delay, int polarity,
                   const std::string &baseline, double baseline_value, std::int64_t baseline_samples,
                   double dead_time, const std::string &interpolation) {
    options(sample_interval, threshold, fraction, delay, polarity, baseline, baseline_value, baseline_samples,
            dead_time, interpolation);
}

py::tuple find(py::handle waveforms, double sample_interval, double threshold, double fraction, std::int64_t delay,
               int polarity, const std::string &baseline, double baseline_value, std::int64_t baseline_samples,
               double dead_time, const std::string &interpolation, unsigned threads) {
    // Options come before the block, so a bad option is reported even when the block is bad too.
    const pl::Options o = options(sample_interval, threshold, fraction, delay, polarity, baseline, baseline_value,
                                  baseline_samples, dead_time, interpolation);
    const Block b = block_of(waveforms);

    // Declared outside the unlocked scope so that the vectors outlive it; the numpy arrays are
    // made from them only once the lock is held again.
    pl::Result res;
    {
        // The lock comes back at the closing brace, also when find_pulses throws, because pybind11
        // needs it to turn the exception into a Python one.
        ionarc::release_lock unlocked;
        if (b.float32)
            res = pl::find_pulses(static_cast<const float *>(b.data), b.shape, o, threads);
        else
            res = pl::find_pulses(static_cast<const double *>(b.data), b.shape, o, threads);
    }
    return py::make_tuple(vector_array(std::move(res.offsets)), vector_array(std::move(res.time)),
                          vector_array(std::move(res.amplitude)), vector_array(std::move(res.width)));
}

}  // namespace

PYBIND11_MODULE(_pulses, m) {
    ionarc::load_numpy_api();
    m.doc() = "Native constant-fraction pulse finding; use ionarc.pulses.";
    m.def("check_options", &check_options, py::arg("sample_interval"), py::arg("threshold"), py::arg("fraction"),
          py::arg("delay"), py::arg("polarity"), py::arg("baseline"), py::arg("baseline_value"),
          py::arg("baseline_samples"), py::arg("dead_time"), py::arg("interpolation"),
          "Check pulse-finding options as find does (ValueError naming the first out of range).");
    m.def("find", &find, py::arg("block"), py::arg("sample_interval"), py::arg("threshold"), py::arg("fraction"),
          py::arg("delay"), py::arg("polarity"), py::arg("baseline"), py::arg("baseline_value"),
          py::arg("baseline_samples"), py::arg("dead_time"), py::arg("interpolation"), py::arg("threads"),
          "Find pulses in a (n, nsamples) float32/float64 block with contiguous rows; returns "
          "(offsets, time, amplitude, width).");
}
