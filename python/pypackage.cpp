// SPDX-License-Identifier: Apache-2.0
// Package, event and statistics classes.
#include "pypackage.h"

#include <pybind11/eval.h>

#include <cstdio>
#include <memory>

namespace pcpy {

namespace {

constexpr size_t kDiagHeader = 8;
constexpr size_t kBmHeader = 4;

uint32_t Read32(const unsigned char* p, bool bBig) {
    return bBig ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

uint16_t Read16(const unsigned char* p, bool bBig) {
    return static_cast<uint16_t>(bBig ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}

// Written in Python: a tuple of packages with a few fields of its own.
constexpr const char* kResponseSource = R"py(
class Response(tuple):
    """The answer to one request: its packages, in the order they came.

    A type that the multi-package table (type_def.def) does not list answers with one
    package, a listed one with several; either way request() returns a Response, so code
    that reads it does not depend on the table. It is a tuple of DiagPackage or BmPackage
    (len(), indexing, iteration), with the answer's fields: payload, the payloads of all
    its packages joined; type and, for Diag, sn of its first package (those of the
    request); subtype of its last package (the one that ended the answer).
    """

    __slots__ = ()

    @property
    def payload(self):
        """The payloads of the answer's packages, joined in order."""
        return b"".join(package.payload for package in self)

    @property
    def type(self):
        """The type of the answer's first package."""
        return self[0].type

    @property
    def sn(self):
        """Diag: the sequence number of the answer's first package."""
        return self[0].sn

    @property
    def subtype(self):
        """Diag: the subtype of the answer's last package, the one that ended it."""
        return self[-1].subtype

    def __repr__(self):
        return "Response(" + ", ".join(map(repr, self)) + ")"
)py";

py::object* g_pResponse = nullptr;

std::unique_ptr<CDiagPackage> ParseDiag(CRawPackage package) {
    auto pPackage = std::make_unique<CDiagPackage>();
    pPackage->m_Raw = std::move(package.raw);
    const auto* p = reinterpret_cast<const unsigned char*>(pPackage->m_Raw.data());
    if (pPackage->m_Raw.size() >= kDiagHeader) {
        pPackage->m_bHeader = true;
        pPackage->m_nHeaderSize = kDiagHeader;
        pPackage->m_dwSn = Read32(p, package.bBigHeader);
        pPackage->m_wLength = Read16(p + 4, package.bBigHeader);
        pPackage->m_wType = p[6];
        pPackage->m_bySubtype = p[7];
    }
    return pPackage;
}

std::unique_ptr<CBmPackage> ParseBm(CRawPackage package) {
    auto pPackage = std::make_unique<CBmPackage>();
    pPackage->m_Raw = std::move(package.raw);
    const auto* p = reinterpret_cast<const unsigned char*>(pPackage->m_Raw.data());
    if (pPackage->m_Raw.size() >= kBmHeader) {
        pPackage->m_bHeader = true;
        pPackage->m_nHeaderSize = kBmHeader;
        pPackage->m_wType = Read16(p, package.bBigHeader);
        pPackage->m_wLength = Read16(p + 2, package.bBigHeader);
    }
    return pPackage;
}

// A header field, or None for a package too short to have the header.
py::object Field(const CPackage& package, unsigned nValue) {
    return package.m_bHeader ? py::object(py::int_(nValue)) : py::object(py::none());
}

std::string Hex(const std::string& bytes, size_t nMax) {
    std::string text;
    char sz[4];
    for (size_t i = 0; i < bytes.size() && i < nMax; ++i) {
        std::snprintf(sz, sizeof sz, "%02x", static_cast<unsigned char>(bytes[i]));
        text += sz;
    }
    if (bytes.size() > nMax)
        text += "...";
    return text;
}

std::string PayloadRepr(const CPackage& package) {
    std::string payload = package.m_Raw.substr(package.m_nHeaderSize);
    return "payload=" + Hex(payload, 32) + " (" + std::to_string(payload.size()) + " bytes)";
}

const char* EventName(DWORD dwCode) {
    switch (dwCode) {
    case CHANNEL_EVENT_LINK:
        return "link";
    case CHANNEL_EVENT_PEER_CLOSED:
        return "peer_closed";
    case CHANNEL_EVENT_READ_ERROR:
        return "read_error";
    case CHANNEL_EVENT_WRITE_ERROR:
        return "write_error";
    case CHANNEL_EVENT_ENDIAN_LITTLE:
        return "endian_little";
    case CHANNEL_EVENT_ENDIAN_BIG:
        return "endian_big";
    case CHANNEL_EVENT_DEVICE:
        return "device";
    case CHANNEL_EVENT_OVERRUN:
        return "overrun";
    default:
        return "unknown";
    }
}

bool HeaderOrderIsBig(const std::string& order) {
    return OrderValue(order, false) == ENDIAN_BIG;
}

bool SamePackage(const CPackage& a, const py::object& other, const py::handle& type) {
    if (!py::isinstance(other, type))
        return false;
    return a.m_Raw == other.cast<const CPackage&>().m_Raw;
}

// What DiagPackage and BmPackage share: made from bytes, compared and hashed by them.
template <class T, class FParse>
void AddValueMethods(py::class_<T, CPackage>& cls, FParse fnParse, const char* pszInitDoc) {
    cls.def(py::init([fnParse](py::bytes raw, const std::string& header_byte_order) {
                return fnParse(CRawPackage{std::string(raw), HeaderOrderIsBig(header_byte_order)});
            }),
            py::arg("raw"), py::arg("header_byte_order") = "little", pszInitDoc)
        .def("__eq__",
             [](const T& self, const py::object& other) {
                 return SamePackage(self, other, py::type::of<T>());
             })
        .def("__hash__", [](const T& self) { return py::hash(py::bytes(self.m_Raw)); });
}

} // namespace

CRawPackage CopyPackage(const PackageBuffer* pPackage, bool bBigHeader) {
    CRawPackage copy;
    copy.bBigHeader = bBigHeader;
    if (pPackage && pPackage->lpData && pPackage->dwSize > 0)
        copy.raw.assign(reinterpret_cast<const char*>(pPackage->lpData), pPackage->dwSize);
    return copy;
}

py::object MakePackage(EProtocol eProtocol, CRawPackage package) {
    if (eProtocol == EProtocol::Diag)
        return py::cast(ParseDiag(std::move(package)));
    return py::cast(ParseBm(std::move(package)));
}

const char* OrderName(unsigned nOrder) {
    switch (nOrder) {
    case ENDIAN_LITTLE:
        return "little";
    case ENDIAN_BIG:
        return "big";
    case ENDIAN_DETECT:
        return "detect";
    default:
        return "unknown";
    }
}

unsigned OrderValue(const std::string& name, bool bDetect) {
    if (name == "little")
        return ENDIAN_LITTLE;
    if (name == "big")
        return ENDIAN_BIG;
    if (bDetect && name == "detect")
        return ENDIAN_DETECT;
    throw py::value_error(std::string("byte order must be 'little', 'big'") +
                          (bDetect ? " or 'detect'" : "") + ", not '" + name + "'");
}

py::object MakeResponse(const py::list& packages) {
    return (*g_pResponse)(py::tuple(packages));
}

void BindPackages(py::module_& module) {
    py::dict scope;
    scope["__name__"] = module.attr("__name__");
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kResponseSource, scope);
    // Lives as long as the process, as the module does.
    g_pResponse = new py::object(scope["Response"]);
    module.attr("Response") = *g_pResponse;

    py::class_<CPackage> package(module, "Package", R"(One package a channel or codec handed over.

raw is the package as the codec decoded it (header and payload, the header fields in
the channel's header byte order); payload is what follows the header. A package too
short for its protocol's header (Diag raw-mode data) has the header fields None and
an empty payload. Packages compare equal when they are of one class and hold the same
bytes.)");
    package
        .def_property_readonly(
            "raw", [](const CPackage& self) { return py::bytes(self.m_Raw); },
            "The package's bytes: header and payload.")
        .def_property_readonly(
            "payload",
            [](const CPackage& self) {
                return self.m_bHeader ? py::bytes(self.m_Raw.substr(self.m_nHeaderSize))
                                      : py::bytes();
            },
            "The bytes after the header.")
        .def_property_readonly(
            "type", [](const CPackage& self) { return Field(self, self.m_wType); },
            "The header's type field.")
        .def_property_readonly(
            "length", [](const CPackage& self) { return Field(self, self.m_wLength); },
            "The header's length field (Diag: of the whole package; BM: of the payload).")
        .def("__bytes__", [](const CPackage& self) { return py::bytes(self.m_Raw); })
        .def("__len__", [](const CPackage& self) { return self.m_Raw.size(); })
        .def("__hash__", [](const CPackage& self) { return py::hash(py::bytes(self.m_Raw)); });

    py::class_<CDiagPackage, CPackage> diag(
        module, "DiagPackage",
        R"(A Diag package: an 8-byte header (sn, length, type, subtype) and the payload.)");
    AddValueMethods(
        diag, ParseDiag,
        "Reads the header fields of raw, whose sn and length are in header_byte_order.");
    diag.def_property_readonly(
            "sn", [](const CDiagPackage& self) { return Field(self, self.m_dwSn); },
            "The sequence number of the request it answers.")
        .def_property_readonly(
            "subtype", [](const CDiagPackage& self) { return Field(self, self.m_bySubtype); },
            "The header's subtype field.")
        .def("__repr__", [](const CDiagPackage& self) {
            if (!self.m_bHeader)
                return "DiagPackage(raw=" + Hex(self.m_Raw, 32) + ")";
            char sz[96];
            std::snprintf(sz, sizeof sz, "DiagPackage(sn=%u, length=%u, type=0x%02X, subtype=%u, ",
                          unsigned(self.m_dwSn), unsigned(self.m_wLength), unsigned(self.m_wType),
                          unsigned(self.m_bySubtype));
            return sz + PayloadRepr(self) + ")";
        });

    py::class_<CBmPackage, CPackage> bm(
        module, "BmPackage",
        R"(A BM package: a 4-byte header (type, length) and the payload, pad byte included.)");
    AddValueMethods(
        bm, ParseBm,
        "Reads the header fields of raw, whose type and length are in header_byte_order.");
    bm.def("__repr__", [](const CBmPackage& self) {
        if (!self.m_bHeader)
            return "BmPackage(raw=" + Hex(self.m_Raw, 32) + ")";
        char sz[64];
        std::snprintf(sz, sizeof sz, "BmPackage(type=0x%04X, length=%u, ", unsigned(self.m_wType),
                      unsigned(self.m_wLength));
        return sz + PayloadRepr(self) + ")";
    });

    py::class_<CEvent>(module, "Event",
                       R"(An event of a channel: code is one of the EVENT_* constants, name
its short name ("peer_closed", ...), value the event's 32-bit datum (the system's error
code of a read or write error, the count of an overrun) or None.)")
        .def_property_readonly(
            "code", [](const CEvent& self) { return self.dwCode; }, "The EVENT_* code.")
        .def_property_readonly(
            "name", [](const CEvent& self) { return EventName(self.dwCode); },
            "The code's short name: link, peer_closed, read_error, write_error, endian_little, "
            "endian_big, device, overrun.")
        .def_property_readonly(
            "value",
            [](const CEvent& self) {
                return self.bHasValue ? py::object(py::int_(self.dwValue)) : py::object(py::none());
            },
            "The event's 32-bit datum, or None.")
        .def("__repr__", [](const CEvent& self) {
            std::string text = "Event(" + std::string(EventName(self.dwCode));
            if (self.bHasValue)
                text += ", value=" + std::to_string(self.dwValue);
            return text + ")";
        });

    py::class_<CStatus>(module, "PackageStatus",
                        R"(What the last decode saw: frames that ended, how many of them became
packages, and why the others were refused. The counts wrap at 256.)")
        .def_property_readonly(
            "frames", [](const CStatus& self) { return self.dwValue & 0xFF; }, "Frames that ended.")
        .def_property_readonly(
            "packages", [](const CStatus& self) { return (self.dwValue >> 8) & 0xFF; },
            "Frames that became packages.")
        .def_property_readonly(
            "invalid_length",
            [](const CStatus& self) {
                return ((self.dwValue >> 16) & PACKAGE_ERROR_INVALID_LENGTH) != 0;
            },
            "A frame was refused for its length field.")
        .def_property_readonly(
            "no_tail",
            [](const CStatus& self) { return ((self.dwValue >> 16) & PACKAGE_ERROR_NO_TAIL) != 0; },
            "The data ended inside a frame, or a frame had no end within 65536 bytes.")
        .def_property_readonly(
            "check_error",
            [](const CStatus& self) { return ((self.dwValue >> 16) & PACKAGE_ERROR_CHECK) != 0; },
            "A BM frame was refused for its check value.")
        .def_property_readonly(
            "value", [](const CStatus& self) { return self.dwValue; },
            "The property's 32-bit value as the library gives it.")
        .def("__repr__", [](const CStatus& self) {
            char sz[128];
            std::snprintf(sz, sizeof sz,
                          "PackageStatus(frames=%u, packages=%u, invalid_length=%s, no_tail=%s, "
                          "check_error=%s)",
                          unsigned(self.dwValue & 0xFF), unsigned((self.dwValue >> 8) & 0xFF),
                          (self.dwValue >> 16) & PACKAGE_ERROR_INVALID_LENGTH ? "True" : "False",
                          (self.dwValue >> 16) & PACKAGE_ERROR_NO_TAIL ? "True" : "False",
                          (self.dwValue >> 16) & PACKAGE_ERROR_CHECK ? "True" : "False");
            return std::string(sz);
        });
}

} // namespace pcpy
