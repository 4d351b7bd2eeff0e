#include "ports.h"

#include "protochan.h" // <windows.h>, lean

#include <algorithm>
#include <cwctype>
#include <vector>

namespace pchan {

namespace {

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t ch : text)
        out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return out;
}

unsigned ComNumber(const std::wstring& name) {
    if (name.size() < 4 || std::towupper(name[0]) != L'C' || std::towupper(name[1]) != L'O' ||
        std::towupper(name[2]) != L'M')
        return 0;
    unsigned n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::iswdigit(name[i]) || n > 100000)
            return 0;
        n = n * 10 + static_cast<unsigned>(name[i] - L'0');
    }
    return n;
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
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() > (1u << 22))
            return {};
        names.resize(names.size() * 2);
    }
    std::vector<std::pair<unsigned, PortInfo>> found;
    for (const wchar_t* p = names.data(); *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring name = p;
        const unsigned nNumber = ComNumber(name);
        if (nNumber == 0)
            continue;
        PortInfo info;
        info.device = Narrow(name);
        wchar_t szTarget[1024];
        if (::QueryDosDeviceW(name.c_str(), szTarget, 1024) != 0)
            info.driver = Narrow(szTarget);
        found.emplace_back(nNumber, std::move(info));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PortInfo> ports;
    for (auto& entry : found)
        ports.push_back(std::move(entry.second));
    return ports;
}

} // namespace pchan
