// SPDX-License-Identifier: Apache-2.0
// The files a channel of pchan writes through the library's trace log: the received
// bytes (the log's "_Rd" data file) unless told otherwise, the bytes written (the "_Wt"
// file) when asked, and the text log when --log-level asks for it. The received bytes
// tell the diagnosis what arrived, byte for byte; they are kept as the --capture file, or
// thrown away with their private folder at the end, as the bytes written always are.
#ifndef PCHAN_CAPTURE_H
#define PCHAN_CAPTURE_H

#include "package.h"

#include "protochan.h"

#include <filesystem>
#include <functional>
#include <string>

namespace pchan {

class CSessionFiles {
public:
    CSessionFiles() = default;
    ~CSessionFiles();
    CSessionFiles(const CSessionFiles&) = delete;
    CSessionFiles& operator=(const CSessionFiles&) = delete;

    // Which data files the session keeps beside its log.
    struct Kept {
        bool bReceived = true;
        bool bSent = false;
    };
    // nLogLevel 0 writes no text log. logFile names the text log (default "pchan.log");
    // capture, when given, is where the received bytes stay.
    bool Prepare(unsigned nLogLevel, const std::string& logFile, const std::string& capture,
                 Kept kept, std::string* pError);

    // What to hand to ConfigLog; an empty name when the session writes no file at all.
    const std::wstring& LogName() const { return m_LogName; }
    DWORD LogType() const { return m_dwType; }
    DWORD LogLevel() const { return m_dwLevel; }

    const std::filesystem::path& TextPath() const { return m_TextPath; }
    const std::filesystem::path& DataPath() const { return m_DataPath; }
    const std::filesystem::path& SentPath() const { return m_SentPath; }
    bool HasTextLog() const { return m_dwLevel != 0 && !m_TextPath.empty(); }

    uint64_t DataSize() const;
    // Hands the received bytes from offset nFrom on to onBytes, a piece at a time;
    // returns how many there were.
    uint64_t ReadData(uint64_t nFrom,
                      const std::function<void(const uint8_t*, size_t)>& onBytes) const;
    // The same for the bytes written.
    uint64_t ReadSent(uint64_t nFrom,
                      const std::function<void(const uint8_t*, size_t)>& onBytes) const;

    // Once the channel has closed its log: the data file becomes the capture or goes.
    // Returns the capture's path, or an empty one.
    std::filesystem::path Finish(std::string* pError);

private:
    std::wstring m_LogName;
    DWORD m_dwType = 0;
    DWORD m_dwLevel = 0;
    std::filesystem::path m_TextPath, m_DataPath, m_SentPath, m_Capture, m_TempDir;
    bool m_bFinished = false;
};

} // namespace pchan

#endif // PCHAN_CAPTURE_H
