// SPDX-License-Identifier: Apache-2.0
// What the simulated board answers, byte for byte, with no I/O and no clock: requests
// come in as received bytes, answers go out as packages (not yet framed) or as raw
// bytes. The server around it adds timing, faults and the link.
#ifndef DEVSIM_RESPONDER_H
#define DEVSIM_RESPONDER_H

#include "typedef.h"
#include "wire.h"

#include <cstdint>
#include <vector>

namespace devsim {

enum class EProtocol : uint8_t { Diag, Bm };

// Diag type of the raw-mode switch; its answer carries subtype 1 and a status byte.
constexpr uint8_t kRawSwitchType = 0x62;
// BM type of a marked package: it never answers a request.
constexpr uint16_t kBmMarkedType = 0x00FF;

struct ProtocolConfig {
    EProtocol eProtocol = EProtocol::Diag;
    EByteOrder eOrder = EByteOrder::Big;
    ECheck eCheck = ECheck::Checksum; // BM only
    std::vector<TypeDefRow> typeDef;  // Diag multi-package answers
    unsigned nIntermediate = 2;       // packages before the one that ends the answer
    uint8_t byUnsolicitedType = 0xA0; // Diag type of unsolicited packages
    bool bMarked = false;             // BM: a marked package before every answer
};

// One package to send: its content before framing. bAnswer marks the packages that
// answer the request (the ones faults aim at), as opposed to a marked package.
struct OutPackage {
    Bytes content;
    bool bAnswer = true;
};

// What one request (or one raw chunk) produced.
struct Reply {
    std::vector<OutPackage> packages;
    Bytes raw;            // raw-mode echo, sent as it is
    bool bRequest = true; // counts as an answered request (for the fault counters)
};

struct ResponderStats {
    uint64_t nRequests = 0;      // requests understood and answered
    uint64_t nIgnored = 0;       // frames not understood (other byte order, too short)
    uint64_t nRefusedLength = 0; // BM: length field does not fit
    uint64_t nRefusedCheck = 0;  // BM: wrong check value
    uint64_t nRawBytes = 0;      // echoed in raw mode
};

class CResponder {
public:
    explicit CResponder(ProtocolConfig config);

    // The replies to the bytes received, in order.
    std::vector<Reply> OnBytes(const uint8_t* pData, size_t nSize);
    // A package nobody asked for: Diag of the unsolicited type, BM a marked package.
    Reply Unsolicited();
    // A new host: partial frames and raw mode are forgotten.
    void Reset();

    bool RawMode() const { return m_bRawMode; }
    const ResponderStats& Stats() const { return m_Stats; }
    const ProtocolConfig& Config() const { return m_Config; }

private:
    void OnFrame(const Bytes& content, std::vector<Reply>* pReplies);
    void OnDiag(const DiagPackage& request, std::vector<Reply>* pReplies);
    void OnBm(const BmPackage& request, std::vector<Reply>* pReplies);
    void OnRawBytes(const uint8_t* pData, size_t nSize, std::vector<Reply>* pReplies);
    // Raw mode: a switch request at the start of m_Held. 1 found (its size in *pnSize),
    // 0 more bytes needed, -1 not a switch request.
    int MatchSwitch(size_t* pnSize) const;
    OutPackage Diag(uint32_t dwSn, uint8_t byType, uint8_t bySubtype, const Bytes& payload) const;
    OutPackage Bm(uint16_t wType, const Bytes& payload, bool bAnswer) const;

    ProtocolConfig m_Config;
    CDeframer m_Deframer;
    bool m_bRawMode = false;
    Bytes m_Held; // raw mode: bytes from a flag that may begin a switch request
    // The flag at the start of m_Held was echoed already: a lone flag at the end of what
    // came may close the host's frame as well as open a switch request.
    bool m_bHeldFlagEchoed = false;
    uint32_t m_dwUnsolicited = 0;
    uint16_t m_wMarked = 0;
    ResponderStats m_Stats;
};

} // namespace devsim

#endif // DEVSIM_RESPONDER_H
