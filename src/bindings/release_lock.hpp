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
#include <vector>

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

// Python objects that native work reads while the lock is released (arrays
// converted for the call, which nothing else may own). A thread ended while
// it re-takes the lock, as above, unwinds through their owner without the
// lock while the interpreter is torn down: dropping a reference then can free
// an object under the main thread. They are left to the exiting process
// instead; on every other path they are dropped as usual.
template <class T>
class kept : public std::vector<T> {
public:
    kept() = default;
    kept(const kept &) = delete;
    kept &operator=(const kept &) = delete;
    ~kept() {
        if (!PyGILState_Check())
            for (T &o : *this) o.release();
    }
};

}  // namespace ionarc
