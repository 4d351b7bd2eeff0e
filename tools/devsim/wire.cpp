// SPDX-License-Identifier: Apache-2.0
#include "wire.h"

namespace devsim {

uint16_t Crc16Xmodem(const uint8_t* pData, size_t nSize) {
    uint16_t wCrc = 0;
    for (size_t i = 0; i < nSize; ++i) {
        wCrc ^= static_cast<uint16_t>(pData[i] << 8);
        for (int nBit = 0; nBit < 8; ++nBit)
            wCrc = (wCrc & 0x8000) ? static_cast<uint16_t>((wCrc << 1) ^ 0x1021)
                                   : static_cast<uint16_t>(wCrc << 1);
    }
    return wCrc;
}

uint16_t Rfc1071Checksum(const uint8_t* pData, size_t nSize, EByteOrder eOrder) {
    uint64_t nSum = 0;
    size_t i = 0;
    for (; i + 1 < nSize; i += 2)
        nSum += GetU16(pData + i, eOrder);
    if (i < nSize)
        nSum += pData[i];
    while (nSum >> 16)
        nSum = (nSum & 0xFFFF) + (nSum >> 16);
    return static_cast<uint16_t>(~nSum);
}

void PutU16(Bytes& out, uint16_t wValue, EByteOrder eOrder) {
    if (eOrder == EByteOrder::Big) {
        out.push_back(static_cast<uint8_t>(wValue >> 8));
        out.push_back(static_cast<uint8_t>(wValue));
    } else {
        out.push_back(static_cast<uint8_t>(wValue));
        out.push_back(static_cast<uint8_t>(wValue >> 8));
    }
}

void PutU32(Bytes& out, uint32_t dwValue, EByteOrder eOrder) {
    if (eOrder == EByteOrder::Big) {
        PutU16(out, static_cast<uint16_t>(dwValue >> 16), eOrder);
        PutU16(out, static_cast<uint16_t>(dwValue), eOrder);
    } else {
        PutU16(out, static_cast<uint16_t>(dwValue), eOrder);
        PutU16(out, static_cast<uint16_t>(dwValue >> 16), eOrder);
    }
}

uint16_t GetU16(const uint8_t* p, EByteOrder eOrder) {
    return eOrder == EByteOrder::Big ? static_cast<uint16_t>(p[0] << 8 | p[1])
                                     : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t GetU32(const uint8_t* p, EByteOrder eOrder) {
    return eOrder == EByteOrder::Big ? (uint32_t(GetU16(p, eOrder)) << 16) | GetU16(p + 2, eOrder)
                                     : (uint32_t(GetU16(p + 2, eOrder)) << 16) | GetU16(p, eOrder);
}

void AppendFrame(Bytes& out, const Bytes& package) {
    out.push_back(kFlag);
    for (uint8_t by : package) {
        if (by == kFlag || by == kEscape) {
            out.push_back(kEscape);
            out.push_back(static_cast<uint8_t>(by ^ 0x20));
        } else {
            out.push_back(by);
        }
    }
    out.push_back(kFlag);
}

std::vector<Bytes> CDeframer::Feed(const uint8_t* pData, size_t nSize) {
    std::vector<Bytes> frames;
    for (size_t i = 0; i < nSize; ++i) {
        const uint8_t by = pData[i];
        if (by == kFlag) {
            if (m_bInFrame && !m_Current.empty() && !m_bOverflow)
                frames.push_back(std::move(m_Current));
            m_Current.clear();
            m_bInFrame = true;
            m_bEscape = false;
            m_bOverflow = false;
            continue;
        }
        if (!m_bInFrame || m_bOverflow)
            continue;
        if (m_bEscape) {
            m_Current.push_back(static_cast<uint8_t>(by ^ 0x20));
            m_bEscape = false;
        } else if (by == kEscape) {
            m_bEscape = true;
            continue;
        } else {
            m_Current.push_back(by);
        }
        if (m_Current.size() >= kMaxFrame) {
            // Whatever follows up to the next flag belongs to the dropped frame.
            m_Current.clear();
            m_bOverflow = true;
            ++m_nOverflows;
        }
    }
    return frames;
}

void CDeframer::Reset() {
    m_Current.clear();
    m_bInFrame = false;
    m_bEscape = false;
    m_bOverflow = false;
}

Bytes BuildDiagPackage(const DiagPackage& package, EByteOrder eOrder) {
    Bytes out;
    out.reserve(kDiagHeader + package.payload.size());
    PutU32(out, package.dwSn, eOrder);
    PutU16(out, static_cast<uint16_t>(kDiagHeader + package.payload.size()), eOrder);
    out.push_back(package.byType);
    out.push_back(package.bySubtype);
    out.insert(out.end(), package.payload.begin(), package.payload.end());
    return out;
}

bool ParseDiagPackage(const Bytes& content, EByteOrder eOrder, DiagPackage* pPackage) {
    if (content.size() < kDiagHeader || GetU16(content.data() + 4, eOrder) != content.size())
        return false;
    pPackage->dwSn = GetU32(content.data(), eOrder);
    pPackage->byType = content[6];
    pPackage->bySubtype = content[7];
    pPackage->payload.assign(content.begin() + kDiagHeader, content.end());
    return true;
}

void AppendBmCheck(Bytes& body, EByteOrder eOrder, ECheck eCheck) {
    if (eCheck == ECheck::Crc16)
        PutU16(body, Crc16Xmodem(body.data(), body.size()), EByteOrder::Big);
    else
        PutU16(body, Rfc1071Checksum(body.data(), body.size(), eOrder), eOrder);
}

Bytes BuildBmPackage(uint16_t wType, const Bytes& payload, EByteOrder eOrder, ECheck eCheck) {
    const size_t nPadded = payload.size() + (payload.size() & 1);
    Bytes out;
    out.reserve(kBmHeader + nPadded + 2);
    PutU16(out, wType, eOrder);
    PutU16(out, static_cast<uint16_t>(nPadded), eOrder);
    out.insert(out.end(), payload.begin(), payload.end());
    if (nPadded != payload.size())
        out.push_back(0);
    AppendBmCheck(out, eOrder, eCheck);
    return out;
}

EBmVerdict ParseBmPackage(const Bytes& content, EByteOrder eOrder, ECheck eCheck,
                          BmPackage* pPackage) {
    if (content.size() < kBmHeader + 2)
        return EBmVerdict::Short;
    const size_t nBody = content.size() - 2;
    if (GetU16(content.data() + 2, eOrder) != nBody - kBmHeader)
        return EBmVerdict::Length;
    Bytes check(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(nBody));
    AppendBmCheck(check, eOrder, eCheck);
    if (check[nBody] != content[nBody] || check[nBody + 1] != content[nBody + 1])
        return EBmVerdict::Check;
    pPackage->wType = GetU16(content.data(), eOrder);
    pPackage->payload.assign(content.begin() + kBmHeader,
                             content.begin() + static_cast<std::ptrdiff_t>(nBody));
    return EBmVerdict::Ok;
}

} // namespace devsim
