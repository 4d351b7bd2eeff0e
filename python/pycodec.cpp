// SPDX-License-Identifier: Apache-2.0
// DiagCodec and BmCodec: the package codecs on their own, over bytes the caller has.
// Every call is short and holds the GIL, which also keeps encode and the properties to
// one thread at a time, as the codec needs.
#include "pycodec.h"

#include "pychannel.h"
#include "pyerrors.h"
#include "pypackage.h"

#include <pybind11/stl.h>

#include <algorithm>

namespace pcpy {

namespace {

class CPyCodec {
public:
    explicit CPyCodec(EProtocol eProtocol) : m_eProtocol(eProtocol) {
        const bool bMade = eProtocol == EProtocol::Diag ? CreateDiagPackage(&m_pCodec)
                                                        : CreateBmPackage(&m_pCodec);
        if (!bMade || !m_pCodec)
            throw std::bad_alloc();
    }
    virtual ~CPyCodec() {
        if (m_eProtocol == EProtocol::Diag)
            ReleaseDiagPackage(m_pCodec);
        else
            ReleaseBmPackage(m_pCodec);
    }
    CPyCodec(const CPyCodec&) = delete;
    CPyCodec& operator=(const CPyCodec&) = delete;

    py::bytes Encode(const void* pRequest, DWORD dwSize) {
        BYTE* pFrame = nullptr;
        DWORD dwFrame = 0;
        const DWORD dwCode = m_pCodec->EncodeData(pRequest, dwSize, &pFrame, &dwFrame);
        switch (dwCode) {
        case ENCODE_OK:
            break;
        case ENCODE_NO_MEMORY:
            throw std::bad_alloc();
        case ENCODE_TOO_LONG:
            throw py::value_error("the payload is too long for one package");
        case ENCODE_ENDIAN_UNKNOWN:
            Raise(Errors().error, 0,
                  "the device's byte order is still being detected: only a Diag probe of type 0 "
                  "or raw data (type 0xFF) can be framed until it is known");
        default:
            Raise(Errors().error, 0,
                  "the codec refused the request (code " + std::to_string(dwCode) + ")");
        }
        py::bytes frame(reinterpret_cast<const char*>(pFrame), dwFrame);
        m_pCodec->FreeBuffer(pFrame);
        return frame;
    }

    py::list Decode(const py::buffer& data) {
        CBytes bytes(data);
        py::list packages;
        const bool bBig = ((Property(PROP_ENDIAN) >> 8) & 0xFF) == ENDIAN_BIG;
        size_t nDone = 0;
        // DWORD-sized pieces; the statistics are those of the last one.
        do {
            const DWORD dwPiece =
                static_cast<DWORD>(std::min<size_t>(bytes.Size() - nDone, 0x40000000));
            if (dwPiece > 0)
                m_pCodec->DecodeData(bytes.Data() + nDone, dwPiece);
            nDone += dwPiece;
            TakePackages(packages, bBig);
        } while (nDone < bytes.Size());
        return packages;
    }

    void Reset() { m_pCodec->Reset(); }

    DWORD Property(DWORD dwPropId) {
        DWORD dwValue = 0;
        if (!m_pCodec->GetProperty(0, dwPropId, &dwValue))
            Raise(Errors().error, 0,
                  "the codec has no readable property " + std::to_string(dwPropId));
        return dwValue;
    }

    void SetProperty(DWORD dwPropId, DWORD dwValue) {
        if (!m_pCodec->SetProperty(0, dwPropId, dwValue))
            Raise(Errors().error, 0,
                  "the codec has no settable property " + std::to_string(dwPropId));
    }

    std::string ByteOrder() { return OrderName(Property(PROP_ENDIAN) & 0xFF); }
    void SetByteOrder(const std::string& order) {
        SetProperty(PROP_ENDIAN, (Property(PROP_ENDIAN) & 0xFF00) | OrderValue(order, true));
    }
    std::string HeaderByteOrder() { return OrderName((Property(PROP_ENDIAN) >> 8) & 0xFF); }
    void SetHeaderByteOrder(const std::string& order) {
        SetProperty(PROP_ENDIAN, (Property(PROP_ENDIAN) & 0xFF) | OrderValue(order, false) << 8);
    }

    bool m_bCrc = false; // BM: the check mode, which the codec cannot report

private:
    void TakePackages(py::list& packages, bool bBig) {
        constexpr int32_t kBatch = 64;
        PackageBuffer* batch[kBatch];
        for (;;) {
            const DWORD dwGot = m_pCodec->GetPackages(batch, kBatch);
            for (DWORD i = 0; i < dwGot; ++i) {
                CRawPackage package = CopyPackage(batch[i], bBig);
                batch[i]->pfnRelease(batch[i]);
                packages.append(MakePackage(m_eProtocol, std::move(package)));
            }
            if (dwGot < static_cast<DWORD>(kBatch))
                return;
        }
    }

    EProtocol m_eProtocol;
    IProtocolPackage* m_pCodec = nullptr;
};

class CPyDiagCodec : public CPyCodec {
public:
    CPyDiagCodec() : CPyCodec(EProtocol::Diag) {}
};

class CPyBmCodec : public CPyCodec {
public:
    explicit CPyBmCodec(bool bCrc) : CPyCodec(EProtocol::Bm) {
        SetProperty(PROP_BM_CHECK_MODE, bCrc ? 1 : 0);
        m_bCrc = bCrc;
    }
};

} // namespace

void BindCodecs(py::module_& module) {
    py::class_<CPyCodec> codec(
        module, "Codec",
        R"(A package codec on its own: frames requests, cuts received bytes into packages.

The common base of DiagCodec and BmCodec. decode() takes bytes chunked in any way: a
frame cut between two calls is completed by the next one.)");
    codec
        .def("decode", &CPyCodec::Decode, py::arg("data"),
             "Decodes received bytes; returns the packages whose frames ended in them.")
        .def("reset", &CPyCodec::Reset,
             "Forgets a partial frame, queued packages and the statistics.")
        .def_property_readonly(
            "status", [](CPyCodec& self) { return CStatus{self.Property(PROP_PACKAGE_STATUS)}; },
            "The PackageStatus of the last decode() (its last 1 GiB for a longer one).")
        .def_property("byte_order", &CPyCodec::ByteOrder, &CPyCodec::SetByteOrder,
                      R"(The device's byte order: "big" (the default), "little", or "detect" (learnt
from the first well-formed frame decoded).)")
        .def_property("header_byte_order", &CPyCodec::HeaderByteOrder,
                      &CPyCodec::SetHeaderByteOrder,
                      R"(The byte order of the header fields in decoded packages' raw bytes:
"little" (the default) or "big".)");

    py::class_<CPyDiagCodec, CPyCodec>(module, "DiagCodec", "The Diag codec.")
        .def(py::init<>())
        .def(
            "encode",
            [](CPyCodec& self, long long type, long long subtype, const py::buffer& payload,
               std::optional<long long> sn) {
                CBytes bytes(payload);
                DiagRequest request =
                    MakeDiagRequest(type, subtype, bytes.Data(), bytes.Size(), sn);
                return self.Encode(&request, sizeof request);
            },
            py::arg("type"), py::arg("subtype") = 0, py::arg("payload") = py::bytes(),
            py::arg("sn") = py::none(),
            R"(The frame of one request, as bytes. sn None takes the codec's next sequence
number. Type 0xFF sends the payload raw; with byte_order "detect" a type 0 request
becomes the byte-order probe (two frames, one in each order).)")
        .def_property(
            "framed", [](CPyCodec& self) { return self.Property(PROP_DIAG_FRAME_MODE) == 0; },
            [](CPyCodec& self, bool bFramed) {
                self.SetProperty(PROP_DIAG_FRAME_MODE, bFramed ? 0 : 1);
            },
            "Whether packages are framed and escaped (the default) or follow one another.");

    py::class_<CPyBmCodec, CPyCodec>(module, "BmCodec", "The BM codec.")
        .def(py::init<bool>(), py::arg("crc") = false,
             "A BM codec whose frames end with a CRC-16 (crc True) or the checksum.")
        .def(
            "encode",
            [](CPyCodec& self, long long type, const py::buffer& payload) {
                CBytes bytes(payload);
                BmRequest request = MakeBmRequest(type, bytes.Data(), bytes.Size());
                return self.Encode(&request, sizeof request);
            },
            py::arg("type"), py::arg("payload") = py::bytes(),
            R"(The frame of one request, as bytes: type, length, the payload (with a pad byte
when its length is odd) and the check value. Type 0x007E gives len(payload) flag
bytes instead.)")
        .def_property(
            "crc", [](CPyCodec& self) { return self.m_bCrc; },
            [](CPyCodec& self, bool bCrc) {
                self.SetProperty(PROP_BM_CHECK_MODE, bCrc ? 1 : 0);
                self.m_bCrc = bCrc;
            },
            "Whether frames end with a CRC-16 (True) or the RFC 1071 checksum (False).");
}

} // namespace pcpy
