// SPDX-License-Identifier: Apache-2.0
// One open channel of pchan: the library's Diag or BM channel on a TCP or serial link,
// its observer, and its files.
#ifndef PCHAN_SESSION_H
#define PCHAN_SESSION_H

#include "arrivals.h"
#include "capture.h"
#include "interrupt.h"
#include "package.h"

#include "protochan.h"

#include <memory>
#include <mutex>
#include <string>

namespace pchan {

// Waits without a limit (until interrupted).
constexpr unsigned kWaitForever = 0xFFFFFFFF;

struct LinkOptions {
    std::string tcp;    // HOST:PORT
    std::string serial; // a path, or COMn on Windows
    unsigned nBaud = 115200;
    unsigned nConnectTimeoutMs = 3000;
    unsigned nWaitMs = 0;    // how long Open waits for the device to accept (--wait)
    bool bReconnect = false; // --reconnect: a lost link is opened again

    // "TCP 127.0.0.1:5000" or "serial /dev/ttyUSB0 at 115200 baud".
    std::string Describe() const;
};

struct ChannelOptions {
    EProtocol eProtocol = EProtocol::Diag;
    uint8_t byOrder = ENDIAN_BIG; // the device's byte order, or ENDIAN_DETECT
    bool bCrc = false;            // BM: CRC-16 instead of the checksum
    LinkOptions link;
    unsigned nLogLevel = 0;
    std::string logFile;
    std::string capture;
    CSessionFiles::Kept kept; // the data files beside the log: received bytes, bytes written
    // Gets the packages and events instead of Arrivals(), when given (the caller's, it
    // must outlive the session).
    IProtocolObserver* pObserver = nullptr;
    // An interrupt closes the link at once, ending a Read or Write that waits in it.
    bool bCloseOnInterrupt = true;
};

class CSession {
public:
    CSession() = default;
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Opens the channel, waiting up to options.link.nWaitMs for the device to accept; false
    // with one line saying why. A baud rate the system refuses is a usage error (thrown).
    bool Open(const ChannelOptions& options, std::string* pReason);
    // After the link has ended: opens it again, waiting up to nWaitMs (kWaitForever: until
    // interrupted). The channel, its files and its observer stay.
    bool Reopen(unsigned nWaitMs, std::string* pReason);
    // Closes the link (its threads end, no observer is called after) but keeps the channel's
    // files: the received bytes are all in the data file, which can still be read (Files())
    // until Close finishes them.
    void Stop();
    void Close();

    // Writes a request and leaves a condition for its answer; the condition id, or -1
    // when the link took nothing (*pnError: the library's reason).
    int32_t Write(const DiagRequest& request, unsigned long* pnError = nullptr);
    int32_t Write(const BmRequest& request, unsigned long* pnError = nullptr);
    // One package of the answer; false at the time-out. *pnCondId turns -1 once the
    // answer is complete.
    bool Read(int32_t* pnCondId, unsigned nTimeoutMs, Bytes* pPackage);

    IProtocolChannel* Channel() const { return m_pChannel; }
    CArrivals& Arrivals() { return m_Arrivals; }
    const CSessionFiles& Files() const { return m_Files; }
    const ChannelOptions& Options() const { return m_Options; }
    uint8_t LowOrder() const;
    DWORD PackageStatus() const;
    // 0 while the link is usable, else the CHANNEL_EVENT_* that ended it.
    DWORD LinkState() const;
    // The system's code of the link's last failure (PROP_LINK_ERROR), 0 for none.
    DWORD LinkError() const;
    // Where the received bytes were kept (after Close), if a capture was asked for.
    const std::filesystem::path& CapturePath() const { return m_CapturePath; }

private:
    // Opens the link, trying again until it accepts or nWaitMs have passed.
    bool Connect(unsigned nWaitMs, std::string* pReason);
    bool MakeArgument(OpenArgument* pArg, std::string* pReason, bool* pbLasting);
    void CloseLink();
    // From the interrupt's thread.
    void Abort();
    int32_t WriteRecord(void* pRecord, DWORD dwSize, unsigned long* pnError);

    ChannelOptions m_Options;
    IProtocolChannel* m_pChannel = nullptr;
    int32_t m_nObserverId = -1;
    std::string m_DevicePath;
    CArrivals m_Arrivals;
    CSessionFiles m_Files;
    std::filesystem::path m_CapturePath;
    std::unique_ptr<CInterruptAction> m_pOnInterrupt;
    std::mutex m_mxLink; // m_bLinkOpen: Close of the link from here and from the interrupt
    bool m_bLinkOpen = false;
};

} // namespace pchan

#endif // PCHAN_SESSION_H
