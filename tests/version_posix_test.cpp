// SPDX-License-Identifier: Apache-2.0
// The loaded libraries' own idea of their version: the SONAME in their dynamic section,
// and the version node their entry points are bound to, against the public header.
#include "commchan.h"
#include "protochan.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <string>

namespace {

// The SONAME of the loaded object whose path ends in lpszFile ("" when none is loaded).
std::string LoadedSoname(const std::string& strFile) {
    // dl_iterate_phdr hands its callback a single untyped pointer, so the name to look for and the
    // result travel in one struct.
    struct Search {
        std::string strFile;
        std::string strSoname;
    } search{strFile, ""};
    dl_iterate_phdr(
        [](dl_phdr_info* pInfo, size_t, void* pData) {
            auto* pSearch = static_cast<Search*>(pData);
            // The name can be null or empty, as it is for the main program; neither matches a
            // library's file name.
            std::string strName = pInfo->dlpi_name ? pInfo->dlpi_name : "";
            size_t nSlash = strName.rfind('/');
            // Compares the whole part after the last slash, so "libx.so.1" does not match
            // "libx.so.10". Returning 0 moves on to the next object.
            if (strName.substr(nSlash == std::string::npos ? 0 : nSlash + 1) != pSearch->strFile)
                return 0;
            for (int i = 0; i < pInfo->dlpi_phnum; ++i) {
                if (pInfo->dlpi_phdr[i].p_type != PT_DYNAMIC)
                    continue;
                // p_vaddr is relative to where the object was loaded, so its base address is
                // added.
                auto* pDyn = reinterpret_cast<const ElfW(Dyn)*>(pInfo->dlpi_addr +
                                                                pInfo->dlpi_phdr[i].p_vaddr);
                const char* pszStrings = nullptr;
                ElfW(Xword) nSoname = 0;
                bool bHasSoname = false;
                // The entries come in no fixed order. The offset and the string table are
                // therefore collected first and joined after the loop.
                for (; pDyn->d_tag != DT_NULL; ++pDyn) {
                    // Taken as a ready address, without adding dlpi_addr: this counts on the
                    // loader having relocated the entry.
                    if (pDyn->d_tag == DT_STRTAB)
                        pszStrings = reinterpret_cast<const char*>(pDyn->d_un.d_ptr);
                    if (pDyn->d_tag == DT_SONAME) {
                        nSoname = pDyn->d_un.d_val;
                        bHasSoname = true;
                    }
                }
                if (pszStrings && bHasSoname)
                    pSearch->strSoname = pszStrings + nSoname;
            }
            // A value other than 0 ends the iteration at the object found.
            return 1;
        },
        &search);
    return search.strSoname;
}

std::string Major() {
    return std::to_string(PROTOCHAN_VERSION_MAJOR);
}

} // namespace

TEST(VersionTest, HeaderStringSpellsTheNumbers) {
    char szVersion[32];
    std::snprintf(szVersion, sizeof szVersion, "%d.%d.%d", PROTOCHAN_VERSION_MAJOR,
                  PROTOCHAN_VERSION_MINOR, PROTOCHAN_VERSION_PATCH);
    EXPECT_STREQ(PROTOCHAN_VERSION_STRING, szVersion);
    // Major sits above bit 16, minor and patch have eight bits each: 1.2.3 would be 0x010203.
    // Minor and patch must stay below 256.
    EXPECT_EQ(PROTOCHAN_VERSION >> 16, PROTOCHAN_VERSION_MAJOR);
    EXPECT_EQ((PROTOCHAN_VERSION >> 8) & 0xFF, PROTOCHAN_VERSION_MINOR);
    EXPECT_EQ(PROTOCHAN_VERSION & 0xFF, PROTOCHAN_VERSION_PATCH);
}

TEST(VersionTest, SonamesFollowTheMajorVersion) {
    // This program was linked against both libraries, so the loader found them by SONAME.
    EXPECT_EQ(LoadedSoname("libprotochan.so." + Major()), "libprotochan.so." + Major());
    EXPECT_EQ(LoadedSoname("libcommchan.so." + Major()), "libcommchan.so." + Major());
}

TEST(VersionTest, EntryPointsAreBoundToTheirVersionNodes) {
    // The node names are written out, not built from Major(), so raising the header's major
    // version alone does not change them.
    struct Entry {
        const char* pszName;
        const char* pszNode;
        void* pAddress;
    } entries[] = {
        {"CreateDiagChannel", "PROTOCHAN_1.0", reinterpret_cast<void*>(&CreateDiagChannel)},
        {"ReleaseBmPackage", "PROTOCHAN_1.0", reinterpret_cast<void*>(&ReleaseBmPackage)},
        {"CreateChannel", "COMMCHAN_1.0", reinterpret_cast<void*>(&CreateChannel)},
        {"ReleaseChannel", "COMMCHAN_1.0", reinterpret_cast<void*>(&ReleaseChannel)},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.pszName);
        // The address the linker bound must be the one found under the named node.
        EXPECT_EQ(dlvsym(RTLD_DEFAULT, e.pszName, e.pszNode), e.pAddress);
        // A made-up node must find nothing, which proves that the lookup above really depends on
        // the node.
        EXPECT_EQ(dlvsym(RTLD_DEFAULT, e.pszName, "NO_SUCH_NODE"), nullptr);
    }
}
