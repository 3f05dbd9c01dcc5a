// Finding numpy's C API when a module is imported.
//
// pybind11 looks the API up at the first array a module touches, and lets go
// of the interpreter lock meanwhile under a guard whose destructor is
// noexcept. When that first touch is in a daemon thread as the interpreter
// shuts down, re-taking the lock ends the thread with a forced unwind, and the
// noexcept destructor turns it into std::terminate (see release_lock.hpp).
// Every module that uses numpy therefore looks the API up at import, on the
// importing thread.
#pragma once

#include <pybind11/numpy.h>

namespace ionarc {

inline void load_numpy_api() { pybind11::detail::npy_api::get(); }

}  // namespace ionarc
