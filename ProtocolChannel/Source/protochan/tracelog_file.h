// SPDX-License-Identifier: Apache-2.0
// CLogFile: one file of a trace log (the text log, "_Rd" or "_Wt"), the owner of its handle.
//
// Several logs of one process may name the same file (channels with the same log name and
// type all open the date-named file). Such logs share it: only the first opener empties a
// file that is not opened for appending, later ones append to what the others write, and
// every write lands at the file's end, one writer of the process at a time, so each line
// stays whole whoever writes it. A table of the files the process's logs hold open, by the
// file's identity (not its spelling), tells a first opener from a later one.
#ifndef PC_PROTOCHAN_TRACELOG_FILE_H
#define PC_PROTOCHAN_TRACELOG_FILE_H

#include "platform/file.h"

#include <cstdint>

class CLogFile {
public:
    CLogFile() = default;
    ~CLogFile() { Close(); }
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Closes what was open, then opens lpszPath. bAppend keeps the file's content; without
    // it the file is emptied, unless another log of this process holds it open. False (and
    // closed) when the system will not open it.
    bool Open(const wchar_t* lpszPath, bool bAppend);
    // Flushes and closes; nothing when closed.
    void Close();
    bool IsOpen() const { return m_hFile.IsValid(); }

    // One write at the file's end, whole: no other log of the process writes the file
    // meanwhile.
    bool Write(const void* pData, uint32_t dwSize, uint32_t* pdwWritten) const;
    uint32_t Size() const { return pc::sys::FileSize(m_hFile); }

    struct Shared; // the process's entry for an open file

private:
    pc::sys::FileHandle m_hFile;
    Shared* m_pShared = nullptr; // while open and known by its identity
};

#endif // PC_PROTOCHAN_TRACELOG_FILE_H
