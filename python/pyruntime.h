// SPDX-License-Identifier: Apache-2.0
// What every part of the module shares about the interpreter: running library calls
// without the GIL, knowing when a thread is inside one of our observer callbacks, and
// knowing when the interpreter is going away.
#ifndef PROTOCHAN_PYTHON_PYRUNTIME_H
#define PROTOCHAN_PYTHON_PYRUNTIME_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <type_traits>

namespace pcpy {

// Set by the atexit hook: from then on no library thread takes the GIL.
extern std::atomic<bool> g_bExiting;

// Whether this is a Python thread that must not take the GIL again: once the interpreter
// is on its way out, CPython ends a (daemon) thread that re-takes the GIL by unwinding it,
// and the unwinding would release Python objects without the GIL.
bool MustNotReturnToPython();

// Parks the calling thread until the process ends.
[[noreturn]] void Park();

// Runs fnCall with the GIL released. Not an RAII guard: see MustNotReturnToPython. A
// daemon thread that comes back while the interpreter exits is parked instead, as newer
// interpreters do themselves. fnCall must not throw.
template <class F> void WithoutGil(F&& fnCall) {
    static_assert(std::is_nothrow_invocable_v<F>, "a call without the GIL must not throw");
    PyThreadState* pState = PyEval_SaveThread();
    fnCall();
    if (MustNotReturnToPython())
        Park();
    PyEval_RestoreThread(pState);
}

// Depth of our observer callbacks on this thread: non-zero on one of the library's threads
// while it calls us. Close and RemoveObserver do not wait for the thread they run on, so
// teardown from here takes another road.
extern thread_local int t_nCallbackDepth;

class CCallbackScope {
public:
    CCallbackScope() { ++t_nCallbackDepth; }
    ~CCallbackScope() { --t_nCallbackDepth; }
    CCallbackScope(const CCallbackScope&) = delete;
    CCallbackScope& operator=(const CCallbackScope&) = delete;
};

// True once Python code can no longer be called from a thread of the library.
inline bool InterpreterGoing() {
    if (g_bExiting.load(std::memory_order_acquire))
        return true;
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

} // namespace pcpy

#endif // PROTOCHAN_PYTHON_PYRUNTIME_H
