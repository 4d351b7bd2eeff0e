// SPDX-License-Identifier: Apache-2.0
#include "session.h"

#include "args.h"
#include "diagnose.h"
#include "linkopts.h"
#include "output.h"
#include "platform.h"

#include <chrono>
#include <cstdio>

namespace pchan {

namespace {

// How often a device that is not there yet is tried again.
constexpr unsigned kRetryMs = 100;

// While Open waits for the device: a line that tells how long, rewritten in place on a
// terminal, a note when it starts otherwise.
class CWaitLine {
public:
    CWaitLine(std::string target, unsigned nWaitMs)
        : m_Target(std::move(target)), m_nWaitMs(nWaitMs), m_bTerminal(StderrIsTerminal()),
          m_Start(std::chrono::steady_clock::now()) {}
    ~CWaitLine() {
        if (m_bShown && m_bTerminal)
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_nWidth), "");
        std::fflush(stderr);
    }
    CWaitLine(const CWaitLine&) = delete;
    CWaitLine& operator=(const CWaitLine&) = delete;

    unsigned ElapsedMs() const {
        return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - m_Start)
                                         .count());
    }

    void Show(const std::string& why) {
        const std::string limit =
            m_nWaitMs == kWaitForever ? "" : " of " + FormatSeconds(m_nWaitMs / 1000.0);
        if (!m_bTerminal) {
            if (!m_bShown)
                PrintNote("waiting for " + m_Target + " (" + why + ")" +
                          (m_nWaitMs == kWaitForever
                               ? ""
                               : ", up to " + FormatSeconds(m_nWaitMs / 1000.0)));
            m_bShown = true;
            return;
        }
        const std::string line = "pchan: waiting for " + m_Target + " (" + why + "), " +
                                 FormatSeconds(ElapsedMs() / 1000.0) + limit;
        std::fprintf(stderr, "\r%-*s", static_cast<int>(m_nWidth), line.c_str());
        std::fflush(stderr);
        m_nWidth = std::max(m_nWidth, line.size());
        m_bShown = true;
    }

private:
    std::string m_Target;
    unsigned m_nWaitMs;
    bool m_bTerminal;
    std::chrono::steady_clock::time_point m_Start;
    bool m_bShown = false;
    size_t m_nWidth = 0;
};

} // namespace

std::string LinkOptions::Describe() const {
    if (!tcp.empty())
        return "TCP " + tcp;
    return "serial " + serial + " at " + std::to_string(nBaud) + " baud";
}

CSession::~CSession() {
    Close();
}

bool CSession::Open(const ChannelOptions& options, std::string* pReason) {
    m_Options = options;
    if (options.link.tcp.empty())
        m_DevicePath = SerialDevicePath(options.link.serial);
    std::string error;
    if (!m_Files.Prepare(options.nLogLevel, options.logFile, options.capture, options.kept,
                         &error)) {
        *pReason = error;
        return false;
    }
    const bool bMade = options.eProtocol == EProtocol::Diag ? CreateDiagChannel(&m_pChannel)
                                                            : CreateBmChannel(&m_pChannel);
    if (!bMade || !m_pChannel) {
        m_pChannel = nullptr;
        *pReason = "cannot create the channel (out of memory)";
        return false;
    }
    if (!m_Files.LogName().empty() &&
        !m_pChannel->ConfigLog(m_Files.LogName().c_str(), m_Files.LogType(), m_Files.LogLevel(), 0,
                               0)) {
        *pReason = "cannot open the log files beside " + m_Files.DataPath().string();
        Close();
        return false;
    }
    // Headers reach pchan in little-endian order, whatever the device writes.
    m_pChannel->SetProperty(0, PROP_ENDIAN, options.byOrder);
    if (options.eProtocol == EProtocol::Bm)
        m_pChannel->SetProperty(0, PROP_BM_CHECK_MODE, options.bCrc ? 1 : 0);
    m_nObserverId = m_pChannel->AddObserver(options.pObserver ? options.pObserver : &m_Arrivals);
    if (options.bCloseOnInterrupt)
        m_pOnInterrupt = std::make_unique<CInterruptAction>([this] { Abort(); });
    if (!Connect(options.link.nWaitMs, pReason)) {
        Close();
        return false;
    }
    return true;
}

bool CSession::MakeArgument(OpenArgument* pArg, std::string* pReason, bool* pbLasting) {
    *pArg = OpenArgument{};
    if (m_Options.link.tcp.empty()) {
        pArg->nChannelType = CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED;
        pArg->dwBaudrate = m_Options.link.nBaud;
        pArg->lpszDevicePath = m_DevicePath.c_str();
        return true;
    }
    const TcpTarget target = ParseTcpTarget(m_Options.link.tcp, "--tcp");
    pArg->nChannelType = CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED;
    pArg->dwAddress = target.dwAddress;
    pArg->dwPortNum = target.wPort;
    pArg->dwConnectTimeout = m_Options.link.nConnectTimeoutMs;
    if (!target.bName)
        return true;
    bool bPassing = false;
    uint32_t dwAddress = 0;
    if (ResolveIpv4(target.host, &dwAddress, pReason, &bPassing)) {
        pArg->dwAddress = dwAddress;
        return true;
    }
    *pbLasting = !bPassing;
    return false;
}

bool CSession::Connect(unsigned nWaitMs, std::string* pReason) {
    std::unique_ptr<CWaitLine> pWaiting;
    for (;;) {
        if (Interrupted()) {
            *pReason = "interrupted before " + m_Options.link.Describe() + " opened";
            return false;
        }
        OpenArgument arg;
        bool bLasting = false;
        std::string why;
        unsigned long nError = 0;
        if (MakeArgument(&arg, &why, &bLasting)) {
            if (m_pChannel->Open(&arg)) {
                std::lock_guard<std::mutex> lock(m_mxLink);
                if (!Interrupted()) {
                    m_bLinkOpen = true;
                    return true;
                }
                m_pChannel->Close(); // the interrupt came while it opened
                continue;
            }
            nError = LastLibraryError();
            const EOpenFailure eFailure = ClassifyOpenFailure(nError);
            if (eFailure == EOpenFailure::BadArgument && m_Options.link.tcp.empty() &&
                !IsStandardBaudRate(m_Options.link.nBaud))
                throw CUsageError(BaudRateRefused(std::to_string(m_Options.link.nBaud)));
            bLasting = eFailure != EOpenFailure::Passing;
            why = DescribeOpenFailure(m_Options.link, nError);
        }
        const unsigned nWaited = pWaiting ? pWaiting->ElapsedMs() : 0;
        if (bLasting || nWaitMs == 0 || (nWaitMs != kWaitForever && nWaited >= nWaitMs)) {
            *pReason = why;
            if (pWaiting)
                *pReason += "; gave up after waiting " + FormatSeconds(nWaited / 1000.0);
            return false;
        }
        if (!pWaiting)
            pWaiting = std::make_unique<CWaitLine>(m_Options.link.Describe(), nWaitMs);
        pWaiting->Show(nError != 0 ? SystemErrorText(nError) : why);
        SleepUnlessInterrupted(kRetryMs);
    }
}

bool CSession::Reopen(unsigned nWaitMs, std::string* pReason) {
    CloseLink();
    return Connect(nWaitMs, pReason);
}

void CSession::CloseLink() {
    std::lock_guard<std::mutex> lock(m_mxLink);
    if (m_bLinkOpen)
        m_pChannel->Close();
    m_bLinkOpen = false;
}

void CSession::Abort() {
    // Close may run beside a Read or Write of the main thread, which it ends at once, but
    // not beside its Open or Close: m_mxLink keeps those apart.
    CloseLink();
}

void CSession::Stop() {
    m_pOnInterrupt.reset(); // waits for an Abort that runs: it takes m_mxLink
    if (m_pChannel)
        CloseLink();
}

void CSession::Close() {
    Stop();
    if (!m_pChannel)
        return;
    if (m_nObserverId >= 0)
        m_pChannel->RemoveObserver(m_nObserverId);
    m_nObserverId = -1;
    if (m_Options.eProtocol == EProtocol::Diag)
        ReleaseDiagChannel(m_pChannel);
    else
        ReleaseBmChannel(m_pChannel);
    m_pChannel = nullptr;
    std::string error;
    m_CapturePath = m_Files.Finish(&error);
    if (!error.empty())
        PrintError(error);
}

int32_t CSession::WriteRecord(void* pRecord, DWORD dwSize, unsigned long* pnError) {
    WriteArgument arg{};
    arg.nAction = WRITE_WITH_CONDITION;
    arg.nCondId = -1;
    arg.pData = pRecord;
    if (m_pChannel->Write(&arg, dwSize, 0) == 0) {
        if (pnError)
            *pnError = LastLibraryError();
        return -1;
    }
    return arg.nCondId;
}

int32_t CSession::Write(const DiagRequest& request, unsigned long* pnError) {
    DiagRequest copy = request;
    return WriteRecord(&copy, sizeof(copy), pnError);
}

int32_t CSession::Write(const BmRequest& request, unsigned long* pnError) {
    BmRequest copy = request;
    return WriteRecord(&copy, sizeof(copy), pnError);
}

bool CSession::Read(int32_t* pnCondId, unsigned nTimeoutMs, Bytes* pPackage) {
    PackageBuffer* pBuffer = nullptr;
    ReadArgument arg{};
    arg.nCondId = *pnCondId;
    arg.ppPackage = &pBuffer;
    const DWORD nRead = m_pChannel->Read(&arg, 1, nTimeoutMs, 0);
    *pnCondId = arg.nCondId;
    if (nRead == 0 || !pBuffer)
        return false;
    pPackage->assign(pBuffer->lpData, pBuffer->lpData + pBuffer->dwSize);
    m_pChannel->FreePackage(pBuffer);
    return true;
}

uint8_t CSession::LowOrder() const {
    DWORD dwValue = ENDIAN_DETECT;
    if (m_pChannel)
        m_pChannel->GetProperty(0, PROP_ENDIAN, &dwValue);
    return static_cast<uint8_t>(dwValue & 0xFF);
}

DWORD CSession::PackageStatus() const {
    DWORD dwValue = 0;
    if (m_pChannel)
        m_pChannel->GetProperty(0, PROP_PACKAGE_STATUS, &dwValue);
    return dwValue;
}

DWORD CSession::LinkState() const {
    DWORD dwValue = 0;
    if (m_pChannel)
        m_pChannel->GetProperty(0, PROP_LINK_STATE, &dwValue);
    return dwValue;
}

DWORD CSession::LinkError() const {
    DWORD dwValue = 0;
    if (m_pChannel)
        m_pChannel->GetProperty(0, PROP_LINK_ERROR, &dwValue);
    return dwValue;
}

} // namespace pchan
