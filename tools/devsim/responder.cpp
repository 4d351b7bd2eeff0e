// SPDX-License-Identifier: Apache-2.0
#include "responder.h"

#include <algorithm>

namespace devsim {

namespace {

// A switch request is 9 bytes; anything much longer is raw data that happens to hold
// a flag.
constexpr uint16_t kMaxSwitchLength = 16;

} // namespace

CResponder::CResponder(ProtocolConfig config) : m_Config(std::move(config)) {}

void CResponder::Reset() {
    m_Deframer.Reset();
    m_bRawMode = false;
    m_Held.clear();
    m_bHeldFlagEchoed = false;
}

std::vector<Reply> CResponder::OnBytes(const uint8_t* pData, size_t nSize) {
    std::vector<Reply> replies;
    for (size_t i = 0; i < nSize; ++i) {
        if (m_bRawMode) {
            OnRawBytes(pData + i, nSize - i, &replies);
            break;
        }
        // One byte at a time: a frame that switches to raw mode makes the bytes after
        // it raw data.
        for (const Bytes& content : m_Deframer.Feed(pData + i, 1))
            OnFrame(content, &replies);
    }
    return replies;
}

void CResponder::OnFrame(const Bytes& content, std::vector<Reply>* pReplies) {
    if (m_Config.eProtocol == EProtocol::Diag) {
        DiagPackage request;
        if (!ParseDiagPackage(content, m_Config.eOrder, &request)) {
            // Among others the half of a byte-order probe written in the other order.
            ++m_Stats.nIgnored;
            return;
        }
        OnDiag(request, pReplies);
        return;
    }
    BmPackage request;
    switch (ParseBmPackage(content, m_Config.eOrder, m_Config.eCheck, &request)) {
    case EBmVerdict::Ok:
        OnBm(request, pReplies);
        break;
    case EBmVerdict::Short:
        ++m_Stats.nIgnored;
        break;
    case EBmVerdict::Length:
        ++m_Stats.nRefusedLength;
        break;
    case EBmVerdict::Check:
        ++m_Stats.nRefusedCheck;
        break;
    }
}

void CResponder::OnDiag(const DiagPackage& request, std::vector<Reply>* pReplies) {
    ++m_Stats.nRequests;
    Reply reply;
    if (request.byType == kRawSwitchType && request.bySubtype == 0) {
        const bool bValid =
            !request.payload.empty() && (request.payload[0] == 0 || request.payload[0] == 1);
        reply.packages.push_back(
            Diag(request.dwSn, kRawSwitchType, 1, Bytes{static_cast<uint8_t>(bValid ? 0 : 1)}));
        pReplies->push_back(std::move(reply));
        if (bValid) {
            m_bRawMode = request.payload[0] == 1;
            m_Deframer.Reset();
        }
        return;
    }
    const TypeDefRow* pEnd = nullptr;
    for (const TypeDefRow& row : m_Config.typeDef) {
        if (row.byType == request.byType) {
            pEnd = &row;
            break;
        }
    }
    if (pEnd != nullptr) {
        // Intermediate subtypes are the lowest that no row lists as an end of this type.
        unsigned nSent = 0;
        for (unsigned nSubtype = 0; nSubtype < 256 && nSent < m_Config.nIntermediate; ++nSubtype) {
            const bool bEnds = std::any_of(
                m_Config.typeDef.begin(), m_Config.typeDef.end(), [&](const TypeDefRow& row) {
                    return row.byType == request.byType && row.bySubtype == nSubtype;
                });
            if (bEnds)
                continue;
            reply.packages.push_back(Diag(request.dwSn, request.byType,
                                          static_cast<uint8_t>(nSubtype), request.payload));
            ++nSent;
        }
        reply.packages.push_back(
            Diag(request.dwSn, request.byType, pEnd->bySubtype, request.payload));
    } else {
        reply.packages.push_back(
            Diag(request.dwSn, request.byType, request.bySubtype, request.payload));
    }
    pReplies->push_back(std::move(reply));
}

void CResponder::OnBm(const BmPackage& request, std::vector<Reply>* pReplies) {
    ++m_Stats.nRequests;
    Reply reply;
    if (m_Config.bMarked) {
        Bytes payload;
        PutU16(payload, request.wType, m_Config.eOrder);
        PutU16(payload, ++m_wMarked, m_Config.eOrder);
        reply.packages.push_back(Bm(kBmMarkedType, payload, false));
    }
    reply.packages.push_back(Bm(request.wType, request.payload, true));
    pReplies->push_back(std::move(reply));
}

void CResponder::OnRawBytes(const uint8_t* pData, size_t nSize, std::vector<Reply>* pReplies) {
    m_Held.insert(m_Held.end(), pData, pData + nSize);
    Reply echo;
    echo.bRequest = false;
    auto flushEcho = [&] {
        if (!echo.raw.empty()) {
            m_Stats.nRawBytes += echo.raw.size();
            pReplies->push_back(std::move(echo));
            echo = Reply{};
            echo.bRequest = false;
        }
    };
    while (!m_Held.empty()) {
        if (!m_bRawMode) {
            // A switch request ended raw mode: what follows it is framed again.
            flushEcho();
            Bytes rest;
            rest.swap(m_Held);
            for (Reply& reply : OnBytes(rest.data(), rest.size()))
                pReplies->push_back(std::move(reply));
            return;
        }
        auto it = std::find(m_Held.begin(), m_Held.end(), kFlag);
        echo.raw.insert(echo.raw.end(), m_Held.begin(), it);
        m_Held.erase(m_Held.begin(), it);
        if (m_Held.empty())
            break;
        size_t nSize = 0;
        const int nMatch = MatchSwitch(&nSize);
        if (nMatch == 0) {
            // The rest of a possible switch request is still on its way. A flag with
            // nothing after it yet goes back at once: held, it would keep the closing flag
            // of the host's own frame from its echo.
            if (m_Held.size() == 1 && !m_bHeldFlagEchoed) {
                echo.raw.push_back(kFlag);
                m_bHeldFlagEchoed = true;
            }
            break;
        }
        const bool bFlagEchoed = m_bHeldFlagEchoed;
        m_bHeldFlagEchoed = false;
        if (nMatch < 0) {
            if (!bFlagEchoed)
                echo.raw.push_back(kFlag);
            m_Held.erase(m_Held.begin());
            continue;
        }
        flushEcho();
        CDeframer deframer;
        for (const Bytes& content : deframer.Feed(m_Held.data(), nSize)) {
            DiagPackage request;
            if (ParseDiagPackage(content, m_Config.eOrder, &request))
                OnDiag(request, pReplies);
        }
        m_Held.erase(m_Held.begin(), m_Held.begin() + static_cast<std::ptrdiff_t>(nSize));
    }
    flushEcho();
}

int CResponder::MatchSwitch(size_t* pnSize) const {
    Bytes content;
    size_t i = 1;
    for (; i < m_Held.size(); ++i) {
        uint8_t by = m_Held[i];
        if (by == kFlag)
            break;
        if (by == kEscape) {
            if (++i >= m_Held.size())
                return 0;
            by = static_cast<uint8_t>(m_Held[i] ^ 0x20);
        }
        content.push_back(by);
        if (content.size() == kDiagHeader) {
            const uint16_t wLength = GetU16(content.data() + 4, m_Config.eOrder);
            if (content[6] != kRawSwitchType || content[7] != 0 || wLength < kDiagHeader ||
                wLength > kMaxSwitchLength)
                return -1;
        }
        if (content.size() > kMaxSwitchLength)
            return -1;
    }
    if (i >= m_Held.size())
        return 0;
    // The closing flag: a whole frame, which must be exactly a switch request.
    if (content.size() < kDiagHeader ||
        GetU16(content.data() + 4, m_Config.eOrder) != content.size())
        return -1;
    *pnSize = i + 1;
    return 1;
}

Reply CResponder::Unsolicited() {
    Reply reply;
    reply.bRequest = false;
    ++m_dwUnsolicited;
    Bytes payload;
    PutU32(payload, m_dwUnsolicited, m_Config.eOrder);
    if (m_Config.eProtocol == EProtocol::Diag)
        reply.packages.push_back(Diag(m_dwUnsolicited, m_Config.byUnsolicitedType, 0, payload));
    else
        reply.packages.push_back(Bm(kBmMarkedType, payload, false));
    return reply;
}

OutPackage CResponder::Diag(uint32_t dwSn, uint8_t byType, uint8_t bySubtype,
                            const Bytes& payload) const {
    DiagPackage package;
    package.dwSn = dwSn;
    package.byType = byType;
    package.bySubtype = bySubtype;
    package.payload = payload;
    return OutPackage{BuildDiagPackage(package, m_Config.eOrder), true};
}

OutPackage CResponder::Bm(uint16_t wType, const Bytes& payload, bool bAnswer) const {
    return OutPackage{BuildBmPackage(wType, payload, m_Config.eOrder, m_Config.eCheck), bAnswer};
}

} // namespace devsim
