#include "session.h"

#include "args.h"
#include "diagnose.h"
#include "platform.h"

#include <cstdio>

namespace pchan {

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
    OpenArgument arg{};
    std::string devicePath;
    if (!options.link.tcp.empty()) {
        const TcpTarget target = ParseTcpTarget(options.link.tcp, "--tcp");
        arg.nChannelType = CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED;
        arg.dwAddress = target.dwAddress;
        arg.dwPortNum = target.wPort;
        arg.dwConnectTimeout = options.link.nConnectTimeoutMs;
    } else {
        devicePath = SerialDevicePath(options.link.serial);
        arg.nChannelType = CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED;
        arg.dwBaudrate = options.link.nBaud;
        arg.lpszDevicePath = devicePath.c_str();
    }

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
    if (!m_pChannel->Open(&arg)) {
        *pReason = DescribeOpenFailure(options.link);
        Close();
        return false;
    }
    m_bOpen = true;
    return true;
}

void CSession::Stop() {
    if (m_pChannel && m_bOpen)
        m_pChannel->Close();
    m_bOpen = false;
}

void CSession::Close() {
    if (!m_pChannel)
        return;
    Stop();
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
        std::fprintf(stderr, "pchan: %s\n", error.c_str());
}

int32_t CSession::WriteRecord(void* pRecord, DWORD dwSize) {
    WriteArgument arg{};
    arg.nAction = WRITE_WITH_CONDITION;
    arg.nCondId = -1;
    arg.pData = pRecord;
    if (m_pChannel->Write(&arg, dwSize, 0) == 0)
        return -1;
    return arg.nCondId;
}

int32_t CSession::Write(const DiagRequest& request) {
    DiagRequest copy = request;
    return WriteRecord(&copy, sizeof(copy));
}

int32_t CSession::Write(const BmRequest& request) {
    BmRequest copy = request;
    return WriteRecord(&copy, sizeof(copy));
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

} // namespace pchan
