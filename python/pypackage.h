// SPDX-License-Identifier: Apache-2.0
// Packages, events and decode statistics as Python objects. A package is a copy of the
// library's PackageBuffer, whose reference goes back at once, with its header fields read.
#ifndef PROTOCHAN_PYTHON_PYPACKAGE_H
#define PROTOCHAN_PYTHON_PYPACKAGE_H

#include "protochan.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace pcpy {

namespace py = pybind11;

enum class EProtocol { Diag, Bm };

// The bytes of one package and the byte order its header fields were decoded to.
struct CRawPackage {
    std::string raw;
    bool bBigHeader = false;
};

// Copies a PackageBuffer (the caller still gives its reference back).
CRawPackage CopyPackage(const PackageBuffer* pPackage, bool bBigHeader);

class CPackage {
public:
    virtual ~CPackage() = default;
    std::string m_Raw;
    bool m_bHeader = false; // long enough to hold the protocol's header
    uint16_t m_wType = 0;
    uint16_t m_wLength = 0;
    size_t m_nHeaderSize = 0;
};

class CDiagPackage : public CPackage {
public:
    uint32_t m_dwSn = 0;
    uint8_t m_bySubtype = 0;
};

class CBmPackage : public CPackage {};

// A Python DiagPackage or BmPackage of the bytes.
py::object MakePackage(EProtocol eProtocol, CRawPackage package);

// "little" or "big" for a header order byte; "detect" for the wire order 2.
const char* OrderName(unsigned nOrder);
// The order byte of "little", "big" (and "detect" when bDetect); ValueError otherwise.
unsigned OrderValue(const std::string& name, bool bDetect);

// An event an observer heard: CHANNEL_EVENT_* and its 4 data bytes, if any.
struct CEvent {
    DWORD dwCode = 0;
    bool bHasValue = false;
    DWORD dwValue = 0;
};

// PROP_PACKAGE_STATUS: frames ended and packages made by the last decode, and its errors.
struct CStatus {
    DWORD dwValue = 0;
};

void BindPackages(py::module_& module);

// A Response of the packages of one answer, in the order they came (at least one).
py::object MakeResponse(const py::list& packages);

} // namespace pcpy

#endif // PROTOCHAN_PYTHON_PYPACKAGE_H
