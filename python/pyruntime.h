// What every part of the module shares about the interpreter: running library calls
// without the GIL, knowing when a thread is inside one of our observer callbacks, and
// knowing when the interpreter is going away.
#ifndef PROTOCHAN_PYTHON_PYRUNTIME_H
#define PROTOCHAN_PYTHON_PYRUNTIME_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <type_traits>

namespace pcpy {

// Runs fnCall with the GIL released. Not an RAII guard on purpose: when a daemon thread
// re-takes the GIL while the interpreter finalizes, CPython ends that thread by unwinding
// it, which must not start inside a destructor. fnCall must not throw.
template <class F> void WithoutGil(F&& fnCall) {
    static_assert(std::is_nothrow_invocable_v<F>, "a call without the GIL must not throw");
    PyThreadState* pState = PyEval_SaveThread();
    fnCall();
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

// Set by the atexit hook: from then on no library thread takes the GIL.
extern std::atomic<bool> g_bExiting;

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
