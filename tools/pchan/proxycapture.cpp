// SPDX-License-Identifier: Apache-2.0
#include "proxycapture.h"

#include "pcaptap.h"

#include <algorithm>

namespace pchan {

bool CProxyCapture::Open(const std::string& path, std::string* pError) {
    return m_Writer.Open(path, pError);
}

void CProxyCapture::Begin(const CSessionFiles* pFiles, EProtocol eProtocol, uint8_t byOrder,
                          bool bCrc) {
    m_pFiles = pFiles;
    m_eProtocol = eProtocol;
    m_byOrder = byOrder;
    m_bCrc = bCrc;
    m_pReceived = std::make_unique<CFrameTally>(eProtocol, byOrder, bCrc);
    m_pSent = std::make_unique<CFrameTally>(eProtocol, byOrder, bCrc);
    m_nRead = 0;
    m_Waiting.clear();
}

void CProxyCapture::Write(EDirection eDirection, const FrameResult& frame, uint64_t nBase,
                          uint32_t dwClient, uint8_t byOrder) {
    if (!m_Writer.IsOpen() || !m_Error.empty())
        return;
    CaptureRecord record;
    record.eDirection = eDirection;
    record.eProtocol = m_eProtocol;
    record.byOrder = byOrder;
    record.bCrc = m_bCrc;
    record.pFrame = &frame;
    record.nMicros = NowMicros();
    record.nOffsetBase = nBase;
    record.bProxy = true;
    record.dwClient = dwClient;
    m_Writer.Write(record, &m_Error);
}

void CProxyCapture::LearnOrder(uint8_t byOrder) {
    if (!m_pSent)
        return;
    m_byOrder = byOrder;
    m_pSent = std::make_unique<CFrameTally>(m_eProtocol, byOrder, m_bCrc);
}

void CProxyCapture::Request(uint32_t dwClient, const Bytes& bytes) {
    if (!m_pSent)
        return;
    m_pSent->Feed(bytes.data(), bytes.size(), [&](FrameResult& frame) {
        Write(EDirection::ToDevice, frame, m_nSentBase, dwClient, m_pSent->LowOrder());
    });
}

bool CProxyCapture::Drain() {
    if (!m_pFiles || !m_pReceived)
        return false;
    m_nRead += m_pFiles->ReadData(m_nRead, [&](const uint8_t* pData, size_t nSize) {
        m_pReceived->Feed(pData, nSize,
                          [&](FrameResult& frame) { m_Waiting.push_back(std::move(frame)); });
    });
    return true;
}

void CProxyCapture::Package(const uint8_t* pPackage, size_t nSize, uint32_t dwClient) {
    if (!m_Writer.IsOpen() || !Drain())
        return;
    // The frames before the package's own are refused ones (or ones no package of which
    // came here): they belong to no client.
    while (!m_Waiting.empty()) {
        FrameResult frame = std::move(m_Waiting.front());
        m_Waiting.pop_front();
        const bool bMine = frame.bAccepted && frame.packages.size() == 1 &&
                           frame.packages[0].size() == nSize &&
                           std::equal(frame.packages[0].begin(), frame.packages[0].end(), pPackage);
        Write(EDirection::FromDevice, frame, m_nReceivedBase, bMine ? dwClient : kClientNone,
              m_pReceived->LowOrder());
        if (bMine)
            return;
    }
}

void CProxyCapture::Received(uint32_t dwClient) {
    if (!m_Writer.IsOpen() || !Drain())
        return;
    for (const FrameResult& frame : m_Waiting)
        Write(EDirection::FromDevice, frame, m_nReceivedBase, dwClient, m_pReceived->LowOrder());
    m_Waiting.clear();
}

void CProxyCapture::End() {
    if (!m_pReceived)
        return;
    Received(kClientNone);
    m_nReceivedBase += m_pReceived->Totals().nBytes;
    m_nSentBase += m_pSent->Totals().nBytes;
    m_pReceived.reset();
    m_pSent.reset();
    m_pFiles = nullptr;
}

void CProxyCapture::Close() {
    End();
    m_Writer.Close();
}

} // namespace pchan
