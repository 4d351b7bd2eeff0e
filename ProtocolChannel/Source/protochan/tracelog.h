// SPDX-License-Identifier: Apache-2.0
// CTraceLog: a channel's trace log (text log file, raw data files, console mirror).
//
// One lock per log object serialises every operation, so lines never interleave within
// a line and a roll never races a write; a whole dump (LogData) holds it, so a dump's
// lines stay together under their header. Formatting happens before the lock is taken.
// A message the level filter rejects costs one comparison and takes no lock.
#ifndef PC_PROTOCHAN_TRACELOG_H
#define PC_PROTOCHAN_TRACELOG_H

#include "constants.h"
#include "pctypes.h"
#include "platform/console.h"
#include "platform/path.h"
#include "platform/sync.h"
#include "tracelog_file.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class ITraceLog {
public:
    virtual ~ITraceLog() {}
    virtual BOOL Open(const wchar_t* lpszName, DWORD dwType, DWORD dwLevel,
                      DWORD dwMaxFileSize) = 0;
    virtual BOOL Close() = 0;
    virtual void Release() = 0;
    virtual BOOL WriteData(const BYTE* pData, DWORD dwSize, int nDirection) = 0;
    virtual BOOL LogString(DWORD nLevel, const char* lpszString) = 0;
    virtual BOOL LogStringW(DWORD nLevel, const wchar_t* lpszString) = 0;
    virtual BOOL LogFormat(DWORD nLevel, const char* lpszFmt, ...) = 0;
    virtual BOOL LogFormatW(DWORD nLevel, const wchar_t* lpszFmt, ...) = 0;
    virtual BOOL LogData(DWORD nLevel, const BYTE* pData, DWORD dwSize, int nDirection,
                         const DWORD* pdwTotal) = 0;
    virtual BOOL SetOption(DWORD nOption, DWORD dwParam, uintptr_t dwValue) = 0;
    virtual BOOL GetOption(DWORD nOption, DWORD dwParam, void* pValue) = 0;
};

class CTraceLog : public ITraceLog {
public:
    CTraceLog();
    ~CTraceLog() override;
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    BOOL Open(const wchar_t* lpszName, DWORD dwType, DWORD dwLevel, DWORD dwMaxFileSize) override;
    BOOL Close() override;
    void Release() override;
    BOOL WriteData(const BYTE* pData, DWORD dwSize, int nDirection) override;
    BOOL LogString(DWORD nLevel, const char* lpszString) override;
    BOOL LogStringW(DWORD nLevel, const wchar_t* lpszString) override;
    BOOL LogFormat(DWORD nLevel, const char* lpszFmt, ...) override;
    BOOL LogFormatW(DWORD nLevel, const wchar_t* lpszFmt, ...) override;
    BOOL LogData(DWORD nLevel, const BYTE* pData, DWORD dwSize, int nDirection,
                 const DWORD* pdwTotal) override;
    BOOL SetOption(DWORD nOption, DWORD dwParam, uintptr_t dwValue) override;
    BOOL GetOption(DWORD nOption, DWORD dwParam, void* pValue) override;

    // The level filter: level 4 passes only 4; any other level passes what is not above it.
    bool Passes(DWORD nLevel) const {
        DWORD dwLevel = m_dwLevel;
        return dwLevel == LOG_LEVEL_DATA ? nLevel == LOG_LEVEL_DATA : nLevel <= dwLevel;
    }
    // Whether a line at nLevel is written: it passes the filter and the text file is open.
    // A channel logs at the default level without a file until one is configured; its
    // lines are then not even composed.
    bool Writes(DWORD nLevel) const {
        return m_bTextFileOpen.load(std::memory_order_relaxed) && Passes(nLevel);
    }

    // Full paths of the files as opened (empty while never opened); for tests and tools.
    const wchar_t* LogPath() const { return m_szLogPath; }
    const wchar_t* ReadPath() const { return m_szReadPath; }
    const wchar_t* WritePath() const { return m_szWritePath; }
    DWORD Type() const { return m_dwType; }
    bool IsTextFileOpen() const { return m_hLogFile.IsOpen(); }

    // LogFormatW for what was found before the log could be opened (a configuration file
    // refused, a line of type_def.def skipped): while the text file is closed the line is
    // kept, and the next Open that opens the text file writes it, once, before anything
    // else (the level filter of that Open decides). At most kMaxHeldLines are kept; the
    // number of those dropped beyond them is written after them.
    BOOL LogOrHoldW(DWORD nLevel, const wchar_t* lpszFmt, ...);
    static constexpr size_t kMaxHeldLines = 16;
    // The level-1 line, through LogOrHoldW, for a configuration file that was not read
    // (not a regular file, larger than cbMax, unreadable); nothing for one that was read
    // or is missing.
    void ReportConfigFile(const wchar_t* lpszPath, pc::sys::ReadFileResult eResult, size_t cbMax);

private:
    // The path builders return false, and leave the destination empty, when the name or the
    // whole path does not fit in 259 characters: a cut name could be another file's name
    // (two long names, two time-named Opens, the "_Rd" and "_Wt" files, two rolls), and
    // opening it would empty that file.
    bool BuildFilePath(const wchar_t* lpszName, wchar_t* lpszDstFilePath, BOOL bText);
    void ChooseFileExt(const wchar_t* lpszOrgFilePath, wchar_t* lpszFileExtName, BOOL bText);
    bool BuildDataFilePath(const wchar_t* lpszBasePath, wchar_t* lpszDstFilePath, BOOL bRead);
    bool BuildRollFilePath(const wchar_t* lpszFilePath, wchar_t* lpszDstFilePath, int nRoll);
    // Open's refusal of a path that does not fit: a level-1 line (it reaches the text log
    // file when that is open) and FALSE.
    BOOL RefusePath();
    BOOL CreateDirectoryTree(const wchar_t* lpszPath);
    bool OpenLogFile(CLogFile* pFile, const wchar_t* lpszPath);
    BOOL WriteToFile(CLogFile* pFile, const wchar_t* lpszPath, int* pnIndex, const void* pData,
                     DWORD dwSize);
    // The common end of every text line: timestamp, line end, one write.
    BOOL WriteLine(const char* lpszText);
    // Writes the lines LogOrHoldW kept, with the lock held and the text file just opened.
    void WriteHeldLines();
    void CreateConsole();
    // The steps of SetOption that have a name: options 0 and 6.
    BOOL SetLogDirectory(DWORD dwParam, const wchar_t* lpszValue);
    BOOL SetConsoleMode(uintptr_t dwValue);
    // The host executable's directory, or "." when it cannot be had.
    static void GetHostDirectory(wchar_t* lpszDir);
    // Copies at most kMaxPath - 1 characters and terminates; null copies as empty.
    static void CopyPath(wchar_t* lpszDst, const wchar_t* lpszSrc);

    wchar_t m_szModuleName[pc::sys::kMaxPath];
    wchar_t m_szLogDir[pc::sys::kMaxPath];
    wchar_t m_szFileName[pc::sys::kMaxPath];
    bool m_bFileNameCut; // the file-name option was longer than m_szFileName holds
    wchar_t m_szDataExt[pc::sys::kMaxPath];
    CLogFile m_hLogFile;
    CLogFile m_hReadFile;
    CLogFile m_hWriteFile;
    wchar_t m_szLogPath[pc::sys::kMaxPath];
    wchar_t m_szReadPath[pc::sys::kMaxPath];
    wchar_t m_szWritePath[pc::sys::kMaxPath];
    DWORD m_dwType;
    std::atomic<DWORD> m_dwLevel;             // read by the filter without the lock
    std::atomic<bool> m_bTextFileOpen{false}; // m_hLogFile is open; read without the lock
    DWORD m_dwMaxFileSize;
    int m_nLogIndex;
    int m_nReadIndex;
    int m_nWriteIndex;
    BOOL m_bTimestamp;
    BOOL m_bOffset;
    BOOL m_bAscii;
    DWORD m_dwBytesPerLine;
    char m_szTimestamp[30];
    BOOL m_bConsole;
    pc::sys::ConsoleHandle m_hConsole;
    pc::sys::CriticalSection m_csLog; // one lock per log object
    struct HeldLine {
        DWORD nLevel;
        std::string strText;
    };
    std::vector<HeldLine> m_HeldLines; // LogOrHoldW's, until an Open writes them
    DWORD m_dwHeldDropped = 0;
};

// Writes "Enter [name]" at construction and "Leave [name]" at destruction, at level 5.
class CFuncTracer {
public:
    CFuncTracer(CTraceLog* pLog, const char* lpszFnName, const char* lpszFmt = nullptr, ...);
    CFuncTracer(CTraceLog* pLog, const wchar_t* lpszFnName, const wchar_t* lpszFmt = nullptr, ...);
    virtual ~CFuncTracer();
    CFuncTracer(const CFuncTracer&) = delete;
    CFuncTracer& operator=(const CFuncTracer&) = delete;

private:
    CTraceLog* m_pLog;
    char m_szFnName[260];
};

#endif // PC_PROTOCHAN_TRACELOG_H
