// SPDX-License-Identifier: Apache-2.0
// The plain decoder the differential tests and fuzz targets hold the codecs to, and bitwise
// check values.
#include "support/diag_reference_decoder.h"

#include <algorithm>

namespace pctest {

namespace {
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr size_t kFrameLimit = 65536;
} // namespace

uint16_t ReferenceCrc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (p[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint16_t ReferenceChecksum(const uint8_t* p, size_t n, bool bBigEndianWords) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2)
        sum += bBigEndianWords ? (p[i] << 8 | p[i + 1]) : (p[i] | p[i + 1] << 8);
    if (i < n)
        sum += p[i]; // the odd last byte, as the low-order byte
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

CDiagReferenceDecoder::CDiagReferenceDecoder(Protocol protocolIn) : protocol(protocolIn) {}

void CDiagReferenceDecoder::SetEndian(uint32_t dwValue) {
    byLow = uint8_t(dwValue);
    byHigh = uint8_t(dwValue >> 8);
}

void CDiagReferenceDecoder::SetPackageMode(uint32_t dwMode) {
    if (dwMode != dwPackageMode) {
        dwPackageMode = dwMode;
        Reset();
    }
}

void CDiagReferenceDecoder::NoteSwitchRequest(int nFirstPayloadByte) {
    if (nFirstPayloadByte == 1)
        bRawRequested = true;
    else if (nFirstPayloadByte == 0)
        bRawRequested = false;
    bSwitchPending = true;
}

void CDiagReferenceDecoder::Reset() {
    queue.clear();
    frame.clear();
    state = 0;
    byFrameCount = 0;
    byGoodCount = 0;
    wErrors = 0;
    unframedHeader.clear();
    current.clear();
    bHaveCurrent = false;
    bSwitchPending = false;
    bRawMode = false;
    bRawRequested = false;
}

void CDiagReferenceDecoder::QueueRaw(const uint8_t* p, size_t n) {
    if (n == 0)
        return;
    queue.emplace_back(p, p + n);
    ++byFrameCount;
    ++byGoodCount;
}

size_t CDiagReferenceDecoder::Decode(const uint8_t* pData, size_t nSize) {
    if (!pData || nSize == 0)
        return queue.size();
    byFrameCount = 0;
    byGoodCount = 0;
    wErrors = 0;
    if (bRawMode && !bSwitchPending) {
        QueueRaw(pData, nSize);
        return queue.size();
    }
    if (dwPackageMode == 1)
        return DecodeUnframed(pData, nSize);

    const size_t nMinFrame = protocol == Protocol::Bm ? 6 : 8;
    size_t nFrameStart = 0; // index after this chunk's latest opening flag; 0: none
    // A device still in raw mode sends raw data until it answers the switch: then only the
    // answer (type 0x62, subtype 1) counts as a frame, and whatever else the bytes look
    // like is raw data, which leaves no trace in the statistics.
    bool bStillRaw = bRawMode && bSwitchPending;
    auto isAnswer = [](const Bytes& f) { return f.size() >= 8 && f[6] == 0x62 && f[7] == 1; };
    auto store = [&](uint8_t b) {
        frame.push_back(b);
        if (frame.size() == kFrameLimit) {
            frame.clear();
            state = 0;
            if (!bStillRaw)
                wErrors |= 2;
        }
    };

    // A flag is never escaped data: after 0x7D it still ends the frame, which then is
    // damaged. Frames too short to look at go without a trace, as closed ones do.
    auto damaged = [&] {
        if (frame.size() >= nMinFrame && !bStillRaw) {
            ++byFrameCount;
            wErrors |= 2;
        }
        frame.clear();
        state = 0; // the flag is read again: it opens the next frame
    };

    size_t i = 0;
    while (i < nSize) {
        const uint8_t b = pData[i];
        if (state == 0) {
            ++i;
            if (b == kFlag) {
                state = 1;
                nFrameStart = i;
            }
        } else if (state == 1) {
            if (b == kFlag)
                ++i;
            else
                state = 2; // this byte is read again in state 2
        } else if (state == 3) {
            if (b == kFlag) {
                damaged();
                continue;
            }
            ++i;
            state = 2;
            store(uint8_t(b ^ 0x20));
        } else if (b == kEscape) {
            if (i + 1 == nSize) {
                state = 3;
                i = nSize;
            } else if (pData[i + 1] == kFlag) {
                ++i;
                damaged();
            } else {
                const uint8_t next = pData[i + 1];
                i += 2;
                store(uint8_t(next ^ 0x20));
            }
        } else if (b != kFlag) {
            ++i;
            store(b);
        } else if (frame.size() < nMinFrame || (bStillRaw && !isAnswer(frame))) {
            frame.clear();
            state = 0; // the flag is not consumed: it opens the next frame
        } else {
            const bool bAccepted = protocol == Protocol::Bm ? CheckBm() : CheckDiag();
            ++byFrameCount;
            if (bAccepted) {
                // In order: raw data before the answer's opening flag, then the answer.
                if (bStillRaw && nFrameStart > 1)
                    QueueRaw(pData, nFrameStart - 1);
                queue.push_back(frame);
                ++byGoodCount;
            }
            const Bytes accepted = frame;
            frame.clear();
            if (!bAccepted) {
                if (i + 1 == nSize) {
                    ++i;
                    state = 1;
                } else {
                    state = 0;
                }
                continue;
            }
            ++i;
            state = 0;
            if (!bSwitchPending || !isAnswer(accepted))
                continue;
            if (accepted.size() > 8 && accepted[8] == 0)
                bRawMode = bRawRequested;
            bSwitchPending = false;
            bStillRaw = false;
            if (bRawMode) {
                QueueRaw(pData + i, nSize - i);
                return queue.size();
            }
        }
    }
    if (bRawMode && bSwitchPending) {
        QueueRaw(pData, nSize);
        return queue.size();
    }
    if (!frame.empty())
        wErrors |= 2;
    return queue.size();
}

namespace {

// The length rules of a Diag frame, row by row as docs/WIRE.md gives them: how a reading L
// of the length field may stand to the frame's length P, for a frame of the given type.
// "While learning" rows also hold while the byte order is still to be learnt; the others
// only once it is known.
struct LengthRule {
    bool bWhileLearning;
    bool (*fits)(uint32_t L, uint32_t P, uint8_t type);
};

const LengthRule kLengthRules[] = {
    {true, [](uint32_t L, uint32_t P, uint8_t) { return L == P; }},
    {true, [](uint32_t L, uint32_t, uint8_t type) { return type == 0xFF && L == 8; }},
    {true, [](uint32_t L, uint32_t P, uint8_t type) { return type == 0xFF && L == P - 8; }},
    {false, [](uint32_t, uint32_t, uint8_t type) { return type == 10 || type == 33; }},
    {false, [](uint32_t L, uint32_t, uint8_t) { return L == 0; }},
};

bool LengthFits(uint32_t L, uint32_t P, uint8_t type, bool bLearning) {
    // While learning, a length field 0 reads the same both ways and fits nothing.
    if (bLearning && L == 0)
        return false;
    for (const LengthRule& rule : kLengthRules)
        if ((rule.bWhileLearning || !bLearning) && rule.fits(L, P, type))
            return true;
    return false;
}

} // namespace

bool CDiagReferenceDecoder::CheckDiag() {
    const uint32_t P = uint32_t(frame.size());
    if (P < 8)
        return false;
    const uint32_t littleReading = uint32_t(frame[4] | frame[5] << 8);
    const uint32_t bigReading = uint32_t(frame[5] | frame[4] << 8);
    const uint8_t type = frame[6];
    if (byLow == 2) {
        // An order is learnt from a frame that its reading alone fits; a frame that both
        // fit, or neither, teaches nothing (and one that neither fits is refused).
        const bool bLittle = LengthFits(littleReading, P, type, true);
        const bool bBig = LengthFits(bigReading, P, type, true);
        if (!bLittle && !bBig) {
            wErrors |= 1;
            return false;
        }
        if (bLittle != bBig)
            byLow = bLittle ? 0 : 1;
    } else if (!LengthFits(byLow == 1 ? bigReading : littleReading, P, type, false)) {
        // Orders other than 1 read little-endian.
        wErrors |= 1;
        return false;
    }
    // The true length, and sn, in the user's order; an order still open reads little-endian.
    if (byHigh == 1) {
        frame[4] = uint8_t(P >> 8);
        frame[5] = uint8_t(P);
    } else {
        frame[4] = uint8_t(P);
        frame[5] = uint8_t(P >> 8);
    }
    if ((byLow == 1) != (byHigh == 1))
        std::reverse(frame.begin(), frame.begin() + 4);
    return true;
}

bool CDiagReferenceDecoder::CheckBm() {
    const uint32_t P = uint32_t(frame.size());
    const uint32_t F = uint32_t(frame[2] | frame[3] << 8);
    const uint32_t Fr = uint32_t(frame[3] | frame[2] << 8);
    // The check value over all P bytes must come to 0, the checksum in the order's words.
    auto checked = [&](bool bBig) {
        return bCheckCrc ? ReferenceCrc16(frame.data(), P) == 0
                         : ReferenceChecksum(frame.data(), P, bBig) == 0;
    };
    uint8_t order = byLow;
    if (order == 2) {
        // An order reads the frame right when its length is the payload's and the check
        // value passes in its words; only a frame that one order alone reads right decides.
        const bool bLittleLength = F == P - 6;
        const bool bBigLength = Fr == P - 6;
        if (!bLittleLength && !bBigLength) {
            wErrors |= 1;
            return false;
        }
        const bool bLittle = bLittleLength && checked(false);
        const bool bBig = bBigLength && checked(true);
        if (!bLittle && !bBig) {
            wErrors |= 4;
            return false;
        }
        if (bLittle != bBig)
            order = bLittle ? 0 : 1;
    } else {
        if ((order == 1 ? Fr : F) != P - 6) {
            wErrors |= 1;
            return false;
        }
        if (!checked(order == 1)) {
            wErrors |= 4;
            return false;
        }
    }
    byLow = order; // a refused frame decides nothing
    // Type and length in the user's order; an undecided order reads little-endian.
    if ((order == 1) != (byHigh == 1)) {
        std::swap(frame[0], frame[1]);
        std::swap(frame[2], frame[3]);
    }
    frame.resize(P - 2);
    return true;
}

size_t CDiagReferenceDecoder::DecodeUnframed(const uint8_t* pData, size_t nSize) {
    if (byLow == 2)
        return queue.size();
    for (size_t i = 0; i < nSize; ++i) {
        if (!bHaveCurrent) {
            unframedHeader.push_back(pData[i]);
            if (unframedHeader.size() < 6)
                continue;
            if (byLow == 1) {
                std::reverse(unframedHeader.begin(), unframedHeader.begin() + 4);
                std::reverse(unframedHeader.begin() + 4, unframedHeader.end());
            }
            const size_t L = size_t(unframedHeader[4] | unframedHeader[5] << 8);
            if (L < 8) {
                unframedHeader.clear();
                ++byFrameCount;
                wErrors |= 1;
                return queue.size(); // the rest of the chunk is dropped
            }
            current = unframedHeader;
            unframedHeader.clear();
            bHaveCurrent = true;
            continue;
        }
        current.push_back(pData[i]);
        if (current.size() == size_t(current[4] | current[5] << 8)) {
            queue.push_back(current);
            current.clear();
            bHaveCurrent = false;
            ++byFrameCount;
            ++byGoodCount;
        }
    }
    return queue.size();
}

} // namespace pctest
