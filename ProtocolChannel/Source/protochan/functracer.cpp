// SPDX-License-Identifier: Apache-2.0
// CFuncTracer: "Enter" and "Leave" lines of a scope, at level 5.
#include "tracelog.h"

#include "platform/text.h"

#include <cassert>
#include <cstdarg>
#include <cstddef>

// Brackets a scope in the trace log: construction writes an Enter line, with the formatted
// arguments if a format is given, and destruction writes the Leave line. The narrow and wide
// constructors both store the name as narrow text in the object, so the destructor does not need
// the caller's string. A null m_pLog turns the tracer off.
CFuncTracer::CFuncTracer(CTraceLog* pLog, const char* lpszFnName, const char* lpszFmt, ...)
    : m_pLog(pLog) {
    m_szFnName[0] = '\0';
    if (m_pLog == nullptr)
        return;
    assert(NULL != lpszFnName);
    if (lpszFnName == nullptr) {
        // Dropping the log here also keeps the destructor from writing a Leave line that had no
        // Enter.
        m_pLog = nullptr;
        return;
    }
    pc::sys::FormatNarrow(m_szFnName, sizeof(m_szFnName), "%s", lpszFnName);
    if (lpszFmt == nullptr) {
        m_pLog->LogFormat(LOG_LEVEL_FUNCTION, "Enter [%s]", m_szFnName);
        return;
    }
    // The text is only formatted when the line will be written.
    if (!m_pLog->Writes(LOG_LEVEL_FUNCTION))
        return;
    char szText[1024];
    va_list args;
    va_start(args, lpszFmt);
    pc::sys::FormatNarrowV(szText, sizeof(szText), lpszFmt, args);
    va_end(args);
    m_pLog->LogFormat(LOG_LEVEL_FUNCTION, "Enter [%s] %s", m_szFnName, szText);
}

CFuncTracer::CFuncTracer(CTraceLog* pLog, const wchar_t* lpszFnName, const wchar_t* lpszFmt, ...)
    : m_pLog(pLog) {
    m_szFnName[0] = '\0';
    if (m_pLog == nullptr)
        return;
    assert(NULL != lpszFnName);
    if (lpszFnName == nullptr) {
        m_pLog = nullptr;
        return;
    }
    pc::sys::WideToNarrow(lpszFnName, m_szFnName, sizeof(m_szFnName));
    if (lpszFmt == nullptr) {
        m_pLog->LogFormat(LOG_LEVEL_FUNCTION, "Enter [%s]", m_szFnName);
        return;
    }
    // This return leaves m_pLog set, so the destructor still passes its Leave line to LogFormat.
    if (!m_pLog->Writes(LOG_LEVEL_FUNCTION))
        return;
    wchar_t szWide[1024];
    va_list args;
    va_start(args, lpszFmt);
    // The size is szWide's element count; sizeof would give its bytes, a larger number.
    pc::sys::FormatWideV(szWide, 1024, lpszFmt, args);
    va_end(args);
    char szText[2048];
    pc::sys::WideToNarrow(szWide, szText, sizeof(szText));
    m_pLog->LogFormat(LOG_LEVEL_FUNCTION, "Enter [%s] %s", m_szFnName, szText);
}

CFuncTracer::~CFuncTracer() {
    if (m_pLog != nullptr)
        m_pLog->LogFormat(LOG_LEVEL_FUNCTION, "Leave [%s]", m_szFnName);
    m_pLog = nullptr;
}
