// SPDX-License-Identifier: Apache-2.0
// Text services on POSIX: wchar_t is UTF-32 and the narrow text is UTF-8.
#include "text.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace pc::sys {

namespace {

// Encodes one code point; 0 when it does not fit in cbRoom. Lone surrogates and values
// outside Unicode become '?', so the output is always valid UTF-8.
size_t EncodeUtf8(uint32_t cp, char* p, size_t cbRoom) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = '?';
    if (cp < 0x80) {
        if (cbRoom < 1)
            return 0;
        p[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        if (cbRoom < 2)
            return 0;
        p[0] = static_cast<char>(0xC0 | (cp >> 6));
        p[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        if (cbRoom < 3)
            return 0;
        p[0] = static_cast<char>(0xE0 | (cp >> 12));
        p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        p[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cbRoom < 4)
        return 0;
    p[0] = static_cast<char>(0xF0 | (cp >> 18));
    p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    p[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes one UTF-8 sequence at p; malformed input yields U+FFFD for one byte.
uint32_t DecodeUtf8(const unsigned char* p, size_t* pcbUsed) {
    unsigned char b0 = p[0];
    *pcbUsed = 1;
    if (b0 < 0x80)
        return b0;
    size_t cbNeed;
    uint32_t cp, cpMin;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        cbNeed = 2;
        cp = b0 & 0x1F;
        cpMin = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        cbNeed = 3;
        cp = b0 & 0x0F;
        cpMin = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        cbNeed = 4;
        cp = b0 & 0x07;
        cpMin = 0x10000;
    } else {
        return 0xFFFD;
    }
    for (size_t i = 1; i < cbNeed; ++i) {
        // The terminator fails this test, so a cut sequence never reads past it.
        if ((p[i] & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < cpMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    *pcbUsed = cbNeed;
    return cp;
}

// One piece of a rewritten format: a plain character, "%%", or one whole conversion.
struct CFormatPiece {
    wchar_t sz[64];
    size_t n = 0;
    void Put(wchar_t ch) { sz[n++] = ch; }
};

enum class ESize { None, Short, Long, Other };

// The size prefix at p, written the glibc way ("I64" "ll", "I32" nothing, "I" "z"); p moves
// past it. Says which kind it was, for the text conversions.
ESize RewriteSizePrefix(const wchar_t*& p, CFormatPiece& piece) {
    if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        piece.Put(L'l');
        piece.Put(L'l');
        p += 3;
        return ESize::Other;
    }
    if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
        p += 3;
        return ESize::Other;
    }
    if (p[0] == L'I') {
        piece.Put(L'z');
        p += 1;
        return ESize::Other;
    }
    if (p[0] == L'h') {
        ESize eSize = ESize::Short;
        if (p[1] == L'h') {
            piece.Put(*p++);
            eSize = ESize::Other;
        }
        piece.Put(*p++);
        return eSize;
    }
    if (p[0] == L'l' || p[0] == L'w') {
        ESize eSize = ESize::Long;
        if (p[0] == L'l' && p[1] == L'l') {
            piece.Put(*p++);
            eSize = ESize::Other;
        }
        piece.Put(L'l');
        ++p;
        return eSize;
    }
    if (p[0] != L'\0' && std::wcschr(L"Lqjzt", p[0]) != nullptr) {
        piece.Put(*p++);
        return ESize::Other;
    }
    return ESize::None;
}

// The conversion character at p; p moves past it. "%s" and "%c" (and "%ls", "%ws") take
// wide text, "%hs", "%S", "%hc", "%C" narrow text: the size written for them is replaced.
void RewriteConversion(const wchar_t*& p, ESize eSize, CFormatPiece& piece) {
    const wchar_t ch = *p;
    if (ch == L's' || ch == L'c' || ch == L'S' || ch == L'C') {
        const bool bUpper = (ch == L'S' || ch == L'C');
        const bool bWide = eSize == ESize::Long || (eSize == ESize::None && !bUpper);
        while (piece.n > 0 && (piece.sz[piece.n - 1] == L'h' || piece.sz[piece.n - 1] == L'l'))
            --piece.n;
        if (bWide)
            piece.Put(L'l');
        piece.Put(bUpper ? static_cast<wchar_t>(ch + (L'a' - L'A')) : ch);
        ++p;
    } else if (ch != L'\0') {
        piece.Put(ch);
        ++p;
    }
}

// Rewrites a format written for the Windows wide printf into the glibc one, a piece at a
// time: each conversion's flags, width and precision as they are, then its size prefix
// and its conversion. Conversions are kept whole: a format that does not fit is cut
// before the conversion that would not fit.
void RewriteFormat(const wchar_t* lpszFmt, wchar_t* lpszOut, size_t cchOut) {
    size_t nOut = 0;
    const wchar_t* p = lpszFmt;
    while (*p != L'\0') {
        CFormatPiece piece;
        if (*p != L'%') {
            piece.Put(*p++);
        } else if (p[1] == L'%') {
            piece.Put(L'%');
            piece.Put(L'%');
            p += 2;
        } else {
            piece.Put(*p++);
            while (*p != L'\0' && piece.n < 40 && std::wcschr(L"-+ #0'123456789.*", *p) != nullptr)
                piece.Put(*p++);
            const ESize eSize = RewriteSizePrefix(p, piece);
            RewriteConversion(p, eSize, piece);
        }
        if (nOut + piece.n >= cchOut)
            break;
        std::wmemcpy(lpszOut + nOut, piece.sz, piece.n);
        nOut += piece.n;
    }
    lpszOut[nOut] = L'\0';
}

} // namespace

size_t WideToNarrow(const wchar_t* lpszWide, char* lpszBuffer, size_t cbBuffer) {
    if (lpszBuffer == nullptr || cbBuffer == 0)
        return 0;
    size_t nOut = 0;
    if (lpszWide != nullptr) {
        for (const wchar_t* p = lpszWide; *p != L'\0'; ++p) {
            size_t cb =
                EncodeUtf8(static_cast<uint32_t>(*p), lpszBuffer + nOut, cbBuffer - 1 - nOut);
            if (cb == 0)
                break; // never half a character
            nOut += cb;
        }
    }
    lpszBuffer[nOut] = '\0';
    return nOut;
}

size_t NarrowToWide(const char* lpszNarrow, wchar_t* lpszBuffer, size_t cchBuffer) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return 0;
    size_t nOut = 0;
    if (lpszNarrow != nullptr) {
        const auto* p = reinterpret_cast<const unsigned char*>(lpszNarrow);
        while (*p != 0 && nOut + 1 < cchBuffer) {
            size_t cbUsed;
            lpszBuffer[nOut++] = static_cast<wchar_t>(DecodeUtf8(p, &cbUsed));
            p += cbUsed;
        }
    }
    lpszBuffer[nOut] = L'\0';
    return nOut;
}

size_t FormatWideV(wchar_t* lpszBuffer, size_t cchBuffer, const wchar_t* lpszFmt, va_list args) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return 0;
    lpszBuffer[0] = L'\0';
    if (lpszFmt == nullptr)
        return 0;
    wchar_t szFmt[4096];
    RewriteFormat(lpszFmt, szFmt, sizeof(szFmt) / sizeof(szFmt[0]));
    va_list argsCopy;
    va_copy(argsCopy, args);
    int n = std::vswprintf(lpszBuffer, cchBuffer, szFmt, argsCopy);
    va_end(argsCopy);
    if (n >= 0)
        return static_cast<size_t>(n);
    // glibc gives -1 when the output was cut; it then wrote cchBuffer - 1 characters and
    // no terminator. Other failures leave the output terminated where they stopped.
    lpszBuffer[cchBuffer - 1] = L'\0';
    return std::wcslen(lpszBuffer);
}

size_t FormatNarrowV(char* lpszBuffer, size_t cbBuffer, const char* lpszFmt, va_list args) {
    if (lpszBuffer == nullptr || cbBuffer == 0)
        return 0;
    lpszBuffer[0] = '\0';
    if (lpszFmt == nullptr)
        return 0;
    va_list argsCopy;
    va_copy(argsCopy, args);
    int n = std::vsnprintf(lpszBuffer, cbBuffer, lpszFmt, argsCopy);
    va_end(argsCopy);
    if (n < 0) {
        lpszBuffer[cbBuffer - 1] = '\0';
        return std::strlen(lpszBuffer);
    }
    return static_cast<size_t>(n) < cbBuffer ? static_cast<size_t>(n) : cbBuffer - 1;
}

void GetLocalTimeNow(LocalTime* pTime) {
    if (pTime == nullptr)
        return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &local);
    pTime->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    pTime->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    pTime->wDay = static_cast<uint16_t>(local.tm_mday);
    pTime->wHour = static_cast<uint16_t>(local.tm_hour);
    pTime->wMinute = static_cast<uint16_t>(local.tm_min);
    // A leap second shows as 59, as on Windows.
    pTime->wSecond = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    pTime->wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

} // namespace pc::sys
