// SPDX-License-Identifier: Apache-2.0
#include "package.h"

#include <cstdio>

namespace pchan {

namespace {

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16;
}

} // namespace

const char* ProtocolName(EProtocol eProtocol) {
    return eProtocol == EProtocol::Diag ? "diag" : "bm";
}

bool PackageView::IsMarked() const {
    return eProtocol == EProtocol::Bm && bHeader && wType == 0x00FF;
}

PackageView ViewPackage(EProtocol eProtocol, const uint8_t* pData, size_t nSize) {
    PackageView view;
    view.eProtocol = eProtocol;
    view.bytes.assign(pData, pData + nSize);
    if (eProtocol == EProtocol::Diag && nSize >= 8) {
        view.bHeader = true;
        view.dwSn = Le32(pData);
        view.wLength = Le16(pData + 4);
        view.wType = pData[6];
        view.bySubtype = pData[7];
        view.nPayloadAt = 8;
    } else if (eProtocol == EProtocol::Bm && nSize >= 4) {
        view.bHeader = true;
        view.wType = Le16(pData);
        view.wLength = Le16(pData + 2);
        view.nPayloadAt = 4;
    }
    view.nPayloadSize = nSize - view.nPayloadAt;
    return view;
}

std::string Hex(const uint8_t* pData, size_t nSize, size_t nMax) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    const size_t nShown = nSize < nMax ? nSize : nMax;
    text.reserve(nShown * 3 + 24);
    for (size_t i = 0; i < nShown; ++i) {
        if (i != 0)
            text.push_back(' ');
        text.push_back(kDigits[pData[i] >> 4]);
        text.push_back(kDigits[pData[i] & 0xF]);
    }
    if (nShown < nSize)
        text += " ... (" + std::to_string(nSize) + " bytes)";
    return text;
}

std::string HexCompact(const uint8_t* pData, size_t nSize) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(nSize * 2);
    for (size_t i = 0; i < nSize; ++i) {
        text.push_back(kDigits[pData[i] >> 4]);
        text.push_back(kDigits[pData[i] & 0xF]);
    }
    return text;
}

std::string Hex2(unsigned nValue) {
    char sz[8];
    std::snprintf(sz, sizeof sz, "0x%02X", nValue & 0xFF);
    return sz;
}

std::string Hex4(unsigned nValue) {
    char sz[8];
    std::snprintf(sz, sizeof sz, "0x%04X", nValue & 0xFFFF);
    return sz;
}

std::string Describe(const PackageView& view, size_t nMaxPayload) {
    std::string text = ProtocolName(view.eProtocol);
    if (!view.bHeader) {
        text += " data (" + std::to_string(view.bytes.size()) +
                " bytes): " + Hex(view.bytes, nMaxPayload);
        return text;
    }
    if (view.eProtocol == EProtocol::Diag) {
        text += " sn=" + std::to_string(view.dwSn) + " len=" + std::to_string(view.wLength) +
                " type=" + Hex2(view.wType) + " subtype=" + Hex2(view.bySubtype);
    } else {
        text += " type=" + Hex4(view.wType) + " len=" + std::to_string(view.wLength);
        if (view.IsMarked())
            text += " (marked)";
    }
    text += " payload(" + std::to_string(view.nPayloadSize) + ")";
    if (view.nPayloadSize != 0) {
        // Appended piece by piece: GCC 12 takes the in-place prepend of "=" + string for an
        // overlapping copy (a false -Wrestrict).
        text += '=';
        text += Hex(view.bytes.data() + view.nPayloadAt, view.nPayloadSize, nMaxPayload);
    }
    return text;
}

nlohmann::json ToJson(const PackageView& view) {
    nlohmann::json out;
    out["protocol"] = ProtocolName(view.eProtocol);
    out["size"] = view.bytes.size();
    if (view.bHeader) {
        if (view.eProtocol == EProtocol::Diag) {
            out["sn"] = view.dwSn;
            out["subtype"] = view.bySubtype;
        } else {
            out["marked"] = view.IsMarked();
        }
        out["type"] = view.wType;
        out["length"] = view.wLength;
    } else {
        out["raw"] = true;
    }
    out["payload"] = HexCompact(view.bytes.data() + view.nPayloadAt, view.nPayloadSize);
    return out;
}

std::string FormatMs(double dMs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.2f ms", dMs);
    return sz;
}

} // namespace pchan
