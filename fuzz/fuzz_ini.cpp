// SPDX-License-Identifier: Apache-2.0
// The ini reader on arbitrary files and names. Input: the section name, the key name, the
// default (Dword), then the file's bytes. A name is a length byte (C0 and above: (b - C0) * 64
// plus the next byte, for long names) and that many characters, one byte each (F0 and above:
// a character beyond Latin-1 from b's low bits and the next Word). The file is written to a
// scratch file and read back through IniReadInt.
//
// Where file and names are plain ASCII (an optional UTF-8 mark aside), the result must equal
// a small model built from the reader's documented rules with std::string; elsewhere the
// sanitizers watch alone.
#include "platform/ini.h"

#include "fuzzsupport.h"

#include <string>
#include <unistd.h>

using namespace pcfuzz;

namespace {

std::string g_strPath;

void RemoveScratch() {
    if (!g_strPath.empty())
        unlink(g_strPath.c_str());
}

const std::string& ScratchPath() {
    if (g_strPath.empty()) {
        const char* lpszDir = getenv("TMPDIR");
        g_strPath = std::string(lpszDir && *lpszDir ? lpszDir : "/tmp") + "/pc_fuzz_ini_" +
                    std::to_string(getpid()) + ".ini";
        atexit(RemoveScratch);
    }
    return g_strPath;
}

std::wstring ReadName(CInput& in, bool& rbAscii) {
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
            break; // the name ends there, as a wide string does
        if (ch >= 0x80)
            rbAscii = false;
        name.push_back(ch);
    }
    return name;
}

// ---- The model: the documented rules, written plainly ----

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r' ||
           ch == 0x1A;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] + 32) : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Optional blank space (anything up to ' '), a sign, "0x" / "0o" / "0b" or decimal digits
// up to the first non-digit, modulo 2^32.
uint32_t ModelNumber(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ')
        ++i;
    bool bMinus = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        bMinus = s[i++] == '-';
    uint64_t nBase = 10;
    if (s.size() - i >= 2 && s[i] == '0' &&
        (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
        nBase = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
        i += 2;
    }
    uint64_t nValue = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = uint64_t(c - '0');
        else if (c >= 'a' && c <= 'z')
            d = uint64_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'Z')
            d = uint64_t(c - 'A' + 10);
        else
            break;
        if (d >= nBase)
            break;
        nValue = (nValue * nBase + d) & 0xFFFFFFFFu;
    }
    return bMinus ? uint32_t(0u - uint32_t(nValue)) : uint32_t(nValue);
}

// The value as GetPrivateProfileString copies it into 30 characters: quotes off (the closing
// one only when the whole value fitted), at most 29 characters.
uint32_t ModelValue(const std::string& value, int32_t nDefault) {
    if (value.empty())
        return uint32_t(nDefault);
    std::string text;
    if ((value[0] == '"' || value[0] == '\'') && value.size() > 1 && value.back() == value[0]) {
        const std::string rest = value.substr(1);
        text = rest.substr(0, 29);
        if (rest.size() <= 30 && !text.empty())
            text.pop_back();
    } else {
        text = value.substr(0, 29);
    }
    if (text.empty())
        return uint32_t(nDefault);
    return ModelNumber(text);
}

uint32_t Model(std::string file, const std::string& sectionIn, const std::string& keyIn,
               int32_t nDefault) {
    const std::string section = Trim(sectionIn);
    const std::string key = Trim(keyIn);
    if (sectionIn.size() + 4 >= 1024 || keyIn.size() + 4 >= 1024)
        return uint32_t(nDefault);
    if (file.compare(0, 3, "\xEF\xBB\xBF") == 0)
        file.erase(0, 3);
    bool bInSection = section.empty(); // lines before any header form a nameless section
    size_t nStart = 0;
    while (nStart < file.size()) {
        size_t nEnd = file.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = file.size();
        // A line longer than the reader's buffer is read from its first 4095 bytes.
        const std::string line = Trim(file.substr(nStart, std::min<size_t>(nEnd - nStart, 4095)));
        nStart = nEnd + 1;
        if (line.empty())
            continue;
        const size_t nClose = line.rfind(']');
        if (line[0] == '[' && nClose != std::string::npos && nClose > 0) {
            if (bInSection)
                return uint32_t(nDefault); // only the first section of the name counts
            bInSection = SameNoCase(line.substr(1, nClose - 1), section);
            continue;
        }
        if (!bInSection)
            continue;
        const size_t nEqual = line.find('=');
        if (!SameNoCase(Trim(line.substr(0, nEqual)), key))
            continue;
        if (nEqual == std::string::npos)
            return uint32_t(nDefault);
        return ModelValue(Trim(line.substr(nEqual + 1)), nDefault);
    }
    return uint32_t(nDefault);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CInput in(pData, nSize);
    bool bAscii = true;
    const std::wstring section = ReadName(in, bAscii);
    const std::wstring key = ReadName(in, bAscii);
    const int32_t nDefault = int32_t(in.Dword());
    Bytes fileBytes;
    in.Take(in.Left(), fileBytes);

    const std::string& path = ScratchPath();
    FILE* pFile = fopen(path.c_str(), "wb");
    PCFUZZ_CHECK(pFile != nullptr);
    if (!fileBytes.empty())
        PCFUZZ_CHECK(fwrite(fileBytes.data(), 1, fileBytes.size(), pFile) == fileBytes.size());
    PCFUZZ_CHECK(fclose(pFile) == 0);

    const std::wstring widePath(path.begin(), path.end());
    const uint32_t dwGot =
        pc::sys::IniReadInt(widePath.c_str(), section.c_str(), key.c_str(), nDefault);

    const std::string file(fileBytes.begin(), fileBytes.end());
    size_t nBody = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (size_t i = nBody; i < file.size() && bAscii; ++i)
        bAscii = static_cast<unsigned char>(file[i]) < 0x80;
    if (bAscii) {
        const uint32_t dwWant = Model(file, std::string(section.begin(), section.end()),
                                      std::string(key.begin(), key.end()), nDefault);
        if (dwGot != dwWant)
            fprintf(stderr, "IniReadInt gave %u (0x%x), the rules give %u (0x%x)\n",
                    unsigned(dwGot), unsigned(dwGot), unsigned(dwWant), unsigned(dwWant));
        PCFUZZ_CHECK(dwGot == dwWant);
    }
    // The names asked for are never null here; null ones give the default.
    PCFUZZ_CHECK(pc::sys::IniReadInt(widePath.c_str(), nullptr, key.c_str(), nDefault) ==
                 uint32_t(nDefault));
    return 0;
}
