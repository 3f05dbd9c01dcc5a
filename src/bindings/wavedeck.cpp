// ionarc.wavedeck: streaming reader of LMA waveform files.
//
// Written against the CPython C API directly.  numpy is imported when the
// module loads; its `zeros` and `empty` are bound as module attributes and
// every event matrix is created by calling the module attribute `zeros`, so
// no numpy headers are needed at build time.  The matrix is filled through
// the buffer protocol.
//
// File access goes through C stdio (fopen/fread/fseeko/ftello/fclose) so
// that the item counts in error messages are those fread delivers.  The
// layout and the decoding rules of the format are those of lma_format.hpp,
// read here through a stdio source.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lma/lma_format.hpp"

static_assert(sizeof(off_t) >= 8, "file offsets must be 64-bit (large-file support)");

namespace {

namespace lma = ionarc::lma;

// ---------------------------------------------------------------------------
// Module-level objects

PyObject* g_module = nullptr;     // the module itself (strong; never unloaded)
PyObject* g_str_zeros = nullptr;  // interned "zeros"
PyObject* g_str_empty = nullptr;  // interned "empty"
PyObject* g_str_filename = nullptr;
PyObject* g_str_tag = nullptr;
PyObject* g_shape_kw = nullptr;  // {"dtype": "float64"}
PyObject* g_int16_kw = nullptr;  // {"dtype": "int16"}

// Raise IOError with a message built like "Fail to read a block: {}!".
void raise_io(const char* what, long long value) {
    PyErr_Format(PyExc_OSError, "%s: %lld!", what, value);
}
void raise_read(long long count) { raise_io("Fail to read a block", count); }
void raise_seek(long long code) { raise_io("Fail to seek a position", code); }
void raise_close(long long code) { raise_io("Fail to close a file", code); }
void raise_closed() { PyErr_SetString(PyExc_OSError, "File is closed!"); }

// ---------------------------------------------------------------------------
// Reader object

using lma::Channel;
using lma::Header;

struct ReaderObject {
    PyObject_HEAD
    FILE* file;
    std::string* filename;  // UTF-8 bytes of the name given to the constructor
    Header* header;
    PyObject* keys;  // tuple: the event key "channel<N>" of each used channel
};

PyTypeObject* g_iter_type = nullptr;  // the event iterator type

// Close the reader's stream, if any; the reader holds no stream afterwards.
// Returns fclose's code (0 when there was nothing to close).
int reader_close(ReaderObject* self) {
    FILE* f = self->file;
    self->file = nullptr;
    if (f == nullptr) return 0;
    return std::fclose(f);
}

PyObject* reader_new(PyTypeObject* type, PyObject*, PyObject*) {
    ReaderObject* self = reinterpret_cast<ReaderObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->file = nullptr;
    self->keys = nullptr;
    self->filename = new (std::nothrow) std::string();
    self->header = new (std::nothrow) Header();
    if (self->filename == nullptr || self->header == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void reader_dealloc(PyObject* obj) {
    ReaderObject* self = reinterpret_cast<ReaderObject*>(obj);
    if (self->file != nullptr) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        int r = reader_close(self);
        if (r != 0) {
            raise_close(r);
            PyObject* where = PyUnicode_FromString("ionarc.wavedeck.LmaReader destructor");
            PyErr_WriteUnraisable(where);
            Py_XDECREF(where);
        }
        PyErr_Restore(type, value, tb);
    }
    Py_CLEAR(self->keys);
    delete self->filename;
    delete self->header;
    self->filename = nullptr;
    self->header = nullptr;
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The reader's stream as a source of the format's decoding rules: every
// read is one fread, every positioning one fseeko, so the item counts and
// return codes in messages are those of stdio.
struct FileSource {
    FILE* f;

    size_t read(unsigned char* scratch, size_t size, size_t count, const unsigned char*& data) {
        data = scratch;
        return std::fread(scratch, size, count, f);
    }
    size_t skip_items(size_t size, size_t count) {
        unsigned char scratch[lma::kScratch];
        return std::fread(scratch, size, count, f);
    }
    int seek(std::int64_t offset, int whence) { return fseeko(f, static_cast<off_t>(offset), whence); }
    int seek_end(std::int64_t& size) {
        int r = fseeko(f, 0, SEEK_END);
        if (r == 0) size = static_cast<std::int64_t>(ftello(f));
        return r;
    }
};

void raise_negative_length(std::int32_t length);

// Raise the Python exception for a decoding failure.
void raise_error(const lma::Error& e) {
    switch (e.fault) {
        case lma::Fault::read:
            raise_read(e.value);
            break;
        case lma::Fault::seek:
            raise_seek(e.value);
            break;
        case lma::Fault::zero_length:
            PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
            break;
        case lma::Fault::negative_length:
            raise_negative_length(static_cast<std::int32_t>(e.value));
            break;
        default:
            PyErr_SetString(PyExc_ValueError, lma::message(e).c_str());
            break;
    }
}

bool read_header(FILE* f, Header& h) {
    FileSource in{f};
    const lma::Error e = lma::read_header(in, h);
    if (e) {
        raise_error(e);
        return false;
    }
    return true;
}

// Open the stored file name; a name with an embedded NUL cannot name a file.
FILE* open_stored(const std::string& name) {
    if (name.find('\0') != std::string::npos) return nullptr;
    return std::fopen(name.c_str(), "rb");
}

int reader_init(PyObject* obj, PyObject* args, PyObject* kwds) {
    ReaderObject* self = reinterpret_cast<ReaderObject*>(obj);
    static const char* kwlist[] = {"filename", nullptr};
    PyObject* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:LmaReader", const_cast<char**>(kwlist), &name))
        return -1;
    if (!PyUnicode_CheckExact(name)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "filename", "str", Py_TYPE(name)->tp_name);
        return -1;
    }
    Py_ssize_t size = 0;
    PyObject* encoded = PyUnicode_AsUTF8String(name);
    if (encoded == nullptr) return -1;
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(encoded, &data, &size) < 0) {
        Py_DECREF(encoded);
        return -1;
    }
    std::string stored;
    Header h;
    try {
        stored.assign(data, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        Py_DECREF(encoded);
        PyErr_NoMemory();
        return -1;
    }
    Py_DECREF(encoded);

    FILE* f = open_stored(stored);
    if (f == nullptr) {
        PyErr_Format(PyExc_FileNotFoundError, "No such a file: %U!", name);
        return -1;
    }
    bool ok;
    try {
        ok = read_header(f, h);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
    }
    if (!ok) {
        std::fclose(f);
        return -1;
    }
    int r = std::fclose(f);
    if (r != 0) {
        raise_close(r);
        return -1;
    }
    PyObject* keys = PyTuple_New(static_cast<Py_ssize_t>(h.channels.size()));
    if (keys == nullptr) return -1;
    for (size_t i = 0; i < h.channels.size(); ++i) {
        PyObject* key = PyUnicode_FromFormat("channel%d", static_cast<int>(h.channels[i]));
        if (key == nullptr) {
            Py_DECREF(keys);
            return -1;
        }
        PyTuple_SET_ITEM(keys, static_cast<Py_ssize_t>(i), key);
    }
    // Commit only once everything has been read. A newly constructed reader
    // is closed: constructing an open reader again closes the stream it held,
    // which belongs to the old file and header (a failure to close it is only
    // reported). A failed construction above changes nothing.
    self->filename->swap(stored);
    std::swap(*self->header, h);
    Py_XSETREF(self->keys, keys);
    if (self->file != nullptr) {
        r = reader_close(self);
        if (r != 0) {
            raise_close(r);
            PyErr_WriteUnraisable(obj);
        }
    }
    return 0;
}

// --- methods ---------------------------------------------------------------

PyObject* reader_enter(PyObject* obj, PyObject*) {
    ReaderObject* self = reinterpret_cast<ReaderObject*>(obj);
    FILE* f = open_stored(*self->filename);
    if (f == nullptr) {
        PyObject* name = PyBytes_FromStringAndSize(self->filename->data(),
                                                   static_cast<Py_ssize_t>(self->filename->size()));
        if (name == nullptr) return nullptr;
        PyErr_Format(PyExc_FileNotFoundError, "No such a file: %R!", name);
        Py_DECREF(name);
        return nullptr;
    }
    if (self->file != nullptr) {
        // Entering an open reader replaces its stream; the old one is closed
        // and a failure to close it is only reported.
        int r = reader_close(self);
        if (r != 0) {
            raise_close(r);
            PyErr_WriteUnraisable(obj);
        }
    }
    self->file = f;
    Py_INCREF(obj);
    return obj;
}

PyObject* reader_exit(PyObject* obj, PyObject* args, PyObject* kwds) {
    static const char* names[3] = {"exc_type", "exc_val", "exc_tb"};
    PyObject* slots[3] = {nullptr, nullptr, nullptr};
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    // The count in the message is every argument given, by position or keyword.
    const Py_ssize_t given = npos + (kwds != nullptr ? PyDict_GET_SIZE(kwds) : 0);
    if (npos > 3) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "__exit__",
                     "exactly", static_cast<Py_ssize_t>(3), "s", given);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwds != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            int found = -1;
            for (int k = 0; k < 3; ++k) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[k]) == 0) {
                    found = k;
                    break;
                }
            }
            if (found < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", "__exit__", key);
                return nullptr;
            }
            if (slots[found] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%S'", "__exit__",
                             key);
                return nullptr;
            }
            slots[found] = value;
        }
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                         "__exit__", "exactly", static_cast<Py_ssize_t>(3), "s", given);
            return nullptr;
        }
    }
    // Leaving a reader that holds no stream (never entered, or left twice)
    // has nothing to close.
    ReaderObject* self = reinterpret_cast<ReaderObject*>(obj);
    int r = reader_close(self);
    if (r != 0) {
        raise_close(r);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* reader_reduce(PyObject* obj, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(obj)->tp_name);
    return nullptr;
}

PyObject* reader_setstate(PyObject* obj, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot restore the state of a '%.200s' object", Py_TYPE(obj)->tp_name);
    return nullptr;
}

PyObject* reader_iter(PyObject* obj);

PyObject* reader_repr(PyObject* obj) {
    PyObject* name = PyObject_GetAttr(obj, g_str_filename);
    if (name == nullptr) return nullptr;
    PyObject* text = PyObject_Format(name, nullptr);
    Py_DECREF(name);
    if (text == nullptr) return nullptr;
    PyObject* result = PyUnicode_FromFormat("LmaReader(%U)", text);
    Py_DECREF(text);
    return result;
}

// --- properties --------------------------------------------------------------

ReaderObject* as_reader(PyObject* obj) { return reinterpret_cast<ReaderObject*>(obj); }

PyObject* get_filename(PyObject* obj, void*) {
    const std::string& s = *as_reader(obj)->filename;
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}
PyObject* get_pos_begin(PyObject* obj, void*) { return PyLong_FromLongLong(as_reader(obj)->header->pos_begin); }
PyObject* get_pos_end(PyObject* obj, void*) { return PyLong_FromLongLong(as_reader(obj)->header->pos_end); }
PyObject* get_pos_cur(PyObject* obj, void*) {
    FILE* f = as_reader(obj)->file;
    if (f == nullptr) {
        raise_closed();
        return nullptr;
    }
    return PyLong_FromLongLong(static_cast<long long>(ftello(f)));
}
PyObject* get_nchannels(PyObject* obj, void*) { return PyLong_FromLong(as_reader(obj)->header->nchannels); }
PyObject* get_nsamples(PyObject* obj, void*) { return PyLong_FromLong(as_reader(obj)->header->nsamples); }
PyObject* get_sample_interval(PyObject* obj, void*) {
    return PyFloat_FromDouble(as_reader(obj)->header->sample_interval);
}
PyObject* get_channels(PyObject* obj, void*) {
    const std::vector<std::int32_t>& chs = as_reader(obj)->header->channels;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(chs.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < chs.size(); ++i) {
        PyObject* v = PyLong_FromLong(chs[i]);
        if (v == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

bool dict_set(PyObject* d, const char* key, PyObject* value) {
    if (value == nullptr) return false;
    int r = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return r == 0;
}

PyObject* get_channel_info(PyObject* obj, void*) {
    const std::vector<Channel>& info = as_reader(obj)->header->channel_info;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(info.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < info.size(); ++i) {
        PyObject* d = PyDict_New();
        if (d == nullptr || !dict_set(d, "fullscale", PyLong_FromLong(info[i].fullscale)) ||
            !dict_set(d, "offset", PyLong_FromLong(info[i].offset)) ||
            !dict_set(d, "baseline", PyLong_FromLong(info[i].baseline)) ||
            !dict_set(d, "gain", PyFloat_FromDouble(info[i].gain))) {
            Py_XDECREF(d);
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), d);
    }
    return list;
}

PyGetSetDef reader_getset[] = {
    {"filename", get_filename, nullptr, "File name given to the constructor.", nullptr},
    {"pos_begin", get_pos_begin, nullptr, "Byte offset of the first event record (header size).", nullptr},
    {"pos_end", get_pos_end, nullptr, "File size in bytes when the header was read.", nullptr},
    {"pos_cur", get_pos_cur, nullptr,
     "Current byte position of the open stream (-1 if the position cannot be queried);\n"
     "raises OSError 'File is closed!' outside a with block.",
     nullptr},
    {"nchannels", get_nchannels, nullptr, "Number of used channels.", nullptr},
    {"nsamples", get_nsamples, nullptr, "Number of samples of a full pulse.", nullptr},
    {"sample_interval", get_sample_interval, nullptr, "Sample interval from the header.", nullptr},
    {"channels", get_channels, nullptr, "Numbers of the used channels, ascending (a new list).", nullptr},
    {"channel_info", get_channel_info, nullptr,
     "Per used channel calibration: dicts with 'fullscale', 'offset', 'baseline', 'gain' (a new list).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef reader_methods[] = {
    {"__enter__", reader_enter, METH_NOARGS, "Open a fresh stream on the file and return the reader."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(reader_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\nClose the stream."},
    {"__reduce__", reader_reduce, METH_NOARGS, "Readers cannot be pickled or copied."},
    {"__setstate__", reader_setstate, METH_O, "Readers cannot be pickled or copied."},
    {nullptr, nullptr, 0, nullptr},
};

const char reader_doc[] =
    "LmaReader(filename)\n"
    "--\n"
    "\n"
    "Deserializer of LMA format: a streaming reader of LMA waveform files.\n"
    "\n"
    "The constructor reads the header and closes the file again; the header\n"
    "values are properties.  Events are read inside a with block: iterating\n"
    "the reader yields one dict per event, {'tag': int, 'channel<j>': array}\n"
    "with the calibrated full pulse (float64, nsamples values) of every used\n"
    "channel j; the arrays of one event are rows of one matrix.\n"
    "\n"
    "All fields are little-endian; integers are signed unless noted.\n"
    "\n"
    "Header, general block (50 bytes):\n"
    "    int32    header size - 4 (events begin at this value + 4)\n"
    "    int16    number of channels of the digitizer, n\n"
    "    int16    number of bytes (skipped)\n"
    "    float64  sample interval\n"
    "    int32    number of samples of a full pulse\n"
    "    float64  (skipped)\n"
    "    int16    (skipped)\n"
    "    float64  (skipped)\n"
    "    int16    (skipped)\n"
    "    uint32   used-channel mask: bit j set = channel j used (j < n)\n"
    "    uint32   (skipped)\n"
    "    int16    (skipped)\n"
    "Header, one channel block per used channel (24 bytes each), ascending:\n"
    "    int16    full scale\n"
    "    int16    offset\n"
    "    float64  gain\n"
    "    int16    baseline\n"
    "    int16    (skipped)\n"
    "    int32    (skipped)\n"
    "    int32    (skipped)\n"
    "\n"
    "Event record, repeated up to the end of the file:\n"
    "    int32    tag\n"
    "    float64  horpos (skipped)\n"
    "    per used channel:\n"
    "        int16    m, number of partial pulses (0 or less: none)\n"
    "        m partial pulses:\n"
    "            int32    first index within the full pulse\n"
    "            int32    length\n"
    "            int16    length raw samples\n"
    "A sample is calibrated as gain * (sample - baseline); positions that no\n"
    "partial pulse covers are 0.0.\n"
    "\n"
    "Example:\n"
    "    with LmaReader(filename) as r:\n"
    "        for d in r:\n"
    "            print(d)\n"
    "            break\n";

// ---------------------------------------------------------------------------
// Event iteration

struct IterObject {
    PyObject_HEAD
    PyObject* reader;  // strong reference to the LmaReader
    int ret;           // return code of the last positioning call
    bool started;
    bool done;
};

PyObject* reader_iter(PyObject* obj) {
    IterObject* it = PyObject_GC_New(IterObject, g_iter_type);
    if (it == nullptr) return nullptr;
    Py_INCREF(obj);
    it->reader = obj;
    it->ret = 0;
    it->started = false;
    it->done = false;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

void iter_dealloc(PyObject* obj) {
    IterObject* it = reinterpret_cast<IterObject*>(obj);
    PyObject_GC_UnTrack(obj);
    Py_CLEAR(it->reader);
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_Del(obj);
    Py_DECREF(type);
}

int iter_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(reinterpret_cast<IterObject*>(obj)->reader);
    return 0;
}

int iter_clear(PyObject* obj) {
    Py_CLEAR(reinterpret_cast<IterObject*>(obj)->reader);
    return 0;
}

// A matrix of shape (rows, cols), float64, as handed back by `zeros`.
struct Matrix {
    char* base;
    Py_ssize_t stride0;
    Py_ssize_t stride1;

    inline void set(Py_ssize_t i, Py_ssize_t j, double v) const {
        std::memcpy(base + i * stride0 + j * stride1, &v, sizeof v);
    }
};

// The event matrix as the sink of the decoder: every channel is kept.
struct MatrixSink {
    Matrix m;

    bool wants(std::int32_t) const { return true; }
    void store(std::int32_t i, std::int64_t j, const unsigned char* raw, size_t n, double gain, double baseline) {
        for (size_t k = 0; k < n; ++k) {
            m.set(i, static_cast<Py_ssize_t>(j) + static_cast<Py_ssize_t>(k),
                  lma::calibrate_one(raw + 2 * k, gain, baseline));
        }
    }
    void fill(std::int32_t i, std::int64_t j, std::int64_t n, double v) {
        for (std::int64_t k = 0; k < n; ++k) m.set(i, static_cast<Py_ssize_t>(j + k), v);
    }
};

bool is_float64_format(const char* fmt) {
    if (fmt == nullptr) return false;
    if (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') ++fmt;
    return std::strcmp(fmt, "d") == 0;
}

// Create the event matrix by calling the module attribute `zeros`.
PyObject* make_matrix(std::int32_t nchannels, std::int32_t nsamples) {
    PyObject* zeros = PyObject_GetAttr(g_module, g_str_zeros);
    if (zeros == nullptr) return nullptr;
    PyObject* shape = Py_BuildValue("((ii))", static_cast<int>(nchannels), static_cast<int>(nsamples));
    if (shape == nullptr) {
        Py_DECREF(zeros);
        return nullptr;
    }
    PyObject* arr = PyObject_Call(zeros, shape, g_shape_kw);
    Py_DECREF(shape);
    Py_DECREF(zeros);
    return arr;
}

// Raise numpy's own error for a negative sample count by asking the module
// attribute `empty` for that array.
void raise_negative_length(std::int32_t length) {
    PyObject* empty = PyObject_GetAttr(g_module, g_str_empty);
    if (empty == nullptr) return;
    PyObject* args = Py_BuildValue("(i)", static_cast<int>(length));
    PyObject* res = args ? PyObject_Call(empty, args, g_int16_kw) : nullptr;
    Py_XDECREF(args);
    Py_DECREF(empty);
    if (res != nullptr) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
    }
}

// Decode the event record at the reader's current position.
PyObject* read_event(ReaderObject* self) {
    const std::int32_t nchannels = self->header->nchannels;
    const std::int32_t nsamples = self->header->nsamples;
    PyObject* arr = make_matrix(nchannels, nsamples);
    if (arr == nullptr) return nullptr;

    // `zeros` is a Python call: re-check everything it could have changed.
    FILE* f = self->file;
    if (f == nullptr) {
        Py_DECREF(arr);
        raise_closed();
        return nullptr;
    }
    // The rules read the header's counts and calibration: a small copy, stable below.
    Header h;
    h.nchannels = nchannels;
    h.nsamples = nsamples;
    h.channel_info = self->header->channel_info;
    const std::vector<Channel>& info = h.channel_info;
    // Held for the event: constructing the reader again replaces the tuple.
    PyObject* keys = self->keys;
    if (info.size() != static_cast<size_t>(nchannels) ||
        (nchannels > 0 && (keys == nullptr || PyTuple_GET_SIZE(keys) != nchannels))) {
        Py_DECREF(arr);
        PyErr_SetString(PyExc_RuntimeError, "reader header changed while reading an event");
        return nullptr;
    }
    Py_XINCREF(keys);
    struct Release {
        PyObject* held;
        ~Release() { Py_XDECREF(held); }
    } release_keys{keys};

    Py_buffer view;
    if (PyObject_GetBuffer(arr, &view, PyBUF_RECORDS) < 0) {
        Py_DECREF(arr);
        return nullptr;
    }
    if (view.ndim != 2 || view.shape == nullptr || view.strides == nullptr || view.shape[0] != nchannels ||
        view.shape[1] != nsamples || view.itemsize != 8 || !is_float64_format(view.format)) {
        PyBuffer_Release(&view);
        Py_DECREF(arr);
        PyErr_SetString(PyExc_ValueError, "zeros() did not return a float64 matrix of shape (nchannels, nsamples)");
        return nullptr;
    }
    const Matrix m{static_cast<char*>(view.buf), view.strides[0], view.strides[1]};

    std::int32_t tag = 0;
    std::int64_t at = 0;  // offsets are not reported by this reader
    // The samples are calibrated and placed here, in C++, as they come from
    // the file (the shared rules in lma_format). The results, and the errors,
    // are exactly those of the numpy way of doing it per partial pulse (an
    // int16 array from the module attribute `empty` filled by one read,
    // `astype("float64")`, `- baseline`, `* gain`, then the slice assignment
    // `row[first:first + length] = values`), but without three temporary
    // arrays and a handful of Python calls per partial pulse; reading is about
    // 9x faster for it. `empty` is still called, only to raise numpy's own
    // error for a negative length.
    FileSource in{f};
    MatrixSink sink{m};
    const lma::Error e = lma::decode_event(in, h, sink, at, tag);
    const bool ok = !e;
    PyBuffer_Release(&view);
    if (!ok) {
        raise_error(e);
        Py_DECREF(arr);
        return nullptr;
    }

    PyObject* result = PyDict_New();
    PyObject* value = result ? PyLong_FromLong(tag) : nullptr;
    if (value == nullptr || PyDict_SetItem(result, g_str_tag, value) < 0) {
        Py_XDECREF(value);
        Py_XDECREF(result);
        Py_DECREF(arr);
        return nullptr;
    }
    Py_DECREF(value);
    for (std::int32_t i = 0; i < nchannels; ++i) {
        PyObject* row = PySequence_GetItem(arr, i);
        int r = row ? PyDict_SetItem(result, PyTuple_GET_ITEM(keys, i), row) : -1;
        Py_XDECREF(row);
        if (r < 0) {
            Py_DECREF(result);
            Py_DECREF(arr);
            return nullptr;
        }
    }
    Py_DECREF(arr);
    return result;
}

PyObject* iter_step(IterObject* it) {
    ReaderObject* self = reinterpret_cast<ReaderObject*>(it->reader);
    FILE* f = self->file;
    if (f == nullptr) {
        raise_closed();
        return nullptr;
    }
    if (!it->started) {
        it->started = true;
        it->ret = fseeko(f, static_cast<off_t>(self->header->pos_begin), SEEK_SET);
        if (it->ret != 0) {
            raise_seek(it->ret);
            return nullptr;
        }
    }
    if (std::fgetc(f) == EOF) return nullptr;  // end of the event part
    it->ret = fseeko(f, -1, SEEK_CUR);
    if (it->ret != 0) {
        raise_seek(it->ret);
        return nullptr;
    }
    return read_event(self);
}

PyObject* iter_next(PyObject* obj) {
    IterObject* it = reinterpret_cast<IterObject*>(obj);
    if (it->done || it->reader == nullptr) return nullptr;
    PyObject* reader = it->reader;
    Py_INCREF(reader);  // keep it alive across the Python calls below
    PyObject* result = iter_step(it);
    Py_DECREF(reader);
    if (result == nullptr) it->done = true;  // finished for good: end of file or error
    return result;
}

#ifndef Py_TPFLAGS_IMMUTABLETYPE
#define Py_TPFLAGS_IMMUTABLETYPE 0
#endif
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
#define Py_TPFLAGS_DISALLOW_INSTANTIATION 0
#endif

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iter_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {Py_tp_doc, const_cast<char*>("Iterator over the events of an LmaReader.")},
    {0, nullptr},
};

PyType_Spec iter_spec = {
    "ionarc.wavedeck._LmaEventIterator",
    static_cast<int>(sizeof(IterObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    iter_slots,
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_init, reinterpret_cast<void*>(reader_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(reader_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(reader_iter)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {Py_tp_doc, const_cast<char*>(reader_doc)},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "ionarc.wavedeck.LmaReader",
    static_cast<int>(sizeof(ReaderObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    reader_slots,
};

PyModuleDef wavedeck_module = {
    PyModuleDef_HEAD_INIT, "wavedeck", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool init_constants() {
    g_str_zeros = PyUnicode_InternFromString("zeros");
    g_str_empty = PyUnicode_InternFromString("empty");
    g_str_filename = PyUnicode_InternFromString("filename");
    g_str_tag = PyUnicode_InternFromString("tag");
    if (!g_str_zeros || !g_str_empty || !g_str_filename || !g_str_tag) return false;
    g_shape_kw = Py_BuildValue("{s:s}", "dtype", "float64");
    g_int16_kw = Py_BuildValue("{s:s}", "dtype", "int16");
    return g_shape_kw != nullptr && g_int16_kw != nullptr;
}

// PyModule_AddObject steals only on success.
bool add_object(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_wavedeck(void) {
    if (!init_constants()) return nullptr;
    if (g_iter_type == nullptr) {
        g_iter_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iter_spec));
        if (g_iter_type == nullptr) return nullptr;
    }
    PyObject* module = PyModule_Create(&wavedeck_module);
    if (module == nullptr) return nullptr;
    if (!add_object(module, "LmaReader", PyType_FromSpec(&reader_spec))) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    bool ok = add_object(module, "zeros", PyObject_GetAttrString(numpy, "zeros")) &&
              add_object(module, "empty", PyObject_GetAttrString(numpy, "empty")) &&
              add_object(module, "__all__", Py_BuildValue("[s]", "LmaReader"));
    Py_DECREF(numpy);
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_XDECREF(g_module);
    Py_INCREF(module);
    g_module = module;
    return module;
}
