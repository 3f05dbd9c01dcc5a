// The Python module ionarc._lmabatch: the native half of ionarc.lma's batch
// reader.  One Reader per open file; each call of `next` plans and fills one
// batch with the interpreter lock released, and hands back numpy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "common/block_pool.hpp"
#include "lma/lma_batch.hpp"
#include "lma/lma_pulses.hpp"
#include "release_lock.hpp"
#include "vector_array.hpp"

namespace py = pybind11;
namespace lma = ionarc::lma;
using ionarc::vector_array;

namespace {

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raise a decoding failure as the event-by-event reader would, with the file
// name and the byte offsets in front.
[[noreturn]] void raise_error(const std::string& name, const lma::Error& e) {
    std::string text = name + ": ";
    text += e.record != lma::kInHeader ? "event record at byte " + std::to_string(e.record) : std::string("header");
    text += ": " + lma::message(e) + " (at byte " + std::to_string(e.offset) + ")";
    if (e.os_error != 0) text += " [" + std::string(std::strerror(e.os_error)) + "]";
    PyObject* type = PyExc_OSError;
    switch (lma::error_class(e.fault)) {
        case lma::ErrorClass::index:
            type = PyExc_IndexError;
            break;
        case lma::ErrorClass::value:
            type = PyExc_ValueError;
            break;
        case lma::ErrorClass::os:
            break;
    }
    // The places travel with the exception, for callers that go on past a
    // damaged file: lma_record (None for the header) and lma_offset.
    py::object error = py::reinterpret_borrow<py::object>(type)(text);
    error.attr("lma_record") = e.record != lma::kInHeader ? py::object(py::int_(e.record)) : py::object(py::none());
    error.attr("lma_offset") = py::int_(e.offset);
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// Batch arrays live in recycled blocks: released blocks, up to 128 MiB,
// wait for the next batches of the same size.  A batch takes a block per
// channel, and a loop holds the last batch while the next one is read, so
// the count allows for several readers of many channels at once: the bytes
// are the bound.
ionarc::BlockPool& pool() {
    static ionarc::BlockPool* blocks = new ionarc::BlockPool(64, std::size_t(128) << 20);  // never destroyed
    return *blocks;
}

class Reader {
public:
    Reader(const py::bytes& path, std::string name) : name_(std::move(name)) {
        const std::string fspath = path;
        lma::OpenStatus status;
        {
            ionarc::release_lock unlocked;
            status = file_.open(fspath);
        }
        switch (status.kind) {
            case lma::OpenStatus::ok:
                break;
            case lma::OpenStatus::os: {
                errno = status.os_error;
                py::str filename(name_);
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
                throw py::error_already_set();
            }
            case lma::OpenStatus::not_regular:
                raise_python(PyExc_OSError, name_ + ": not a regular file");
            case lma::OpenStatus::header:
                raise_error(name_, status.error);
        }
    }

    py::dict header() const {
        const lma::Header& h = file_.header();
        py::list info;
        for (const lma::Channel& ch : h.channel_info) {
            py::dict d;
            d["fullscale"] = ch.fullscale;
            d["offset"] = ch.offset;
            d["baseline"] = ch.baseline;
            d["gain"] = ch.gain;
            info.append(d);
        }
        py::dict d;
        d["nchannels"] = h.nchannels;
        d["nsamples"] = h.nsamples;
        d["sample_interval"] = h.sample_interval;
        d["channels"] = py::cast(h.channels);
        d["channel_info"] = info;
        d["pos_begin"] = h.pos_begin;
        d["pos_end"] = h.pos_end;
        return d;
    }

    std::int64_t position() const {
        if (busy_) raise_python(PyExc_RuntimeError, name_ + ": the reader is in use by another thread");
        return file_.position();
    }

    // The next batch of at most max_events events, as (tag, offset, [one
    // array per selected channel], position after the batch); None at the
    // end of the file.  `select` holds positions among the used channels.
    py::object next(std::int64_t max_events, const std::vector<int>& select, bool float32) {
        if (busy_) raise_python(PyExc_RuntimeError, name_ + ": the reader is in use by another thread");
        if (!file_.is_open()) raise_python(PyExc_ValueError, name_ + ": the reader is closed");
        if (max_events < 1) raise_python(PyExc_ValueError, "max_events must be at least 1");
        const lma::Header& h = file_.header();
        std::vector<bool> seen(static_cast<std::size_t>(h.nchannels), false);
        for (int i : select) {
            if (i < 0 || i >= h.nchannels || seen[static_cast<std::size_t>(i)])
                raise_python(PyExc_ValueError, "select must hold distinct positions of used channels");
            seen[static_cast<std::size_t>(i)] = true;
        }
        Busy guard(busy_);

        lma::Error damage;
        std::int64_t n;
        {
            ionarc::release_lock unlocked;
            n = file_.plan(max_events, damage);
        }
        if (n == 0) {
            if (damage) raise_error(name_, damage);
            return py::none();
        }
        // The batch's memory is held natively until the fill is done: no
        // Python object may be owned by this frame while the lock is
        // released. A daemon thread that the interpreter ends at exit is
        // unwound from the point where it takes the lock back, and releasing
        // a last reference then, without the lock, would free Python memory
        // under the finalising interpreter.
        const std::size_t row = static_cast<std::size_t>(h.nsamples) * (float32 ? 4 : 8);
        if (row != 0 && static_cast<std::uint64_t>(n) > SIZE_MAX / row) throw std::bad_alloc();
        Blocks blocks;
        std::vector<void*> outs(static_cast<std::size_t>(h.nchannels), nullptr);
        std::unique_ptr<bool[]> clear(new bool[static_cast<std::size_t>(h.nchannels) + 1]());
        for (int i : select) {
            // Recycled memory (cleared row by row while filling) or fresh, zero memory.
            bool fresh = false;
            void* data = pool().acquire(static_cast<std::size_t>(n) * row, fresh);
            if (data == nullptr) throw std::bad_alloc();
            blocks.held.push_back(data);
            clear[static_cast<std::size_t>(i)] = !fresh;
            outs[static_cast<std::size_t>(i)] = data;
        }
        std::unique_ptr<std::int32_t[]> tags(new std::int32_t[static_cast<std::size_t>(n)]);
        std::unique_ptr<std::int64_t[]> offsets(new std::int64_t[static_cast<std::size_t>(n)]);
        // A file cut since the plan: the events before the cut make the batch
        // (the next call raises), none left raises now.
        lma::Error e;
        {
            ionarc::release_lock unlocked;
            if (float32) {
                n = file_.fill(n, reinterpret_cast<float* const*>(outs.data()), clear.get(), tags.get(),
                               offsets.get(), e);
            } else {
                n = file_.fill(n, reinterpret_cast<double* const*>(outs.data()), clear.get(), tags.get(),
                               offsets.get(), e);
            }
        }
        if (n == 0) {
            if (e) raise_error(name_, e);
            return py::none();
        }

        const py::dtype dtype(float32 ? "float32" : "float64");
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(h.nsamples)};
        py::list arrays;
        for (void*& held : blocks.held) {
            void* data = held;
            py::capsule owner(data, [](void* p) { pool().release(p); });
            held = nullptr;  // the capsule gives it back now
            arrays.append(py::array(dtype, shape, data, owner));
        }
        py::array_t<std::int32_t> tag_array = owned(std::move(tags), n);
        py::array_t<std::int64_t> offset_array = owned(std::move(offsets), n);
        return py::make_tuple(tag_array, offset_array, arrays, file_.position());
    }

    // The pulses of the next batch of at most max_events events, as (tag,
    // offset, [(offsets, time, amplitude, width) per selected channel],
    // position after the batch); None at the end of the file.  options[j]
    // are the native pulse-finding options of select[j], as ionarc.pulses
    // validates them.  max_bytes >= 0 ends the batch (after one event at
    // least) before its records' bytes exceed it.
    py::object pulses(std::int64_t max_events, const std::vector<int>& select, const std::vector<py::tuple>& options,
                      unsigned threads, std::int64_t max_bytes) {
        if (busy_) raise_python(PyExc_RuntimeError, name_ + ": the reader is in use by another thread");
        if (!file_.is_open()) raise_python(PyExc_ValueError, name_ + ": the reader is closed");
        if (max_events < 1) raise_python(PyExc_ValueError, "max_events must be at least 1");
        if (options.size() != select.size()) raise_python(PyExc_ValueError, "one set of options per selected channel");
        std::vector<ionarc::pulses::Options> opts;
        for (const py::tuple& t : options) {
            if (t.size() != 10) raise_python(PyExc_ValueError, "pulse options must be a tuple of 10 values");
            ionarc::pulses::Options o;
            o.sample_interval = t[0].cast<double>();
            o.threshold = t[1].cast<double>();
            o.fraction = t[2].cast<double>();
            o.delay = t[3].cast<std::int64_t>();
            o.polarity = t[4].cast<int>();
            o.baseline = ionarc::pulses::parse_baseline(t[5].cast<std::string>());
            o.baseline_value = t[6].cast<double>();
            o.baseline_samples = t[7].cast<std::int64_t>();
            o.dead_time = t[8].cast<double>();
            o.interpolation = ionarc::pulses::parse_interpolation(t[9].cast<std::string>());
            ionarc::pulses::check_options(o);
            opts.push_back(o);
        }
        Busy guard(busy_);
        lma::BatchPulses result;
        lma::Error damage;
        std::int64_t n;
        {
            ionarc::release_lock unlocked;
            n = lma::next_pulses(file_, max_events, select, opts, threads, result, damage, scratch_, max_bytes);
        }
        if (damage) raise_error(name_, damage);
        if (n == 0) return py::none();
        const lma::Header& h = file_.header();
        if (result.failed) {
            raise_python(PyExc_ValueError,
                         name_ + ": event record at byte " +
                             std::to_string(result.offsets[static_cast<std::size_t>(result.bad_event)]) + ": channel " +
                             std::to_string(h.channels[static_cast<std::size_t>(select[result.bad_channel])]) +
                             " has " + result.bad.what());
        }
        py::list channels;
        for (auto& res : result.channels) {
            channels.append(py::make_tuple(vector_array(std::move(res.offsets)), vector_array(std::move(res.time)),
                                           vector_array(std::move(res.amplitude)), vector_array(std::move(res.width))));
        }
        return py::make_tuple(vector_array(std::move(result.tags)), vector_array(std::move(result.offsets)), channels,
                              file_.position());
    }

    void close() {
        if (busy_) raise_python(PyExc_RuntimeError, name_ + ": the reader is in use by another thread");
        file_.close();
        scratch_ = lma::PulseScratch();
    }

private:
    // Pool blocks not yet handed to an array.
    struct Blocks {
        std::vector<void*> held;
        Blocks() = default;
        Blocks(const Blocks&) = delete;
        Blocks& operator=(const Blocks&) = delete;
        ~Blocks() {
            for (void* p : held) pool().release(p);
        }
    };

    // A 1-D array that owns `values`.
    template <class T>
    static py::array_t<T> owned(std::unique_ptr<T[]> values, std::int64_t n) {
        py::capsule owner(values.get(), [](void* p) { delete[] static_cast<T*>(p); });
        T* data = values.release();  // the capsule owns it now
        return py::array_t<T>(static_cast<py::ssize_t>(n), data, owner);
    }

    struct Busy {
        bool& flag;
        explicit Busy(bool& f) : flag(f) { flag = true; }
        ~Busy() { flag = false; }
    };

    lma::BatchFile file_;
    lma::PulseScratch scratch_;
    std::string name_;
    bool busy_ = false;
};

}  // namespace

PYBIND11_MODULE(_lmabatch, m) {
    m.doc() = "Native batch decoding of LMA files (used by ionarc.lma).";
    py::class_<Reader>(m, "Reader")
        .def(py::init<const py::bytes&, std::string>(), py::arg("path"), py::arg("name"),
             "Open an LMA file (path as file-system bytes, name for messages) and read its header.")
        .def("header", &Reader::header, "The header values as a dict.")
        .def("position", &Reader::position, "Byte offset of the next event record.")
        .def("next", &Reader::next, py::arg("max_events"), py::arg("select"), py::arg("float32"),
             "Decode the next batch: (tag, offset, arrays, position) or None at the end.")
        .def("pulses", &Reader::pulses, py::arg("max_events"), py::arg("select"), py::arg("options"),
             py::arg("threads"), py::arg("max_bytes") = -1,
             "Find the pulses of the next batch on the stored data: (tag, offset, [(offsets, time, amplitude, "
             "width)], position) or None at the end.")
        .def("close", &Reader::close, "Close the file.");
}
