// Releasing the interpreter lock around native work.
//
// Like pybind11's gil_scoped_release, but safe for a daemon thread that is
// still inside native work when the interpreter shuts down. Python 3.11-3.13
// end such a thread with pthread_exit() while it re-takes the lock; glibc
// implements that as a forced unwind of the thread's stack, and a forced
// unwind that leaves a noexcept destructor terminates the whole process. This
// destructor is therefore not noexcept, so the unwind passes through it and the
// thread ends quietly. It never throws anything else.
//
// Use it as a scope guard (or as pybind11::call_guard<ionarc::release_lock>)
// in code that holds the lock on entry and wants it back on exit.
#pragma once

#include <Python.h>

#include <exception>

namespace ionarc {

class release_lock {
public:
    // Before letting go of the lock, make sure this thread's C++ exception
    // state exists: the runtime allocates it at a thread's first exception,
    // and a failure there aborts the process, so a call that runs out of
    // memory could not end in MemoryError.
    release_lock() : state_((touch_exception_state(), PyEval_SaveThread())) {}
    // NOLINTNEXTLINE(bugprone-exception-escape): see above, deliberately not noexcept.
    ~release_lock() noexcept(false) { PyEval_RestoreThread(state_); }

    release_lock(const release_lock &) = delete;
    release_lock &operator=(const release_lock &) = delete;

private:
    static void touch_exception_state() {
        volatile int pending = std::uncaught_exceptions();  // declared pure: keep the read
        (void)pending;
    }

    PyThreadState *state_;
};

}  // namespace ionarc
