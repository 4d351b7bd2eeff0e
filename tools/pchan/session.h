// One open channel of pchan: the library's Diag or BM channel on a TCP or serial link,
// its observer, and its files.
#ifndef PCHAN_SESSION_H
#define PCHAN_SESSION_H

#include "arrivals.h"
#include "capture.h"
#include "package.h"

#include "protochan.h"

#include <string>

namespace pchan {

struct LinkOptions {
    std::string tcp;    // HOST:PORT
    std::string serial; // a path, or COMn on Windows
    unsigned nBaud = 115200;
    unsigned nConnectTimeoutMs = 3000;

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
};

class CSession {
public:
    CSession() = default;
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Opens the channel; false with one line saying why.
    bool Open(const ChannelOptions& options, std::string* pReason);
    // Closes the channel (its threads end, no observer is called after) but keeps its
    // files, which Close then finishes.
    void Stop();
    void Close();

    // Writes a request and leaves a condition for its answer; the condition id, or -1
    // when the link took nothing.
    int32_t Write(const DiagRequest& request);
    int32_t Write(const BmRequest& request);
    // One package of the answer; false at the time-out. *pnCondId turns -1 once the
    // answer is complete.
    bool Read(int32_t* pnCondId, unsigned nTimeoutMs, Bytes* pPackage);

    IProtocolChannel* Channel() const { return m_pChannel; }
    CArrivals& Arrivals() { return m_Arrivals; }
    const CSessionFiles& Files() const { return m_Files; }
    const ChannelOptions& Options() const { return m_Options; }
    uint8_t LowOrder() const;
    DWORD PackageStatus() const;
    // Where the received bytes were kept (after Close), if a capture was asked for.
    const std::filesystem::path& CapturePath() const { return m_CapturePath; }

private:
    int32_t WriteRecord(void* pRecord, DWORD dwSize);

    ChannelOptions m_Options;
    IProtocolChannel* m_pChannel = nullptr;
    int32_t m_nObserverId = -1;
    bool m_bOpen = false;
    CArrivals m_Arrivals;
    CSessionFiles m_Files;
    std::filesystem::path m_CapturePath;
};

} // namespace pchan

#endif // PCHAN_SESSION_H
