// SPDX-License-Identifier: Apache-2.0
// CLogFile: the log files the process's logs hold open, who empties one, and one writer
// at a time for each.
#include "tracelog_file.h"

#include <memory>
#include <mutex>
#include <vector>

struct CLogFile::Shared {
    pc::sys::FileId id;
    unsigned nHolders = 0; // under the table's lock
    // Every write to the file: appends of several handles need not be whole otherwise
    // (Linux's O_APPEND is, Wine's emulation of append-only handles is not).
    std::mutex writeLock;
};

namespace {

// A process has few log files open at once: a list is the right size.
struct OpenFileTable {
    std::mutex mutex;
    std::vector<std::unique_ptr<CLogFile::Shared>> files;
};

OpenFileTable& TheTable() {
    // Never destroyed: a log may close its files while the process ends.
    static OpenFileTable* s_pTable = new OpenFileTable;
    return *s_pTable;
}

} // namespace

bool CLogFile::Open(const wchar_t* lpszPath, bool bAppend) {
    Close();
    pc::sys::FileHandle hFile = pc::sys::FileOpenForAppend(lpszPath);
    if (!hFile)
        return false;
    pc::sys::FileId id;
    if (!pc::sys::FileGetId(hFile, &id)) {
        // Without its identity the file cannot be shared safely: emptied only on request,
        // as a log on its own would.
        if (!bAppend)
            pc::sys::FileTruncate(hFile);
        m_hFile = std::move(hFile);
        return true;
    }
    OpenFileTable& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    Shared* pShared = nullptr;
    for (const auto& pFile : table.files) {
        if (pFile->id == id)
            pShared = pFile.get();
    }
    if (pShared == nullptr) {
        // The first holder empties it under the table's lock, so no later opener can have
        // written to it yet.
        auto pNew = std::make_unique<Shared>();
        pNew->id = id;
        table.files.push_back(std::move(pNew));
        pShared = table.files.back().get();
        if (!bAppend)
            pc::sys::FileTruncate(hFile);
    }
    ++pShared->nHolders;
    m_hFile = std::move(hFile);
    m_pShared = pShared;
    return true;
}

void CLogFile::Close() {
    if (!m_hFile)
        return;
    pc::sys::FileFlush(m_hFile);
    m_hFile.Reset();
    Shared* pShared = m_pShared;
    m_pShared = nullptr;
    if (pShared == nullptr)
        return;
    OpenFileTable& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (--pShared->nHolders != 0)
        return;
    for (auto& pFile : table.files) {
        if (pFile.get() == pShared) {
            pFile = std::move(table.files.back());
            table.files.pop_back();
            return;
        }
    }
}

bool CLogFile::Write(const void* pData, uint32_t dwSize, uint32_t* pdwWritten) const {
    if (m_pShared == nullptr)
        return pc::sys::FileWrite(m_hFile, pData, dwSize, pdwWritten);
    std::lock_guard<std::mutex> lock(m_pShared->writeLock);
    return pc::sys::FileWrite(m_hFile, pData, dwSize, pdwWritten);
}
