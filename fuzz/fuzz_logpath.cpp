// SPDX-License-Identifier: Apache-2.0
// The log's file naming (BuildFilePath, ChooseFileExt, the data file names) driven through
// Open with arbitrary names and types. The log directory is a scratch tree; after every Open
// the whole tree is walked: each file that appeared must be one the log says it opened, and
// for relative names it must lie directly in the log directory (".." and separators in the
// name are dropped with the rest of its directory part). Nothing may appear beside the tree.
// A name is never cut to fit: the text file's name begins with the whole base of the name.
//
// Input: mode, type (Word), level, name, then what the mode bits ask for:
//   mode bits 0-1  0 a relative name; 1 an absolute name inside the tree; 2 no name, the
//                  file-name option set to a relative name; 3 no name, the option absolute
//                  (a relative name that starts with a separator gets a '_' before it)
//        bit 2     a data-file extension follows (separators taken out)
//        bit 3     a suffix of the log directory follows (".." taken out; may be long)
//        bit 4     a line is written and must reach the text file
// A name is a length byte (C0 and above: (b - C0) * 64 plus the next byte) and that many
// characters, one byte each (F0 and above: a character from b's low bits and the next Word).
#include "protochan/tracelog.h"

#include "constants.h"
#include "fuzzsupport.h"
#include "platform/text.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pcfuzz;

namespace {

struct Scratch {
    fs::path sentinel; // holds only root: anything else beside it escaped
    fs::path root;
    fs::path logDir; // root/Log/d
    fs::path subDir; // an existing directory inside the log directory, a tempting target
};

Scratch* g_pScratch = nullptr;

void RemoveScratch() {
    if (g_pScratch) {
        std::error_code ec;
        fs::remove_all(g_pScratch->sentinel, ec);
    }
}

const Scratch& GetScratch() {
    if (!g_pScratch) {
        g_pScratch = new Scratch;
        // An input that names the tree by its path replays only in a tree of that name:
        // PC_FUZZ_LOGPATH_DIR gives it (it is emptied first).
        const char* lpszFixed = getenv("PC_FUZZ_LOGPATH_DIR");
        if (lpszFixed && *lpszFixed) {
            g_pScratch->sentinel = lpszFixed;
            std::error_code ec;
            fs::remove_all(g_pScratch->sentinel, ec);
        } else {
            const char* lpszTmp = getenv("TMPDIR");
            std::string strTemplate =
                std::string(lpszTmp && *lpszTmp ? lpszTmp : "/tmp") + "/pc_fuzz_logpath.XXXXXX";
            PCFUZZ_CHECK(mkdtemp(strTemplate.data()) != nullptr);
            g_pScratch->sentinel = strTemplate;
        }
        g_pScratch->root = g_pScratch->sentinel / "root";
        g_pScratch->logDir = g_pScratch->root / "Log" / "d";
        g_pScratch->subDir = g_pScratch->logDir / "sub";
        std::error_code ec;
        fs::create_directories(g_pScratch->subDir, ec);
        PCFUZZ_CHECK(!ec);
        atexit(RemoveScratch);
    }
    return *g_pScratch;
}

std::wstring ReadName(CInput& in) {
    size_t n = in.Byte();
    if (n >= 0xC0)
        n = (n - 0xC0) * 64 + in.Byte();
    std::wstring name;
    for (size_t i = 0; i < n && !in.Empty(); ++i) {
        const uint8_t b = in.Byte();
        wchar_t ch = b;
        if (b >= 0xF0)
            ch = wchar_t(uint32_t(b & 0x0F) << 16 | in.Word());
        if (ch == 0)
            break;
        name.push_back(ch);
    }
    return name;
}

// No ".." survives: every '.' right after a '.' becomes '_'.
std::wstring WithoutDotDot(std::wstring s) {
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == L'.' && s[i - 1] == L'.')
            s[i] = L'_';
    }
    return s;
}

std::wstring WithoutSeparators(std::wstring s) {
    for (wchar_t& ch : s) {
        if (ch == L'/')
            ch = L'_';
    }
    return s;
}

// The name's last component without trailing separators, up to its last '.'.
std::wstring BaseOf(std::wstring name) {
    while (!name.empty() && name.back() == L'/')
        name.pop_back();
    const size_t nSlash = name.rfind(L'/');
    if (nSlash != std::wstring::npos)
        name.erase(0, nSlash + 1);
    const size_t nDot = name.rfind(L'.');
    if (nDot != std::wstring::npos)
        name.erase(nDot);
    return name;
}

std::wstring Wide(const fs::path& path) {
    const std::string s = path.string();
    return std::wstring(s.begin(), s.end()); // the scratch tree's names are plain ASCII
}

std::string Narrow(const wchar_t* lpsz) {
    std::string out(4 * pc::sys::kMaxPath + 8, '\0');
    out.resize(pc::sys::WideToNarrow(lpsz, out.data(), out.size()));
    return out;
}

// Doubled separators, "." and ".." resolved, no trailing separator: the form the walk sees.
fs::path Normal(const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
        out = out.parent_path();
    return out;
}

// The directory and every directory above it, as strings.
std::set<std::string> SelfAndAncestors(const fs::path& dir) {
    std::set<std::string> out;
    for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path())
        out.insert(p.string());
    return out;
}

void Run(CInput& in) {
    const Scratch& scratch = GetScratch();
    const uint8_t byMode = in.Byte();
    const DWORD dwType = in.Word();
    const uint8_t byLevelIn = in.Byte();
    const DWORD dwLevel = byLevelIn < 0xF0 ? byLevelIn % 7u : byLevelIn;
    const std::wstring name = ReadName(in);
    const unsigned nNameMode = byMode & 3;
    const bool bAbsolute = nNameMode == 1 || nNameMode == 3;

    CTraceLog log;
    std::wstring logDir = Wide(scratch.logDir);
    if (byMode & 8)
        logDir += L"/" + WithoutDotDot(ReadName(in));
    PCFUZZ_CHECK(
        log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(logDir.c_str())));
    if (byMode & 4) {
        const std::wstring ext = WithoutSeparators(ReadName(in));
        log.SetOption(LOG_OPTION_DATA_EXT, 0, reinterpret_cast<uintptr_t>(ext.c_str()));
    }
    // Absolute names point into the tree and climb nowhere; relative ones stay relative
    // (a leading separator would make them absolute, naming any place at all).
    std::wstring fullName = name;
    if (bAbsolute)
        fullName = Wide(scratch.root) + L"/" + WithoutDotDot(name);
    else if (!fullName.empty() && fullName[0] == L'/')
        fullName.insert(0, 1, L'_');
    const wchar_t* lpszName = fullName.c_str();
    if (nNameMode >= 2) {
        PCFUZZ_CHECK(log.SetOption(LOG_OPTION_FILE_NAME, 0, reinterpret_cast<uintptr_t>(lpszName)));
        lpszName = nullptr;
    }
    wchar_t szLogDir[pc::sys::kMaxPath] = {};
    PCFUZZ_CHECK(log.GetOption(LOG_OPTION_DIRECTORY, 0, szLogDir));
    const fs::path actualLogDir = Normal(Narrow(szLogDir)); // as the log keeps it: cut to fit

    const BOOL bOpened = log.Open(lpszName, dwType, dwLevel, 0);
    const bool bTextOpen = log.IsTextFileOpen();
    const bool bWrote = bTextOpen && (byMode & 16) && log.Passes(0);
    if (bWrote)
        PCFUZZ_CHECK(log.LogString(0, "fuzz"));

    // Every file the log may have made, as it reports them.
    std::set<std::string> opened;
    for (const wchar_t* lpszPath : {log.LogPath(), log.ReadPath(), log.WritePath()}) {
        if (lpszPath[0] != L'\0')
            opened.insert(Normal(Narrow(lpszPath)).string());
    }
    if (bTextOpen) {
        PCFUZZ_CHECK(!opened.empty());
        const std::wstring strPath = log.LogPath();
        const std::wstring strFile = strPath.substr(strPath.rfind(L'/') + 1);
        if (strFile.rfind(BaseOf(fullName), 0) != 0) {
            fprintf(stderr, "the text file's name lost part of the name: %s\n",
                    Narrow(strPath.c_str()).c_str());
            PCFUZZ_CHECK(false);
        }
    }
    // Even a file outside the walked tree shows up here, by the path the log used.
    const std::string strRootSlash = scratch.root.string() + "/";
    for (const std::string& s : opened) {
        if (s != scratch.root.string() && s.compare(0, strRootSlash.size(), strRootSlash) != 0) {
            fprintf(stderr, "the log named a file outside the tree: %s\n", s.c_str());
            PCFUZZ_CHECK(false);
        }
    }
    log.Close();

    // Walk the whole tree: what is new must be accounted for.
    const std::set<std::string> allowedDirs = SelfAndAncestors(actualLogDir);
    std::vector<fs::path> newEntries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scratch.sentinel, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string s = path.string();
        if (path == scratch.root || path == scratch.root / "Log" || path == scratch.logDir ||
            path == scratch.subDir)
            continue;
        // Beside the tree nothing may appear at all.
        if (s.compare(0, scratch.root.string().size() + 1, scratch.root.string() + "/") != 0) {
            fprintf(stderr, "escaped the log tree: %s\n", s.c_str());
            PCFUZZ_CHECK(false);
        }
        std::error_code ecType;
        if (it->is_directory(ecType)) {
            if (allowedDirs.count(s) == 0) {
                fprintf(stderr, "unexpected directory: %s\n", s.c_str());
                PCFUZZ_CHECK(false);
            }
        } else {
            if (opened.count(s) == 0) {
                fprintf(stderr, "file the log does not know: %s\n", s.c_str());
                PCFUZZ_CHECK(false);
            }
            if (!bAbsolute && path.parent_path() != actualLogDir) {
                fprintf(stderr, "relative name \"%s\" left the log directory: %s\n",
                        Narrow(fullName.c_str()).c_str(), s.c_str());
                PCFUZZ_CHECK(false);
            }
            if (bWrote && s == Normal(Narrow(log.LogPath())).string())
                PCFUZZ_CHECK(fs::file_size(path, ecType) >= 6); // "fuzz\r\n" at least
        }
        newEntries.push_back(path);
    }
    PCFUZZ_CHECK(!ec);
    (void)bOpened;

    // Back to the bare tree for the next input, deepest entries first.
    for (auto it = newEntries.rbegin(); it != newEntries.rend(); ++it)
        fs::remove_all(*it, ec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CInput in(pData, nSize);
    Run(in);
    return 0;
}
