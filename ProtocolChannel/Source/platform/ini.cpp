// SPDX-License-Identifier: Apache-2.0
// An ini reader with the results of GetPrivateProfileIntW, the same on every system (the
// system's own reader would read the file once per key, whatever it is and however large):
// - lines end in LF or CRLF; blank space around a line, a name and a value is ignored;
// - "[name]" opens a section (the name runs to the line's last ']'); only the first
//   section of a name is searched, and in it the first key of a name counts;
// - names compare without regard to ASCII case; the names asked for are trimmed too;
// - the value may be quoted ('...' or "..."); an empty value or none gives the default;
// - the number is read from the value's first 29 characters: optional sign, then "0x"
//   hex, "0o" octal, "0b" binary or decimal, up to the first character that is not a
//   digit, modulo 2^32; text that is not a number gives 0.
// The file may be UTF-8 (with or without a byte-order mark; on Windows, text without a mark
// is in the ANSI code page, as the names asked for are) or UTF-16 with its mark.
// Lines longer than the line buffer are read from their first kLineMax - 1 bytes.
#include "ini.h"

#include "file.h"
#include "text.h"

#include <cstring>
#include <string>

namespace pc::sys {

namespace {

constexpr size_t kLineMax = 4096;
constexpr size_t kNameMax = 1024;
// GetPrivateProfileIntW reads the value into a buffer of 30 characters.
constexpr size_t kValueChars = 29;

bool IsBlank(unsigned char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r' ||
           ch == 0x1A;
}

void Trim(const char*& pBegin, const char*& pEnd) {
    while (pBegin < pEnd && IsBlank(static_cast<unsigned char>(*pBegin)))
        ++pBegin;
    while (pEnd > pBegin && IsBlank(static_cast<unsigned char>(pEnd[-1])))
        --pEnd;
}

char LowerAscii(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
}

bool SameName(const char* pBegin, const char* pEnd, const char* lpszName, size_t cbName) {
    if (static_cast<size_t>(pEnd - pBegin) != cbName)
        return false;
    for (size_t i = 0; i < cbName; ++i) {
        if (LowerAscii(pBegin[i]) != LowerAscii(lpszName[i]))
            return false;
    }
    return true;
}

// The asked-for name, narrow and trimmed; false when it does not fit.
bool PrepareName(const wchar_t* lpszName, char* lpszOut, size_t* pcbOut) {
    size_t cb = WideToNarrow(lpszName, lpszOut, kNameMax);
    if (cb + 4 >= kNameMax)
        return false;
    const char* pBegin = lpszOut;
    const char* pEnd = lpszOut + cb;
    Trim(pBegin, pEnd);
    size_t cbTrimmed = static_cast<size_t>(pEnd - pBegin);
    std::memmove(lpszOut, pBegin, cbTrimmed);
    lpszOut[cbTrimmed] = '\0';
    *pcbOut = cbTrimmed;
    return true;
}

// Reads the text one line at a time as narrow text (UTF-8; on Windows the ANSI code page),
// whatever its encoding.
class LineReader {
public:
    LineReader(const char* pText, size_t cbText)
        : m_p(reinterpret_cast<const unsigned char*>(pText)), m_pEnd(m_p + cbText) {
        const size_t n = cbText;
        if (n >= 2 && m_p[0] == 0xFF && m_p[1] == 0xFE) {
            m_eEncoding = kUtf16Le;
            m_p += 2;
        } else if (n >= 2 && m_p[0] == 0xFE && m_p[1] == 0xFF) {
            m_eEncoding = kUtf16Be;
            m_p += 2;
        } else if (n >= 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF) {
            m_p += 3;
        }
    }

    // The next line without its end, cut to fit; false at the end of the file.
    bool Next(char* lpszLine, size_t* pcbLine) {
        size_t cb = 0;
        bool bAny = false;
        for (;;) {
            char utf8[8];
            size_t cbChar = 0;
            if (m_eEncoding == kUtf8) {
                // Bytes go through unchanged; names are compared byte by byte.
                int b = NextByte();
                if (b < 0)
                    break;
                utf8[0] = static_cast<char>(b);
                cbChar = 1;
            } else {
                long cp = NextCodePoint16();
                if (cp < 0)
                    break;
                cbChar = CodePointToNarrow(cp, utf8, sizeof(utf8));
            }
            bAny = true;
            if (cbChar == 1 && utf8[0] == '\n')
                break;
            if (cb + cbChar < kLineMax) {
                std::memcpy(lpszLine + cb, utf8, cbChar);
                cb += cbChar;
            }
        }
        lpszLine[cb] = '\0';
        *pcbLine = cb;
        return bAny;
    }

private:
    enum Encoding { kUtf8, kUtf16Le, kUtf16Be };

    int NextByte() { return m_p < m_pEnd ? *m_p++ : -1; }

    long NextUnit16() {
        int b0 = NextByte();
        if (b0 < 0)
            return -1;
        int b1 = NextByte();
        if (b1 < 0)
            return -1;
        return m_eEncoding == kUtf16Le ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
    }

    long NextCodePoint16() {
        long u = NextUnit16();
        if (u < 0xD800 || u > 0xDBFF)
            return u;
        long u2 = NextUnit16();
        if (u2 >= 0xDC00 && u2 <= 0xDFFF)
            return 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
        return u2 < 0 ? -1 : 0xFFFD;
    }

    // One character as the narrow text of the names asked for (UTF-8 on POSIX, the ANSI
    // code page on Windows, where a character beyond U+FFFF is a surrogate pair).
    static size_t CodePointToNarrow(long cp, char* lpszOut, size_t cbOut) {
        wchar_t sz[3] = {};
        if (sizeof(wchar_t) == 2 && cp > 0xFFFF) {
            sz[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            sz[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            sz[0] = static_cast<wchar_t>(cp);
        }
        return WideToNarrow(sz, lpszOut, cbOut);
    }

    const unsigned char* m_p;
    const unsigned char* m_pEnd;
    Encoding m_eEncoding = kUtf8;
};

// The number in a value as the system reads it (see the top of this file).
uint32_t ParseNumber(const char* p, const char* pEnd) {
    while (p < pEnd && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    bool bMinus = false;
    if (p < pEnd && (*p == '+' || *p == '-')) {
        bMinus = *p == '-';
        ++p;
    }
    uint32_t dwBase = 10;
    if (pEnd - p >= 2 && p[0] == '0') {
        if (p[1] == 'x')
            dwBase = 16;
        else if (p[1] == 'o')
            dwBase = 8;
        else if (p[1] == 'b')
            dwBase = 2;
        if (dwBase != 10)
            p += 2;
    }
    uint32_t dwValue = 0;
    for (; p < pEnd; ++p) {
        uint32_t dwDigit;
        if (*p >= '0' && *p <= '9')
            dwDigit = static_cast<uint32_t>(*p - '0');
        else if (*p >= 'a' && *p <= 'z')
            dwDigit = static_cast<uint32_t>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'Z')
            dwDigit = static_cast<uint32_t>(*p - 'A' + 10);
        else
            break;
        if (dwDigit >= dwBase)
            break;
        dwValue = dwValue * dwBase + dwDigit;
    }
    return bMinus ? 0u - dwValue : dwValue;
}

// The end of the first nChars characters of [p, pEnd).
const char* CharsEnd(const char* p, const char* pEnd, size_t nChars) {
    size_t n = 0;
    for (; p < pEnd; ++p) {
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
            if (n == nChars)
                return p;
            ++n;
        }
    }
    return pEnd;
}

size_t CountChars(const char* p, const char* pEnd) {
    size_t n = 0;
    for (; p < pEnd; ++p) {
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// The value as the system copies it (quotes off, first 29 characters) and reads it.
uint32_t ReadValue(const char* pBegin, const char* pEnd, int32_t nDefault) {
    if (pBegin == pEnd)
        return static_cast<uint32_t>(nDefault);
    const char* pTextEnd;
    if ((pBegin[0] == '"' || pBegin[0] == '\'') && pEnd - pBegin > 1 && pEnd[-1] == pBegin[0]) {
        ++pBegin;
        pTextEnd = CharsEnd(pBegin, pEnd, kValueChars);
        // The closing quote is dropped only when the whole value fitted the buffer.
        if (CountChars(pBegin, pEnd) <= kValueChars + 1 && pTextEnd > pBegin) {
            --pTextEnd;
            while (pTextEnd > pBegin && (static_cast<unsigned char>(*pTextEnd) & 0xC0) == 0x80)
                --pTextEnd;
        }
    } else {
        pTextEnd = CharsEnd(pBegin, pEnd, kValueChars);
    }
    if (pTextEnd == pBegin)
        return static_cast<uint32_t>(nDefault);
    return ParseNumber(pBegin, pTextEnd);
}

} // namespace

void IniReadKeys(const char* pText, size_t cbText, const wchar_t* lpszSection, IniKey* pKeys,
                 size_t nKeys) {
    for (size_t i = 0; i < nKeys; ++i)
        pKeys[i].dwValue = static_cast<uint32_t>(pKeys[i].nDefault);
    if (lpszSection == nullptr || pText == nullptr || nKeys == 0)
        return;
    char szSection[kNameMax];
    size_t cbSection = 0;
    if (!PrepareName(lpszSection, szSection, &cbSection))
        return;
    // Each key's name, prepared once; a key without one (or whose name does not fit) is
    // settled at its default.
    std::string names[kMaxIniKeys];
    bool abSettled[kMaxIniKeys] = {};
    size_t nOpen = 0;
    if (nKeys > kMaxIniKeys)
        nKeys = kMaxIniKeys;
    for (size_t i = 0; i < nKeys; ++i) {
        char szKey[kNameMax];
        size_t cbKey = 0;
        if (pKeys[i].lpszName == nullptr || !PrepareName(pKeys[i].lpszName, szKey, &cbKey)) {
            abSettled[i] = true;
            continue;
        }
        names[i].assign(szKey, cbKey);
        ++nOpen;
    }

    LineReader reader(pText, cbText);
    std::string line(kLineMax, '\0');
    size_t cbLine = 0;
    // Lines before the first section header belong to a section without a name.
    bool bInSection = cbSection == 0;
    while (nOpen > 0 && reader.Next(line.data(), &cbLine)) {
        const char* pBegin = line.data();
        const char* pEnd = pBegin + cbLine;
        Trim(pBegin, pEnd);
        if (pBegin == pEnd)
            continue;
        if (*pBegin == '[') {
            const char* pClose = pEnd;
            while (pClose > pBegin && pClose[-1] != ']')
                --pClose;
            if (pClose > pBegin) {
                // pClose points just past the last ']'.
                if (bInSection)
                    break; // the first section of that name ended; the rest keep defaults
                bInSection = SameName(pBegin + 1, pClose - 1, szSection, cbSection);
                continue;
            }
        }
        if (!bInSection)
            continue;
        const char* pEqual =
            static_cast<const char*>(std::memchr(pBegin, '=', static_cast<size_t>(pEnd - pBegin)));
        const char* pNameEnd = pEqual != nullptr ? pEqual : pEnd;
        const char* pNameBegin = pBegin;
        Trim(pNameBegin, pNameEnd);
        for (size_t i = 0; i < nKeys; ++i) {
            if (abSettled[i] || !SameName(pNameBegin, pNameEnd, names[i].data(), names[i].size()))
                continue;
            // The first line of a key's name decides, a value or none.
            abSettled[i] = true;
            --nOpen;
            if (pEqual != nullptr) {
                const char* pValue = pEqual + 1;
                const char* pValueEnd = pEnd;
                Trim(pValue, pValueEnd);
                pKeys[i].dwValue = ReadValue(pValue, pValueEnd, pKeys[i].nDefault);
            }
        }
    }
}

ReadFileResult IniReadFile(const wchar_t* lpszFile, const wchar_t* lpszSection, IniKey* pKeys,
                           size_t nKeys) {
    std::string text;
    const ReadFileResult eRead = ReadConfigFile(lpszFile, kIniMaxBytes, &text);
    IniReadKeys(text.data(), text.size(), lpszSection, pKeys, nKeys);
    return eRead;
}

uint32_t IniReadInt(const wchar_t* lpszFile, const wchar_t* lpszSection, const wchar_t* lpszKey,
                    int32_t nDefault) {
    IniKey key{lpszKey, nDefault, 0};
    IniReadFile(lpszFile, lpszSection, &key, 1);
    return key.dwValue;
}

} // namespace pc::sys
