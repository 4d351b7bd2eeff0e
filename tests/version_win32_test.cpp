// SPDX-License-Identifier: Apache-2.0
// Each DLL's version resource against the public header: the fixed file version numbers
// and the FileVersion string that Explorer shows.
#include "commchan.h"
#include "protochan.h"

#include "platform/win32_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ModuleVersion {
    DWORD dwFileVersionMS = 0;
    DWORD dwFileVersionLS = 0;
    std::wstring strFileVersion;
    std::wstring strOriginalFilename;
};

// Reads the version resource of the module that holds pAddress; false when it has none.
bool ReadModuleVersion(const void* pAddress, ModuleVersion* pVersion) {
    HMODULE hModule = nullptr;
    wchar_t szPath[MAX_PATH];
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(pAddress), &hModule) ||
        GetModuleFileNameW(hModule, szPath, MAX_PATH) == 0)
        return false;
    DWORD dwHandle = 0;
    DWORD cbInfo = GetFileVersionInfoSizeW(szPath, &dwHandle);
    if (cbInfo == 0)
        return false;
    std::vector<BYTE> info(cbInfo);
    if (!GetFileVersionInfoW(szPath, 0, cbInfo, info.data()))
        return false;
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed) ||
        cbFixed < sizeof(VS_FIXEDFILEINFO) || pFixed->dwSignature != 0xFEEF04BD)
        return false;
    pVersion->dwFileVersionMS = pFixed->dwFileVersionMS;
    pVersion->dwFileVersionLS = pFixed->dwFileVersionLS;
    auto query = [&](const wchar_t* lpszKey, std::wstring* pValue) {
        std::wstring strPath = std::wstring(L"\\StringFileInfo\\040904B0\\") + lpszKey;
        wchar_t* lpszValue = nullptr;
        UINT cchValue = 0;
        if (VerQueryValueW(info.data(), strPath.c_str(), reinterpret_cast<void**>(&lpszValue),
                           &cchValue) &&
            lpszValue)
            *pValue = lpszValue;
    };
    query(L"FileVersion", &pVersion->strFileVersion);
    query(L"OriginalFilename", &pVersion->strOriginalFilename);
    return true;
}

} // namespace

TEST(VersionTest, DllVersionResourcesMatchTheHeader) {
    // Each DLL is found through one of its exports, taken through this program's imports.
    struct Module {
        const wchar_t* lpszFile;
        const void* pEntryPoint;
    } modules[] = {
        {L"protochan.dll", reinterpret_cast<const void*>(&CreateDiagChannel)},
        {L"commchan.dll", reinterpret_cast<const void*>(&CreateChannel)},
    };
    const std::string strVersion = PROTOCHAN_VERSION_STRING;
    for (const Module& module : modules) {
        SCOPED_TRACE(module.lpszFile[0] == L'p' ? "protochan.dll" : "commchan.dll");
        ModuleVersion version;
        ASSERT_TRUE(ReadModuleVersion(module.pEntryPoint, &version));
        EXPECT_EQ(version.dwFileVersionMS,
                  DWORD(PROTOCHAN_VERSION_MAJOR) << 16 | DWORD(PROTOCHAN_VERSION_MINOR));
        EXPECT_EQ(version.dwFileVersionLS, DWORD(PROTOCHAN_VERSION_PATCH) << 16);
        EXPECT_EQ(version.strFileVersion, std::wstring(strVersion.begin(), strVersion.end()));
        EXPECT_EQ(version.strOriginalFilename, std::wstring(module.lpszFile));
    }
}
