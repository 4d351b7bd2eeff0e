// SPDX-License-Identifier: Apache-2.0
// The channel behind DiagChannel and BmChannel: Open, Close, Write and Read without the
// GIL, the last error read right after each call, and the observer that feeds the queue
// and the callbacks from the library's threads.
#include "pychannel.h"

#include "pyerrors.h"
#include "pyruntime.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace pcpy {

// Above zero while this thread is inside a call from the library to an observer. It is per thread
// because Close and the destructor must know whether they themselves run inside a callback, not
// whether some other thread does.
thread_local int t_nCallbackDepth = 0;
// Set once by CloseAll and not cleared again. The release store there pairs with the acquire load
// in MustNotReturnToPython, so a thread that sees true also sees g_ExitThread filled in.
std::atomic<bool> g_bExiting{false};

namespace {
std::thread::id g_ExitThread; // the thread that runs the exit hook, and then finalizes
} // namespace

// True once the exit hook has begun, for a thread that is neither inside a callback nor the one
// running the hook. A worker blocked in Read at exit gets true, the hook's own thread false. The
// flag has to be tested first, since g_ExitThread is a plain variable that is valid only after it.
bool MustNotReturnToPython() {
    return g_bExiting.load(std::memory_order_acquire) && t_nCallbackDepth == 0 &&
           std::this_thread::get_id() != g_ExitThread;
}

// Does not return: the thread sleeps until the process ends, and the loop starts a new sleep when
// a day has passed.
void Park() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// Every channel object, for the exit hook.
std::mutex g_mxRegistry;
// The weak pointers keep the registry from holding a channel alive. The raw pointer is the key
// because the destructor must find its entry when the weak pointer has already expired.
std::unordered_map<CPyChannel*, std::weak_ptr<CPyChannel>> g_Registry;

// The events that end a link. OnChannelEvent remembers the first of them, and a package iterator
// stops on it once its queue is empty.
bool IsLinkEnd(DWORD dwEvent) {
    return dwEvent == CHANNEL_EVENT_PEER_CLOSED || dwEvent == CHANNEL_EVENT_READ_ERROR ||
           dwEvent == CHANNEL_EVENT_WRITE_ERROR;
}

void ReleaseChannelOf(EProtocol eProtocol, IProtocolChannel* pChannel) {
    if (eProtocol == EProtocol::Diag)
        ReleaseDiagChannel(pChannel);
    else
        ReleaseBmChannel(pChannel);
}

// %g leaves out trailing zeros: 1500 gives "1.5 s" and 2000 gives "2 s".
std::string Seconds(DWORD dwMs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%g s", dwMs / 1000.0);
    return sz;
}

// Calls each callback; one that raises is reported through sys.unraisablehook and the
// others still run. With the GIL held.
void CallEach(const std::vector<py::object>& callbacks, const py::object& argument) {
    // Only Python errors are handled per callback. Another C++ exception leaves the loop, skips
    // the remaining callbacks and ends in the catch-all of the calling observer method.
    for (const py::object& callback : callbacks) {
        try {
            callback(argument);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(callback);
        }
    }
}

} // namespace

// ---- state shared with the observer ---------------------------------------------------

void CChannelState::BeginSession() {
    // Open calls this before it opens the channel, not after, so that packages and events arriving
    // during the open belong to the new session and are not wiped. Packages left from the last
    // session stay readable until then. The dropped count is kept.
    std::lock_guard<std::mutex> lock(m_mx);
    m_Queue.clear();
    m_dwLinkEvent = 0;
    m_dwLinkError = 0;
}

void CChannelState::EndSession() {
    {
        // The flag changes under the mutex that a waiting iterator holds while it tests its
        // condition. Without it the iterator could see the old value, miss the notification and
        // sleep on to the end of its slice.
        std::lock_guard<std::mutex> lock(m_mx);
        m_bOpen = false;
    }
    m_cvChanged.notify_all();
}

// Needs the GIL, which guards both lists. The flags go down first, so observer threads that test
// them from now on do not ask for the GIL; one already past the test finds an empty list.
void CChannelState::DropCallbacks() {
    m_bEventCallbacks = false;
    m_bPackageCallbacks = false;
    // Moved out first: a callback's destructor may run Python code that touches us.
    std::vector<py::object> events = std::move(m_EventCallbacks);
    std::vector<py::object> packages = std::move(m_PackageCallbacks);
    // A moved-from vector is only promised to be valid, not empty, so both are cleared explicitly.
    m_EventCallbacks.clear();
    m_PackageCallbacks.clear();
}

// ---- the observer, on the library's threads ------------------------------------------

DWORD CObserver::OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) {
    // Marks this thread as inside a callback until the method returns, so that a Close or a
    // channel destructor reached from Python code below does not wait for the very call it is
    // running in.
    CCallbackScope scope;
    CEvent event;
    event.dwCode = dwEvent;
    // A value is taken only from a package of at least four bytes. It is copied with memcpy
    // because the data need not be aligned for a DWORD.
    if (pPackage && pPackage->lpData && pPackage->dwSize >= sizeof(DWORD)) {
        event.bHasValue = true;
        std::memcpy(&event.dwValue, pPackage->lpData, sizeof(DWORD));
    }
    // The observer has to release the package, and does so before any Python code runs, as the
    // value has been copied by now.
    if (pPackage)
        pPackage->pfnRelease(pPackage);
    if (IsLinkEnd(dwEvent)) {
        {
            std::lock_guard<std::mutex> lock(m_pState->m_mx);
            // The first cause wins: when a write error follows a closed peer, the closed peer
            // stays recorded along with its value. BeginSession sets it back to 0.
            if (m_pState->m_dwLinkEvent == 0) {
                m_pState->m_dwLinkEvent = dwEvent;
                m_pState->m_dwLinkError = event.dwValue;
            }
        }
        m_pState->m_cvChanged.notify_all();
    }
    // The atomic flag spares the library's thread the GIL when no callback is registered, and the
    // second test keeps it from asking for the GIL of an interpreter that is shutting down.
    if (m_pState->m_bEventCallbacks.load() && !InterpreterGoing())
        CallEventCallbacks(event);
    return 0;
}

DWORD CObserver::OnChannelData(PackageBuffer* pPackage, DWORD) {
    CCallbackScope scope;
    DWORD dwOrder = 0;
    m_pChannel->GetProperty(0, PROP_ENDIAN, &dwOrder);
    // The second byte of the property is the header's byte order: 0x0100 gives 1, whatever the low
    // byte says. It is looked up on arrival, so a queued package keeps the order in force when it
    // came.
    CRawPackage package = CopyPackage(pPackage, ((dwOrder >> 8) & 0xFF) == ENDIAN_BIG);
    if (pPackage)
        pPackage->pfnRelease(pPackage);
    // Read once and kept, because the push below and the call at the end must agree. If the flag
    // were read again and had just been set, the callbacks would get a package that was already
    // moved into the queue.
    const bool bCallbacks = m_pState->m_bPackageCallbacks.load() && !InterpreterGoing();
    {
        std::lock_guard<std::mutex> lock(m_pState->m_mx);
        // With a limit of 0 nothing is queued and each package counts as dropped. The branch is
        // needed: the loop below would find 0 >= 0 true and pop from an empty queue.
        if (m_pState->m_nQueueLimit == 0) {
            ++m_pState->m_nQueueDropped;
        } else {
            // The oldest packages make room. With a limit of 3 and 3 queued, one is popped and
            // counted, and the new one brings the queue back to 3.
            while (m_pState->m_Queue.size() >= m_pState->m_nQueueLimit) {
                m_pState->m_Queue.pop_front();
                ++m_pState->m_nQueueDropped;
            }
            m_pState->m_Queue.push_back(bCallbacks ? package : std::move(package));
        }
    }
    m_pState->m_cvChanged.notify_all();
    if (bCallbacks)
        CallPackageCallbacks(package);
    return 0;
}

// The GIL is taken by hand, not by a guard whose destructor would run if CPython ended
// this thread while it waits for the GIL; nothing of Python's lives before it is held.
void CObserver::CallEventCallbacks(const CEvent& event) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    try {
        // A copy, because a callback may add or remove callbacks while the loop runs. It is
        // declared inside the try block so that its references are dropped while the GIL is still
        // held.
        std::vector<py::object> callbacks = m_pState->m_EventCallbacks;
        if (!callbacks.empty())
            CallEach(callbacks, py::cast(event));
    } catch (...) {
        // Nothing may reach the library's thread.
    }
    PyGILState_Release(gil);
}

void CObserver::CallPackageCallbacks(const CRawPackage& package) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    try {
        // Copied for the same reason as the event callbacks. The callbacks share one Python
        // package object, which is built only if the list still holds something.
        std::vector<py::object> callbacks = m_pState->m_PackageCallbacks;
        if (!callbacks.empty())
            CallEach(callbacks, MakePackage(m_eProtocol, package));
    } catch (...) {
    }
    PyGILState_Release(gil);
}

// ---- lifetime -----------------------------------------------------------------------

namespace {

// The library reads a Diag channel's multi-package table once, when the channel is made,
// from the file PROTOCHAN_TYPE_DEF names: the variable is set for that moment only, one
// channel at a time, and put back as it was.
constexpr const char* kTypeDefVariable = "PROTOCHAN_TYPE_DEF";
// Held from reading the old value to putting it back. Two overlapping makers could otherwise read
// each other's table, or restore the other's temporary value for good.
std::mutex g_mxTypeDef;

bool MakeDiagChannel(IProtocolChannel** ppChannel, const char* lpszTypeDef) {
    // Without a table of its own the channel is made under the environment as it stands, and the
    // lock is not needed.
    if (!lpszTypeDef)
        return CreateDiagChannel(ppChannel);
    std::lock_guard<std::mutex> lock(g_mxTypeDef);
    const char* lpszBefore = std::getenv(kTypeDefVariable);
    // The old value is copied because the pointer from getenv may no longer be valid after setenv.
    // An unset variable is remembered as nullopt, so that it is unset again and not left as an
    // empty string.
    const std::optional<std::string> before =
        lpszBefore ? std::optional<std::string>(lpszBefore) : std::nullopt;
    ::setenv(kTypeDefVariable, lpszTypeDef, 1);
    const bool bMade = CreateDiagChannel(ppChannel);
    if (before)
        ::setenv(kTypeDefVariable, before->c_str(), 1);
    else
        ::unsetenv(kTypeDefVariable);
    return bMade;
}

} // namespace

CPyChannel::CPyChannel(EProtocol eProtocol, const char* lpszTypeDef)
    : m_eProtocol(eProtocol), m_pState(std::make_shared<CChannelState>()) {
    const bool bMade = eProtocol == EProtocol::Diag ? MakeDiagChannel(&m_pChannel, lpszTypeDef)
                                                    : CreateBmChannel(&m_pChannel);
    if (!bMade || !m_pChannel)
        throw std::bad_alloc();
    // The observer shares the state through its own shared_ptr, so the state outlives this object
    // when the teardown finishes on another thread.
    m_pObserver = new CObserver(m_pState, m_pChannel, eProtocol);
    m_nObserverId = m_pChannel->AddObserver(m_pObserver);
}

CPyChannel::~CPyChannel() {
    {
        std::lock_guard<std::mutex> lock(g_mxRegistry);
        g_Registry.erase(this);
    }
    // With the GIL: a destructor runs from the object's deallocation or the exit hook.
    m_pState->DropCallbacks();
    // Package iterators hold the state, not the channel, and may outlive it. This wakes them and
    // lets them end.
    m_pState->EndSession();
    // The members are copied to locals so that the lambda captures values and not this: it may run
    // on a detached thread after the object is gone.
    IProtocolChannel* pChannel = m_pChannel;
    CObserver* pObserver = m_pObserver;
    const int32_t nObserverId = m_nObserverId;
    const EProtocol eProtocol = m_eProtocol;
    auto teardown = [=]() noexcept {
        // The order matters. The observer uses the channel pointer during its calls, so it is
        // removed and deleted before the channel is released.
        pChannel->Close();
        // From outside a callback this waits for a call to the observer in progress.
        pChannel->RemoveObserver(nObserverId);
        delete pObserver;
        ReleaseChannelOf(eProtocol, pChannel);
    };
    if (t_nCallbackDepth > 0) {
        // Dropped inside a callback (or collected there): Close and RemoveObserver would
        // not wait for this thread, which is still in a call to an observer, so another
        // thread finishes the job.
        try {
            std::thread(teardown).detach();
            return;
        } catch (...) {
            // No thread to be had: keep the observer rather than free it under a call.
            pChannel->Close();
            pChannel->RemoveObserver(nObserverId);
            ReleaseChannelOf(eProtocol, pChannel);
            return;
        }
    }
    // RemoveObserver can wait for a callback in progress, and that callback may itself be waiting
    // for the GIL. Holding the GIL here would block both for good.
    if (PyGILState_Check())
        WithoutGil(teardown);
    else
        teardown();
}

// Not part of the constructor, as the shared_ptr does not exist yet there. A channel that is not
// registered is not closed by the exit hook.
void CPyChannel::Register(const std::shared_ptr<CPyChannel>& pChannel) {
    std::lock_guard<std::mutex> lock(g_mxRegistry);
    g_Registry[pChannel.get()] = pChannel;
}

void CPyChannel::CloseAll() {
    // Written before the flag: the release store publishes this plain variable to the threads that
    // read it after seeing the flag.
    g_ExitThread = std::this_thread::get_id();
    g_bExiting.store(true, std::memory_order_release);
    // Strong references are gathered under the lock and closed after it is released. Close can
    // wait for a callback, and that callback may destroy another channel, whose destructor needs
    // the same mutex.
    std::vector<std::shared_ptr<CPyChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(g_mxRegistry);
        for (auto& entry : g_Registry) {
            if (auto pChannel = entry.second.lock())
                channels.push_back(std::move(pChannel));
        }
    }
    for (auto& pChannel : channels)
        pChannel->Close();
}

// Py_VISIT names its arguments visit and arg.
int CPyChannel::Traverse(visitproc visit, void* arg) {
    // Reports the callbacks to Python's cycle collector, so that a channel and a callback that
    // refers back to it can be found as garbage together. Py_VISIT returns from this method at
    // once when visit gives a non-zero result.
    for (const py::object& callback : m_pState->m_EventCallbacks)
        Py_VISIT(callback.ptr());
    for (const py::object& callback : m_pState->m_PackageCallbacks)
        Py_VISIT(callback.ptr());
    return 0;
}

// ---- Open and Close -----------------------------------------------------------------

namespace {

// Whether the reason a failed Open left may pass while the device comes: a port that is not
// there yet, a connection refused, a device that is busy or not yet ours (udev sets the
// permissions a moment after the node appears). A refused argument, a path that is no
// terminal, no memory do not.
bool MayPass(int nError) {
    // 0 means that the library left no reason, and it is not retried. ENOENT and ECONNREFUSED, for
    // example, reach the default and are.
    switch (nError) {
    case 0:
    case EINVAL:
    case ENOTTY:
    case ENOTSUP:
    case ENOMEM:
    case EISCONN:
        return false;
    default:
        return true;
    }
}

// How often a device that is not there yet is tried again.
constexpr auto kRetry = std::chrono::milliseconds(100);

// The negated comparison also refuses NaN. The upper bound of 1e7 s, about 115 days, keeps the
// deadline within range: it is 1e16 ticks on a nanosecond clock, where 64 bits hold about 9.2e18.
void CheckWait(double dWait) {
    if (!(dWait >= 0) || !std::isfinite(dWait) || dWait > 1e7)
        throw py::value_error("wait is how many seconds to wait for the device: 0 or more");
}

} // namespace

// Tries at least once, then again until the open succeeds, the error is one that will not pass, or
// the deadline is reached. With a wait of 0 the deadline is the start, so the first failure
// raises. Errors are raised only after each lambda has returned and the GIL is held again.
void CPyChannel::Open(OpenArgument& arg, const std::string& target, double dWait) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dWait));
    for (;;) {
        bool bAlready = false;
        BOOL bOpened = FALSE;
        int nError = 0;
        WithoutGil([&]() noexcept {
            // Taken after the GIL is given up. A Close on another thread can hold this mutex while
            // it waits for a callback that needs the GIL.
            std::lock_guard<std::mutex> lock(m_mxLifecycle);
            {
                // An inner scope, because BeginSession locks the same non-recursive mutex a few
                // steps later.
                std::lock_guard<std::mutex> stateLock(m_pState->m_mx);
                bAlready = m_pState->m_bOpen;
            }
            if (bAlready)
                return;
            m_pState->BeginSession();
            // Cleared first, so that a failure which sets no errno reads as 0 and not as a
            // leftover from an earlier call.
            errno = 0;
            bOpened = m_pChannel->Open(&arg);
            nError = bOpened ? 0 : errno;
            if (bOpened) {
                std::lock_guard<std::mutex> stateLock(m_pState->m_mx);
                m_pState->m_bOpen = true;
            }
        });
        if (bAlready)
            Raise(Errors().error, 0, "the channel is already open to " + m_Target);
        // The target is stored only on success, so a failed or refused Open leaves the name of the
        // earlier one in place.
        if (bOpened) {
            m_Target = target;
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!MayPass(nError) || now >= deadline) {
            std::string message = "cannot open " + target;
            if (nError != 0)
                message += ": " + OsMessage(nError);
            // An error that cannot pass ends the loop without waiting out the time, so its message
            // does not claim a wait.
            if (dWait > 0 && MayPass(nError))
                message += " (waited " + Seconds(static_cast<DWORD>(dWait * 1000)) + ")";
            Raise(Errors().open, nError, message, {{"target", py::str(target)}});
        }
        // The last pause is cut to what remains: with 30 ms left it sleeps 30 ms and then makes a
        // final try. The lifecycle mutex is free meanwhile, so another thread can open or close
        // the channel between tries.
        const Clock::duration pause = std::min<Clock::duration>(kRetry, deadline - now);
        WithoutGil([&]() noexcept { std::this_thread::sleep_for(pause); });
        // Ctrl-C ends the wait.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

void CPyChannel::OpenTcp(const std::string& host, long long nPort, double dTimeout, double dWait) {
    WithoutNul(host, "the host");
    if (nPort < 1 || nPort > 65535)
        throw py::value_error("port must be 1 to 65535, not " + std::to_string(nPort));
    if (!(dTimeout > 0))
        throw py::value_error("the connect time-out must be more than 0 s");
    CheckWait(dWait);
    const std::string target = host + ":" + std::to_string(nPort);
    in_addr address{};
    // A dotted IPv4 address is used as it is; anything else goes to the resolver. That can block
    // for long, so it runs without the GIL, and its failure is raised after the lambda.
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        int nResult = 0;
        WithoutGil([&]() noexcept {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* pFound = nullptr;
            nResult = getaddrinfo(host.c_str(), nullptr, &hints, &pFound);
            if (nResult == 0 && pFound)
                address = reinterpret_cast<sockaddr_in*>(pFound->ai_addr)->sin_addr;
            if (pFound)
                freeaddrinfo(pFound);
        });
        if (nResult != 0)
            Raise(Errors().open, 0,
                  "cannot open " + target + ": no IPv4 address for " + host + " (" +
                      gai_strerror(nResult) + ")",
                  {{"target", py::str(target)}});
    }
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED;
    arg.dwPortNum = static_cast<DWORD>(nPort);
    arg.dwAddress = ntohl(address.s_addr);
    arg.dwConnectTimeout = TimeoutMs(dTimeout);
    if (arg.dwConnectTimeout == 0)
        arg.dwConnectTimeout = 1; // 0 would mean the module's default
    Open(arg, target, dWait);
}

void CPyChannel::OpenSerial(const std::string& path, long long nBaud, double dWait) {
    if (path.empty())
        throw py::value_error("the serial device path is empty");
    WithoutNul(path, "the serial device path");
    if (nBaud < 1 || nBaud > 0xFFFFFFFFLL)
        throw py::value_error("the baud rate must be a positive 32-bit number");
    CheckWait(dWait);
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED;
    arg.dwBaudrate = static_cast<DWORD>(nBaud);
    // Points into path, which the caller keeps alive until Open has returned, retries included.
    arg.lpszDevicePath = path.c_str();
    Open(arg, path + " at " + std::to_string(nBaud) + " baud", dWait);
}

void CPyChannel::Close() {
    WithoutGil([&]() noexcept {
        // Left unlocked at first, because a callback may only try the lock while any other caller
        // waits for it. A callback whose try fails returns with the channel possibly still open.
        std::unique_lock<std::mutex> lock(m_mxLifecycle, std::defer_lock);
        if (t_nCallbackDepth > 0) {
            // Another thread is closing (or opening) it and may be waiting for this very
            // callback to return: that Close does the work.
            if (!lock.try_lock())
                return;
        } else {
            lock.lock();
        }
        m_pChannel->Close();
        // The session ends after the library's Close, so packages delivered up to then are queued
        // before the iterators see the channel as closed.
        m_pState->EndSession();
    });
}

// Tells whether Open succeeded and Close has not run since. A link that ended by itself leaves
// this true, and the channel must be closed before Open works again.
bool CPyChannel::IsOpen() {
    std::lock_guard<std::mutex> lock(m_pState->m_mx);
    return m_pState->m_bOpen;
}

void CPyChannel::Clear() {
    WithoutGil([&]() noexcept { m_pChannel->Clear(); });
}

// ---- Write and Read -----------------------------------------------------------------

bool CPyChannel::BigHeader() {
    // Touches no Python object, as Read and Request call it without the GIL.
    DWORD dwOrder = 0;
    m_pChannel->GetProperty(0, PROP_ENDIAN, &dwOrder);
    return ((dwOrder >> 8) & 0xFF) == ENDIAN_BIG;
}

py::object CPyChannel::Write(const void* pRequest, DWORD dwSize, bool bCondition, bool bDropStale) {
    WriteArgument arg{};
    // bDropStale counts only together with bCondition; without a condition it is ignored.
    arg.nAction = !bCondition ? WRITE_NO_CONDITION
                              : (bDropStale ? WRITE_REMOVE_SATISFIED : WRITE_WITH_CONDITION);
    arg.nCondId = -1;
    arg.pData = const_cast<void*>(pRequest);
    DWORD n = 0;
    int nError = 0;
    WithoutGil([&]() noexcept {
        // 0 is the failure value. On success with a condition, the library has put the new id into
        // arg.nCondId, which is what Python gets back.
        n = m_pChannel->Write(&arg, dwSize, 0);
        nError = n ? 0 : errno; // before anything else can change it
    });
    if (n == 0)
        RaiseFailure(nError, false, -1, 0, py::tuple());
    if (!bCondition)
        return py::none();
    return py::int_(arg.nCondId);
}

py::tuple CPyChannel::Read(std::optional<long long> condId, std::optional<double> timeout) {
    // A missing id becomes -1, which a caller cannot pass as a number, since negative ids are
    // refused below.
    const long long nCondId = condId.value_or(-1);
    if (condId && (nCondId < 0 || nCondId > INT32_MAX))
        throw py::value_error("a condition id is 0 or more, not " + std::to_string(nCondId));
    const DWORD dwTimeout = TimeoutMs(timeout);
    ReadArgument arg{};
    arg.nCondId = static_cast<int32_t>(nCondId);
    PackageBuffer* pPackage = nullptr;
    arg.ppPackage = &pPackage;
    DWORD nRead = 0;
    int nError = 0;
    CRawPackage package;
    WithoutGil([&]() noexcept {
        nRead = m_pChannel->Read(&arg, 1, dwTimeout, 0);
        nError = nRead == 1 ? 0 : errno;
        if (nRead == 1) {
            package = CopyPackage(pPackage, BigHeader());
            // The package goes back to the library once copied. The copy is a CRawPackage because
            // Python objects may not be made until the GIL is held again.
            m_pChannel->FreePackage(pPackage);
        }
    });
    if (nRead != 1)
        RaiseFailure(nError, true, nCondId, dwTimeout, py::tuple());
    // Read updates the id in arg: -1 means no further package is due and becomes None, any other
    // value is the id to pass to the next Read.
    py::object next =
        arg.nCondId == -1 ? py::object(py::none()) : py::object(py::int_(arg.nCondId));
    return py::make_tuple(MakePackage(m_eProtocol, std::move(package)), next);
}

// Writes and reads under a single release of the GIL. The time-out holds for each package, not for
// the whole answer: with 2 s, an answer of three packages may take nearly 6 s.
py::object CPyChannel::Request(const void* pRequest, DWORD dwSize, std::optional<double> timeout) {
    const DWORD dwTimeout = TimeoutMs(timeout);
    WriteArgument write{WRITE_WITH_CONDITION, -1, const_cast<void*>(pRequest)};
    DWORD nWritten = 0;
    int nError = 0;
    std::vector<CRawPackage> packages;
    WithoutGil([&]() noexcept {
        nWritten = m_pChannel->Write(&write, dwSize, 0);
        if (nWritten == 0) {
            nError = errno;
            return;
        }
        ReadArgument read{write.nCondId, nullptr, nullptr};
        // Each package of a multi-package answer comes under the same id, which Read
        // turns to -1 with the last one.
        do {
            PackageBuffer* pPackage = nullptr;
            read.ppPackage = &pPackage;
            if (m_pChannel->Read(&read, 1, dwTimeout, 0) != 1) {
                nError = errno;
                return;
            }
            packages.push_back(CopyPackage(pPackage, BigHeader()));
            m_pChannel->FreePackage(pPackage);
        } while (read.nCondId != -1);
    });
    // Built before the failures are looked at, so that a time-out in the middle of an answer can
    // hand over the packages that did arrive.
    py::list received;
    for (CRawPackage& package : packages)
        received.append(MakePackage(m_eProtocol, std::move(package)));
    if (nWritten == 0)
        RaiseFailure(nError, false, -1, 0, py::tuple());
    if (nError != 0 || received.empty())
        RaiseFailure(nError, true, write.nCondId, dwTimeout, py::tuple(received));
    return MakeResponse(received);
}

// Turns the errno of a failed call into a Python exception. The cases have no break because Raise
// and RaiseLinkClosed do not return. The packages are attached only to time-outs; other failures
// drop them.
void CPyChannel::RaiseFailure(int nError, bool bRead, long long nCondId, DWORD dwTimeout,
                              py::object packages) {
    switch (nError) {
    case ETIMEDOUT:
        if (bRead)
            Raise(Errors().timeout, ETIMEDOUT,
                  dwTimeout == 0 ? std::string("no answer waiting")
                                 : "no answer within " + Seconds(dwTimeout),
                  {{"packages", std::move(packages)}});
        Raise(Errors().timeout, ETIMEDOUT,
              "the link did not take the request within the write time-out",
              {{"packages", std::move(packages)}});
    case EINVAL:
        if (bRead)
            Raise(Errors().error, EINVAL,
                  "no request waits for an answer under condition id " + std::to_string(nCondId));
        Raise(Errors().error, EINVAL,
              "the channel refused the request: the codec cannot frame it or the link below "
              "cannot carry it");
    case EAGAIN:
        Raise(Errors().error, EAGAIN,
              "the device's byte order is being detected: only a Diag probe of type 0 or raw "
              "data can go out until it is known");
    case ENOMEM:
        Raise(Errors().error, ENOMEM, "no memory for the request");
    case 0:
        Raise(Errors().error, 0,
              std::string(bRead ? "Read" : "Write") + " failed and the library gave no reason");
    default:
        RaiseLinkClosed(nError);
    }
}

// Picks the most telling cause in a fixed order: the call was cancelled, the channel is not open,
// the link's recorded end, and last the errno of the call itself.
void CPyChannel::RaiseLinkClosed(int nError) {
    DWORD dwState = 0;
    m_pChannel->GetProperty(0, PROP_LINK_STATE, &dwState);
    // The channel keeps the link's last system error; the event's value stands in for a
    // channel too old to serve the property.
    DWORD dwLinkError = 0;
    m_pChannel->GetProperty(0, PROP_LINK_ERROR, &dwLinkError);
    bool bOpen = false;
    {
        std::lock_guard<std::mutex> lock(m_pState->m_mx);
        if (dwLinkError == 0)
            dwLinkError = m_pState->m_dwLinkError;
        bOpen = m_pState->m_bOpen;
    }
    const py::object state = py::int_(dwState);
    // Tested before the open flag, because a Close that cancelled the call may already have
    // cleared it, and the message would then say only that the channel is not open.
    if (nError == ECANCELED)
        Raise(Errors().linkClosed, nError, "the channel was closed while the call waited",
              {{"link_state", state}});
    if (!bOpen || nError == ENOTCONN)
        Raise(Errors().linkClosed, ENOTCONN, "the channel is not open", {{"link_state", state}});
    switch (dwState) {
    case CHANNEL_EVENT_PEER_CLOSED:
        Raise(Errors().linkClosed, EPIPE, "the device closed the link to " + m_Target,
              {{"link_state", state}});
    case CHANNEL_EVENT_READ_ERROR:
    case CHANNEL_EVENT_WRITE_ERROR: {
        // The link's own error is preferred to the errno of this call, which may only say that the
        // link was gone.
        const int nCode = dwLinkError != 0 ? static_cast<int>(dwLinkError) : nError;
        Raise(Errors().linkClosed, nCode,
              std::string(dwState == CHANNEL_EVENT_READ_ERROR ? "reading from " : "writing to ") +
                  m_Target + " failed: " + OsMessage(nCode),
              {{"link_state", state}});
    }
    default:
        break;
    }
    Raise(Errors().linkClosed, nError, "writing to " + m_Target + " failed: " + OsMessage(nError),
          {{"link_state", state}});
}

// ---- unsolicited packages and callbacks ---------------------------------------------

namespace {

// packages(): the queue's packages until the channel closes, the link ends or nothing
// came within the time-out.
class CPackageIterator {
public:
    CPackageIterator(std::shared_ptr<CChannelState> pState, EProtocol eProtocol,
                     std::optional<double> timeout)
        : m_pState(std::move(pState)), m_eProtocol(eProtocol), m_Timeout(timeout) {
        // The negated comparison refuses NaN along with negative numbers.
        if (timeout && !(*timeout >= 0))
            throw py::value_error("a time-out is 0 s or more");
    }

    py::object Next() {
        using Clock = std::chrono::steady_clock;
        // Waits in slices, so that Ctrl-C reaches the main thread while it waits.
        constexpr auto kSlice = std::chrono::milliseconds(100);
        const bool bLimited = m_Timeout && std::isfinite(*m_Timeout);
        // Worked out anew in each call, so the time-out limits the gap between two packages and
        // not the whole iteration. None and infinity both give a deadline that is not reached.
        const Clock::time_point deadline =
            bLimited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(*m_Timeout))
                     : Clock::time_point::max();
        while (!m_bDone) {
            bool bGot = false;
            CRawPackage package;
            WithoutGil([&]() noexcept {
                std::unique_lock<std::mutex> lock(m_pState->m_mx);
                const Clock::time_point now = Clock::now();
                // Waits for a slice or for what is left, whichever is shorter: 30 ms when 30 ms
                // remain, 100 ms when 5 s remain.
                const Clock::time_point until = deadline - now < kSlice ? deadline : now + kSlice;
                m_pState->m_cvChanged.wait_until(lock, until, [&] {
                    return !m_pState->m_Queue.empty() || !m_pState->m_bOpen ||
                           m_pState->m_dwLinkEvent != 0;
                });
                // The queue is looked at before the reasons to stop, so packages that came before
                // a close or a link end are still handed out.
                if (!m_pState->m_Queue.empty()) {
                    package = std::move(m_pState->m_Queue.front());
                    m_pState->m_Queue.pop_front();
                    bGot = true;
                } else if (!m_pState->m_bOpen || m_pState->m_dwLinkEvent != 0 ||
                           Clock::now() >= deadline) {
                    // Stays set: an iterator that has ended keeps raising StopIteration, even
                    // after the channel is opened again.
                    m_bDone = true;
                }
            });
            if (bGot)
                return MakePackage(m_eProtocol, std::move(package));
            if (!m_bDone && PyErr_CheckSignals() != 0)
                throw py::error_already_set();
        }
        throw py::stop_iteration();
    }

private:
    std::shared_ptr<CChannelState> m_pState;
    EProtocol m_eProtocol;
    std::optional<double> m_Timeout;
    bool m_bDone = false;
};

// Runs with the GIL, which guards the list. Returning the callback lets the method serve as a
// decorator.
py::object AddCallback(std::vector<py::object>& callbacks, std::atomic<bool>& bFlag,
                       py::object callback) {
    if (!PyCallable_Check(callback.ptr()))
        throw py::type_error("the callback must be callable");
    bool bKnown = false;
    // Compared with Python's == and not by identity, because each access to a bound method makes a
    // new object. Adding the same method twice keeps one entry.
    for (const py::object& known : callbacks)
        bKnown = bKnown || known.equal(callback);
    if (!bKnown)
        callbacks.push_back(callback);
    bFlag = true;
    return callback;
}

bool RemoveCallback(std::vector<py::object>& callbacks, std::atomic<bool>& bFlag,
                    const py::object& callback) {
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
        if (it->equal(callback)) {
            // Keeps the last reference until the method returns. A destructor it sets off may run
            // Python code, which then finds the list and the flag already up to date.
            py::object gone = std::move(*it);
            callbacks.erase(it);
            bFlag = !callbacks.empty();
            return true;
        }
    }
    return false;
}

} // namespace

py::object CPyChannel::Packages(std::optional<double> timeout) {
    // The iterator gets the shared state and not the channel, so holding an iterator does not keep
    // the channel open.
    return py::cast(CPackageIterator(m_pState, m_eProtocol, timeout));
}

py::object CPyChannel::OnEvent(py::object callback) {
    return AddCallback(m_pState->m_EventCallbacks, m_pState->m_bEventCallbacks,
                       std::move(callback));
}

bool CPyChannel::OffEvent(const py::object& callback) {
    return RemoveCallback(m_pState->m_EventCallbacks, m_pState->m_bEventCallbacks, callback);
}

py::object CPyChannel::OnPackage(py::object callback) {
    return AddCallback(m_pState->m_PackageCallbacks, m_pState->m_bPackageCallbacks,
                       std::move(callback));
}

bool CPyChannel::OffPackage(const py::object& callback) {
    return RemoveCallback(m_pState->m_PackageCallbacks, m_pState->m_bPackageCallbacks, callback);
}

// ---- properties ---------------------------------------------------------------------

DWORD CPyChannel::GetProperty(DWORD dwPropId) {
    DWORD dwValue = 0;
    if (!m_pChannel->GetProperty(0, dwPropId, &dwValue))
        Raise(Errors().error, 0,
              "the channel has no readable property " + std::to_string(dwPropId));
    return dwValue;
}

void CPyChannel::SetProperty(DWORD dwPropId, long long nValue) {
    // Checked before the cast, which would otherwise turn -1 into 0xFFFFFFFF and drop the upper
    // bits of larger numbers.
    if (nValue < 0 || nValue > 0xFFFFFFFFLL)
        throw py::value_error("a property value is a 32-bit unsigned number");
    if (!m_pChannel->SetProperty(0, dwPropId, static_cast<uintptr_t>(nValue)))
        Raise(Errors().error, 0,
              "the channel has no settable property " + std::to_string(dwPropId));
}

void CPyChannel::ConfigLog(DWORD dwLevel, std::optional<std::wstring> name, DWORD dwType) {
    if (name && name->find(L'\0') != std::wstring::npos)
        throw py::value_error("the log name holds a NUL character, which would end it early");
    BOOL bDone = FALSE;
    WithoutGil([&]() noexcept {
        bDone = m_pChannel->ConfigLog(name ? name->c_str() : nullptr, dwType, dwLevel, 0, 0);
    });
    if (!bDone)
        Raise(Errors().error, 0, "the log could not be opened");
}

std::string CPyChannel::ByteOrder() {
    return OrderName(GetProperty(PROP_ENDIAN) & 0xFF);
}

void CPyChannel::SetByteOrder(const std::string& order) {
    // The property packs two orders, the payload's in the low byte and the header's above it. Only
    // the low byte changes: 0x0102 with a new value of 1 becomes 0x0101.
    const DWORD dwValue = (GetProperty(PROP_ENDIAN) & 0xFF00) | OrderValue(order, true);
    SetProperty(PROP_ENDIAN, dwValue);
}

std::string CPyChannel::HeaderByteOrder() {
    return OrderName((GetProperty(PROP_ENDIAN) >> 8) & 0xFF);
}

void CPyChannel::SetHeaderByteOrder(const std::string& order) {
    // The counterpart for the header; the shift binds tighter than the or. 0x0002 with a new value
    // of 1 becomes 0x0102.
    const DWORD dwValue = (GetProperty(PROP_ENDIAN) & 0xFF) | OrderValue(order, false) << 8;
    SetProperty(PROP_ENDIAN, dwValue);
}

std::optional<double> CPyChannel::WriteTimeout() {
    const DWORD dwMs = GetProperty(PROP_WRITE_TIMEOUT);
    // The value TimeoutMs gives for None, so a limit of None reads back as None; 2500 reads back
    // as 2.5.
    if (dwMs == 0xFFFFFFFF)
        return std::nullopt;
    return dwMs / 1000.0;
}

void CPyChannel::SetWriteTimeout(std::optional<double> seconds) {
    if (seconds && !(*seconds > 0))
        throw py::value_error("the write time-out must be more than 0 s, or None for no limit");
    DWORD dwMs = TimeoutMs(seconds);
    if (dwMs == 0)
        dwMs = 1; // 0 would mean the default
    SetProperty(PROP_WRITE_TIMEOUT, dwMs);
}

size_t CPyChannel::QueueLimit() {
    std::lock_guard<std::mutex> lock(m_pState->m_mx);
    return m_pState->m_nQueueLimit;
}

void CPyChannel::SetQueueLimit(long long nLimit) {
    if (nLimit < 0)
        throw py::value_error("the queue limit is 0 or more");
    std::lock_guard<std::mutex> lock(m_pState->m_mx);
    m_pState->m_nQueueLimit = static_cast<size_t>(nLimit);
    // A lower limit takes effect at once, oldest first: going to 2 with 5 queued drops 3 and
    // counts them. A limit of 0 empties the queue.
    while (m_pState->m_Queue.size() > m_pState->m_nQueueLimit) {
        m_pState->m_Queue.pop_front();
        ++m_pState->m_nQueueDropped;
    }
}

// A running total over the channel's life, not per session. Packages that BeginSession clears away
// are not in it.
uint64_t CPyChannel::QueueDropped() {
    std::lock_guard<std::mutex> lock(m_pState->m_mx);
    return m_pState->m_nQueueDropped;
}

std::string CPyChannel::Repr(const char* pszClass) {
    if (IsOpen())
        return std::string("<") + pszClass + " open to " + m_Target + ">";
    return std::string("<") + pszClass + " closed>";
}

// ---- requests and values ------------------------------------------------------------

namespace {

void CheckRange(long long nValue, long long nMax, const char* pszName) {
    if (nValue < 0 || nValue > nMax)
        throw py::value_error(std::string(pszName) + " must be 0 to " + std::to_string(nMax) +
                              ", not " + std::to_string(nValue));
}

// Without the check a payload of 65536 bytes would narrow to a length of 0.
WORD PayloadLength(size_t nPayload) {
    if (nPayload > 0xFFFF)
        throw py::value_error("a payload holds at most 65535 bytes, not " +
                              std::to_string(nPayload));
    return static_cast<WORD>(nPayload);
}

} // namespace

// The request only points to the payload, so the caller must keep the bytes alive until it has
// been sent or encoded.
DiagRequest MakeDiagRequest(long long nType, long long nSubtype, const BYTE* pPayload,
                            size_t nPayload, std::optional<long long> sn) {
    CheckRange(nType, 0xFF, "type");
    CheckRange(nSubtype, 0xFF, "subtype");
    if (sn)
        CheckRange(*sn, 0xFFFFFFFFLL, "sn");
    DiagRequest request{};
    // A missing sn is sent as 0xFFFFFFFF, so passing 4294967295 has the same effect as passing
    // none.
    request.dwSn = sn ? static_cast<DWORD>(*sn) : 0xFFFFFFFF;
    request.wLength = PayloadLength(nPayload);
    request.byType = static_cast<BYTE>(nType);
    request.bySubtype = static_cast<BYTE>(nSubtype);
    request.pPayload = pPayload;
    return request;
}

BmRequest MakeBmRequest(long long nType, const BYTE* pPayload, size_t nPayload) {
    CheckRange(nType, 0xFFFF, "type");
    BmRequest request{};
    request.wType = static_cast<WORD>(nType);
    request.wLength = PayloadLength(nPayload);
    request.pPayload = pPayload;
    return request;
}

// Returns its argument, not a copy, so the result is valid only as long as the string passed in.
const std::string& WithoutNul(const std::string& text, const char* pszWhat) {
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string(pszWhat) +
                              " holds a NUL character, which would end it early");
    return text;
}

DWORD TimeoutMs(std::optional<double> seconds) {
    if (!seconds || std::isinf(*seconds))
        return 0xFFFFFFFF;
    if (!(*seconds >= 0))
        throw py::value_error("a time-out is 0 s or more, or None to wait without limit");
    const double dMs = std::ceil(*seconds * 1000.0);
    return dMs >= 0xFFFFFFFE ? 0xFFFFFFFE : static_cast<DWORD>(dMs);
}

CBytes::CBytes(const py::handle& object) {
    // PyBUF_SIMPLE asks for one contiguous block of bytes. If this fails the constructor throws,
    // the destructor does not run, and the unfilled view is not released.
    if (PyObject_GetBuffer(object.ptr(), &m_View, PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
}

CBytes::~CBytes() {
    // Needs the GIL. Until this runs the buffer's owner stays locked against resizing, as a
    // bytearray is, so the pointer remains valid.
    PyBuffer_Release(&m_View);
}

// Without this registration the cast in Packages would fail at run time. No constructor is bound,
// so Python code gets an iterator only from a channel.
void BindIterator(py::module_& module) {
    py::class_<CPackageIterator>(module, "PackageIterator",
                                 "The unsolicited packages of a channel, as packages() gives them.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &CPackageIterator::Next);
}

} // namespace pcpy
