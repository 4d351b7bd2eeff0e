// SPDX-License-Identifier: Apache-2.0
#include "capture.h"

#include "args.h"
#include "platform.h"

#include <chrono>
#include <fstream>
#include <random>

namespace pchan {

namespace fs = std::filesystem;

CSessionFiles::~CSessionFiles() {
    std::string ignored;
    Finish(&ignored);
}

namespace {

uint64_t ReadFrom(const fs::path& path, uint64_t nFrom,
                  const std::function<void(const uint8_t*, size_t)>& onBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    in.seekg(static_cast<std::streamoff>(nFrom));
    std::vector<uint8_t> buffer(256 * 1024);
    uint64_t nTotal = 0;
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        const size_t nGot = static_cast<size_t>(in.gcount());
        if (nGot == 0)
            break;
        onBytes(buffer.data(), nGot);
        nTotal += nGot;
    }
    return nTotal;
}

} // namespace

bool CSessionFiles::Prepare(unsigned nLogLevel, const std::string& logFile,
                            const std::string& capture, Kept kept, std::string* pError) {
    std::error_code ec;
    if (!capture.empty())
        m_Capture = fs::absolute(capture, ec);
    m_dwType = 0;
    if (kept.bReceived || !capture.empty())
        m_dwType |= LOG_TYPE_DATA | LOG_TYPE_READ_FILE;
    if (kept.bSent)
        m_dwType |= LOG_TYPE_DATA | LOG_TYPE_WRITE_FILE;
    fs::path base;
    if (nLogLevel != 0) {
        // The text log where the user wants it; the data file lands beside it (the log
        // names both from one name) until Finish moves it.
        base = fs::absolute(logFile.empty() ? std::string("pchan.log") : logFile, ec);
        if (ec || !base.has_filename()) {
            *pError = "cannot use '" + logFile + "' as the log file";
            return false;
        }
        m_dwType |= LOG_TYPE_TEXT;
        m_dwLevel = nLogLevel;
        std::string ext = base.extension().string();
        if (ext.empty() || ToLower(ext) == ".bin")
            ext = ".log";
        m_TextPath = base.parent_path() / (base.stem().string() + ext);
        fs::create_directories(base.parent_path(), ec);
    } else if (m_dwType == 0) {
        return true; // no log and no data file: nothing to configure
    } else {
        std::random_device random;
        m_TempDir = fs::temp_directory_path(ec) / ("pchan-" + std::to_string(ProcessId()) + "-" +
                                                   std::to_string(random() % 100000));
        if (ec || !fs::create_directories(m_TempDir, ec)) {
            *pError = "cannot make a folder for the received bytes in " +
                      fs::temp_directory_path(ec).string();
            m_TempDir.clear();
            return false;
        }
        base = m_TempDir / "pchan";
        m_dwLevel = LOG_LEVEL_ERROR; // the data file needs an open log, no text is written
    }
    if (m_dwType & LOG_TYPE_READ_FILE)
        m_DataPath = base.parent_path() / (base.stem().string() + "_Rd.bin");
    if (m_dwType & LOG_TYPE_WRITE_FILE)
        m_SentPath = base.parent_path() / (base.stem().string() + "_Wt.bin");
    m_LogName = base.wstring();
    return true;
}

uint64_t CSessionFiles::DataSize() const {
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(m_DataPath, ec);
    return ec ? 0 : static_cast<uint64_t>(nSize);
}

uint64_t CSessionFiles::ReadData(uint64_t nFrom,
                                 const std::function<void(const uint8_t*, size_t)>& onBytes) const {
    return m_DataPath.empty() ? 0 : ReadFrom(m_DataPath, nFrom, onBytes);
}

uint64_t CSessionFiles::ReadSent(uint64_t nFrom,
                                 const std::function<void(const uint8_t*, size_t)>& onBytes) const {
    return m_SentPath.empty() ? 0 : ReadFrom(m_SentPath, nFrom, onBytes);
}

fs::path CSessionFiles::Finish(std::string* pError) {
    if (m_bFinished || m_LogName.empty())
        return fs::path();
    m_bFinished = true;
    std::error_code ec;
    fs::path kept;
    if (!m_Capture.empty() && !m_DataPath.empty()) {
        fs::create_directories(m_Capture.parent_path(), ec);
        fs::rename(m_DataPath, m_Capture, ec);
        if (ec) {
            // Another file system: copy, then let go of the original.
            ec.clear();
            fs::copy_file(m_DataPath, m_Capture, fs::copy_options::overwrite_existing, ec);
        }
        if (ec)
            *pError = "cannot write the capture " + m_Capture.string() + ": " + ec.message();
        else
            kept = m_Capture;
    }
    if (!m_DataPath.empty())
        fs::remove(m_DataPath, ec);
    if (!m_SentPath.empty())
        fs::remove(m_SentPath, ec);
    if (!m_TempDir.empty())
        fs::remove_all(m_TempDir, ec);
    return kept;
}

} // namespace pchan
