// The Python module ionarc._pulses: numpy blocks in, ragged numpy arrays out.
// The public interface is ionarc.pulses (pulses.py), which prepares the input.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pulses/pulses.hpp"
#include "release_lock.hpp"

namespace py = pybind11;
namespace pl = ionarc::pulses;

namespace {

// Hands a vector's buffer to numpy without copying it.
template <class T>
py::array_t<T> to_array(std::vector<T> &&values) {
    auto *owned = new std::vector<T>(std::move(values));
    py::capsule free_when_done(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          owned->data(), free_when_done);
}

pl::Baseline parse_baseline(const std::string &mode) {
    if (mode == "none") return pl::Baseline::none;
    if (mode == "fixed") return pl::Baseline::fixed;
    if (mode == "mean") return pl::Baseline::mean;
    if (mode == "median") return pl::Baseline::median;
    throw std::invalid_argument("baseline mode must be 'none', 'fixed', 'mean' or 'median', got '" + mode + "'");
}

pl::Interpolation parse_interpolation(const std::string &mode) {
    if (mode == "linear") return pl::Interpolation::linear;
    if (mode == "cubic") return pl::Interpolation::cubic;
    throw std::invalid_argument("interpolation must be 'linear' or 'cubic', got '" + mode + "'");
}

template <class T>
pl::Result run(const py::array &block, const pl::Options &options, unsigned threads) {
    const auto itemsize = static_cast<py::ssize_t>(sizeof(T));
    pl::Shape shape;
    shape.n = block.shape(0);
    shape.nsamples = block.shape(1);
    const py::ssize_t row = block.strides(0), col = block.strides(1);
    const bool empty = shape.n == 0 || shape.nsamples == 0;
    if (!empty && ((shape.nsamples > 1 && col != itemsize) || (shape.n > 1 && (row < 0 || row % itemsize != 0))))
        throw std::invalid_argument("waveforms must be rows of contiguous samples");
    shape.row_stride = shape.n > 1 ? row / itemsize : shape.nsamples;
    const T *data = static_cast<const T *>(block.data());
    ionarc::release_lock unlocked;
    return pl::find_pulses(data, shape, options, threads);
}

py::tuple find(const py::array &block, double sample_interval, double threshold, double fraction,
               std::int64_t delay, int polarity, const std::string &baseline, double baseline_value,
               std::int64_t baseline_samples, double dead_time, const std::string &interpolation,
               unsigned threads) {
    if (block.ndim() != 2) throw std::invalid_argument("waveforms must be a 2-D block");
    pl::Options o;
    o.sample_interval = sample_interval;
    o.threshold = threshold;
    o.fraction = fraction;
    o.delay = delay;
    o.polarity = polarity;
    o.baseline = parse_baseline(baseline);
    o.baseline_value = baseline_value;
    o.baseline_samples = baseline_samples;
    o.dead_time = dead_time;
    o.interpolation = parse_interpolation(interpolation);
    pl::check_options(o);

    pl::Result res;
    if (py::isinstance<py::array_t<double, 0>>(block))
        res = run<double>(block, o, threads);
    else if (py::isinstance<py::array_t<float, 0>>(block))
        res = run<float>(block, o, threads);
    else
        throw std::invalid_argument("waveforms must be float32 or float64");
    return py::make_tuple(to_array(std::move(res.offsets)), to_array(std::move(res.time)),
                          to_array(std::move(res.amplitude)), to_array(std::move(res.width)));
}

}  // namespace

PYBIND11_MODULE(_pulses, m) {
    m.doc() = "Native constant-fraction pulse finding; use ionarc.pulses.";
    m.def("find", &find, py::arg("block"), py::arg("sample_interval"), py::arg("threshold"), py::arg("fraction"),
          py::arg("delay"), py::arg("polarity"), py::arg("baseline"), py::arg("baseline_value"),
          py::arg("baseline_samples"), py::arg("dead_time"), py::arg("interpolation"), py::arg("threads"),
          "Find pulses in a (n, nsamples) float32/float64 block with contiguous rows; returns "
          "(offsets, time, amplitude, width).");
}
