// SPDX-License-Identifier: Apache-2.0
#include "shaper.h"

#include <algorithm>

namespace devsim {

namespace {

bool IsNth(uint64_t nCount, unsigned nEvery) {
    return nEvery != 0 && nCount % nEvery == 0;
}

} // namespace

CShaper::CShaper(const Faults& faults, const ProtocolConfig& protocol, uint32_t dwSeed)
    : m_Faults(faults), m_Protocol(protocol), m_Random(dwSeed) {}

void CShaper::Add(const Reply& reply, Clock::time_point now, std::deque<Outgoing>* pQueue,
                  SimStats* pStats) {
    bool bCorruptLength = false, bCorruptCheck = false;
    if (reply.bRequest) {
        ++m_nAnswers;
        if (IsNth(m_nAnswers, m_Faults.nDropEvery)) {
            ++pStats->nDropped;
            return;
        }
        bCorruptLength = IsNth(m_nAnswers, m_Faults.nCorruptLength);
        bCorruptCheck =
            m_Protocol.eProtocol == EProtocol::Bm && IsNth(m_nAnswers, m_Faults.nCorruptCheck);
        if (bCorruptLength || bCorruptCheck)
            ++pStats->nCorrupted;
    }
    Outgoing out;
    for (const OutPackage& package : reply.packages) {
        Bytes content = package.content;
        if (package.bAnswer && bCorruptLength)
            Corrupt(&content, true);
        if (package.bAnswer && bCorruptCheck)
            Corrupt(&content, false);
        if (m_Faults.bGarbage) {
            // Never a flag or an escape: the frames around stay whole.
            std::uniform_int_distribution<int> count(1, 16), value(0, 253);
            for (int i = count(m_Random); i > 0; --i) {
                int nByte = value(m_Random);
                if (nByte >= kEscape)
                    nByte += 2;
                out.bytes.push_back(static_cast<uint8_t>(nByte));
            }
        }
        AppendFrame(out.bytes, content);
    }
    out.bytes.insert(out.bytes.end(), reply.raw.begin(), reply.raw.end());
    if (out.bytes.empty())
        return;
    out.due = now;
    if (reply.bRequest || !reply.raw.empty()) {
        unsigned nDelay = m_Faults.nDelayMs;
        if (m_Faults.nJitterMs != 0)
            nDelay += std::uniform_int_distribution<unsigned>(0, m_Faults.nJitterMs)(m_Random);
        out.due += std::chrono::milliseconds(nDelay);
    }
    // Answers leave in the order of their requests, whatever their delays.
    out.due = std::max(out.due, m_LastDue);
    m_LastDue = out.due;
    out.bAnswer = reply.bRequest;
    pQueue->push_back(std::move(out));
}

size_t CShaper::NextWriteSize(size_t nPending) {
    if (!m_Faults.bSplit)
        return nPending;
    return std::min(nPending, std::uniform_int_distribution<size_t>(1, 7)(m_Random));
}

void CShaper::Corrupt(Bytes* pContent, bool bLength) {
    Bytes& content = *pContent;
    if (bLength) {
        const size_t nAt = m_Protocol.eProtocol == EProtocol::Diag ? 4 : 2;
        if (content.size() >= nAt + 2) {
            const uint16_t wLength = GetU16(content.data() + nAt, m_Protocol.eOrder);
            Bytes field;
            PutU16(field, static_cast<uint16_t>(wLength + 1), m_Protocol.eOrder);
            content[nAt] = field[0];
            content[nAt + 1] = field[1];
        }
    } else if (!content.empty()) {
        content.back() ^= 0x5A;
    }
}

} // namespace devsim
