// SPDX-License-Identifier: Apache-2.0
#include "ports.h"

#include "platform.h"
#include "protochan.h"
#include "win32_lean.h"

#include <algorithm>
#include <vector>

namespace pchan {

namespace {

// Lists the COM ports from the DOS device names Windows knows. ListPorts fetches the whole name
// list, keeps the names ComPortNumber accepts and sorts them by number. Narrow turns characters
// outside ASCII into '?', which no COM name contains, so such names drop out.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t ch : text)
        out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return out;
}

} // namespace

std::vector<PortInfo> ListPorts(const std::string&) {
    // Every DOS device name; the COM ones are the serial ports. The buffer grows until
    // the list fits.
    std::vector<wchar_t> names(16 * 1024);
    for (;;) {
        const DWORD n = ::QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (n != 0)
            break;
        // Too small a buffer is the one failure worth another try. The size doubles from 16384
        // characters, and after a try with 8388608 the function gives up with an empty list.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() > (1u << 22))
            return {};
        names.resize(names.size() * 2);
    }
    std::vector<std::pair<unsigned, PortInfo>> found;
    // The names follow one another, each with its own ending zero, and an empty name closes the
    // list.
    for (const wchar_t* p = names.data(); *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring name = p;
        const unsigned nNumber = ComPortNumber(Narrow(name));
        if (nNumber == 0)
            continue;
        PortInfo info;
        info.device = Narrow(name);
        wchar_t szTarget[1024];
        if (::QueryDosDeviceW(name.c_str(), szTarget, 1024) != 0)
            info.driver = Narrow(szTarget);
        found.emplace_back(nNumber, std::move(info));
    }
    // Sorting by number puts COM2 before COM10, which sorting by name would not.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PortInfo> ports;
    for (auto& entry : found)
        ports.push_back(std::move(entry.second));
    return ports;
}

} // namespace pchan
