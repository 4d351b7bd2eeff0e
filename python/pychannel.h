// SPDX-License-Identifier: Apache-2.0
// DiagChannel and BmChannel: an IProtocolChannel with an observer of ours, which copies
// unsolicited packages into a queue for packages() and calls the Python callbacks.
#ifndef PROTOCHAN_PYTHON_PYCHANNEL_H
#define PROTOCHAN_PYTHON_PYCHANNEL_H

#include "pypackage.h"

#include "protochan.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pcpy {

namespace py = pybind11;

// What the observer shares with the Python object; it outlives both.
class CChannelState {
public:
    static constexpr size_t kDefaultQueueLimit = 1024;

    // Unsolicited packages for packages(), the session and the link's end: under m_mx.
    std::mutex m_mx;
    std::condition_variable m_cvChanged;
    std::deque<CRawPackage> m_Queue;
    size_t m_nQueueLimit = kDefaultQueueLimit;
    uint64_t m_nQueueDropped = 0;
    bool m_bOpen = false;
    DWORD m_dwLinkEvent = 0; // the first CHANNEL_EVENT_* that ended the link
    DWORD m_dwLinkError = 0; // its system error code (read and write errors)

    // The callbacks: touched only with the GIL held. The flags let a library thread skip
    // the GIL when nobody listens.
    std::vector<py::object> m_EventCallbacks;
    std::vector<py::object> m_PackageCallbacks;
    std::atomic<bool> m_bEventCallbacks{false};
    std::atomic<bool> m_bPackageCallbacks{false};

    void BeginSession();
    void EndSession();
    // Drops the callbacks; with the GIL held.
    void DropCallbacks();
};

class CObserver final : public IProtocolObserver {
public:
    CObserver(std::shared_ptr<CChannelState> pState, IProtocolChannel* pChannel,
              EProtocol eProtocol)
        : m_pState(std::move(pState)), m_pChannel(pChannel), m_eProtocol(eProtocol) {}
    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override;
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) override;

private:
    void CallEventCallbacks(const CEvent& event);
    void CallPackageCallbacks(const CRawPackage& package);

    std::shared_ptr<CChannelState> m_pState;
    IProtocolChannel* m_pChannel;
    EProtocol m_eProtocol;
};

class CPyChannel {
public:
    // A Diag channel reads its multi-package table from lpszTypeDef when it is given.
    explicit CPyChannel(EProtocol eProtocol, const char* lpszTypeDef = nullptr);
    virtual ~CPyChannel();
    CPyChannel(const CPyChannel&) = delete;
    CPyChannel& operator=(const CPyChannel&) = delete;

    // Each makes the object known to the exit hook.
    static void Register(const std::shared_ptr<CPyChannel>& pChannel);
    // The exit hook: closes every channel still open.
    static void CloseAll();

    // dWait: how many seconds Open is tried again while the device is not there yet.
    void OpenTcp(const std::string& host, long long nPort, double dTimeout, double dWait);
    void OpenSerial(const std::string& path, long long nBaud, double dWait);
    void Close();
    bool IsOpen();
    void Clear();

    // One package of the answer to the request written under nCondId, and the id to
    // read its further packages with (None once the answer is complete). Without an id:
    // the oldest package the channel keeps, or the next one that no request claims.
    py::tuple Read(std::optional<long long> condId, std::optional<double> timeout);

    // Write with a condition: the id to read the answer with; without one: None.
    py::object Write(const void* pRequest, DWORD dwSize, bool bCondition, bool bDropStale);
    // Write, then Read until the answer is complete: a Response of its packages.
    py::object Request(const void* pRequest, DWORD dwSize, std::optional<double> timeout);

    py::object Packages(std::optional<double> timeout);
    py::object OnEvent(py::object callback);
    bool OffEvent(const py::object& callback);
    py::object OnPackage(py::object callback);
    bool OffPackage(const py::object& callback);

    DWORD GetProperty(DWORD dwPropId);
    void SetProperty(DWORD dwPropId, long long nValue);
    void ConfigLog(DWORD dwLevel, std::optional<std::wstring> name, DWORD dwType);

    std::string ByteOrder();
    void SetByteOrder(const std::string& order);
    std::string HeaderByteOrder();
    void SetHeaderByteOrder(const std::string& order);
    std::optional<double> WriteTimeout();
    void SetWriteTimeout(std::optional<double> seconds);
    size_t QueueLimit();
    void SetQueueLimit(long long nLimit);
    uint64_t QueueDropped();

    std::string Repr(const char* pszClass);
    EProtocol Protocol() const { return m_eProtocol; }
    bool m_bCrc = false; // BM: the check mode, which the channel cannot report

    // Visits the callbacks, for the garbage collector.
    int Traverse(visitproc visit, void* arg);
    void ClearCallbacks() { m_pState->DropCallbacks(); }

private:
    void Open(OpenArgument& arg, const std::string& target, double dWait);
    bool BigHeader();
    [[noreturn]] void RaiseFailure(int nError, bool bRead, long long nCondId, DWORD dwTimeout,
                                   py::object packages);
    [[noreturn]] void RaiseLinkClosed(int nError);

    EProtocol m_eProtocol;
    IProtocolChannel* m_pChannel = nullptr;
    CObserver* m_pObserver = nullptr;
    int32_t m_nObserverId = -1;
    std::shared_ptr<CChannelState> m_pState;
    std::mutex m_mxLifecycle; // Open and Close, one at a time
    std::string m_Target;     // what the last Open named, for messages; with the GIL
};

// A Diag request's fields as the Python calls give them, checked.
DiagRequest MakeDiagRequest(long long nType, long long nSubtype, const BYTE* pPayload,
                            size_t nPayload, std::optional<long long> sn);
BmRequest MakeBmRequest(long long nType, const BYTE* pPayload, size_t nPayload);

// text, refused (ValueError) when it holds a NUL, which the library would take for its end.
const std::string& WithoutNul(const std::string& text, const char* pszWhat);

// A timeout in seconds as the library's milliseconds; None waits without limit.
DWORD TimeoutMs(std::optional<double> seconds);

// The bytes of an object with the buffer protocol, for as long as this lives.
class CBytes {
public:
    explicit CBytes(const py::handle& object);
    ~CBytes();
    CBytes(const CBytes&) = delete;
    CBytes& operator=(const CBytes&) = delete;
    const BYTE* Data() const { return static_cast<const BYTE*>(m_View.buf); }
    size_t Size() const { return static_cast<size_t>(m_View.len); }

private:
    Py_buffer m_View{};
};

// The class of packages()' iterator.
void BindIterator(py::module_& module);
void BindChannels(py::module_& module);

} // namespace pcpy

#endif // PROTOCHAN_PYTHON_PYCHANNEL_H
