// SPDX-License-Identifier: Apache-2.0
// COverlappedLink: overlapped reads and writes, waited for with a cancel event, shared by
// the COM port and the socket links.
#include "overlappedlink_win32.h"

#include "platform/error.h"

namespace commchan {

bool COverlappedLink::CreateEvents(DWORD* pdwError) {
    m_hCancel = pc::sys::win32::MakeManualEvent();
    m_hReadEvent = pc::sys::win32::MakeManualEvent();
    m_hWriteEvent = pc::sys::win32::MakeManualEvent();
    if (m_hCancel && m_hReadEvent && m_hWriteEvent)
        return true;
    *pdwError = ::GetLastError();
    m_hCancel.Reset();
    m_hReadEvent.Reset();
    m_hWriteEvent.Reset();
    return false;
}

bool COverlappedLink::IsCancelled() const {
    return !m_hCancel || ::WaitForSingleObject(m_hCancel.Get(), 0) == WAIT_OBJECT_0;
}

void COverlappedLink::Cancel() {
    // Never reset: every later wait is cancelled too.
    if (m_hCancel)
        ::SetEvent(m_hCancel.Get());
}

void COverlappedLink::Close() {
    CloseLink();
    m_hCancel.Reset();
    m_hReadEvent.Reset();
    m_hWriteEvent.Reset();
}

LinkResult COverlappedLink::RunIo(bool bRead, void* pBuffer, DWORD nSize, HANDLE hEvent,
                                  DWORD dwTimeoutMs) {
    if (IsCancelled())
        return {LinkStatus::Cancelled, 0, 0};
    OVERLAPPED overlapped{};
    overlapped.hEvent = hEvent;
    ::ResetEvent(hEvent);
    DWORD dwError = 0;
    Start eStart = bRead ? StartRead(pBuffer, nSize, &overlapped, &dwError)
                         : StartWrite(pBuffer, nSize, &overlapped, &dwError);
    return AwaitIo(&overlapped, eStart, dwError, dwTimeoutMs);
}

LinkResult COverlappedLink::AwaitIo(OVERLAPPED* pOverlapped, Start eStart, DWORD dwError,
                                    DWORD dwTimeoutMs) {
    if (eStart == Start::Failed)
        return {LinkStatus::Failed, 0, dwError};
    if (eStart == Start::Pending) {
        HANDLE ahWait[2] = {pOverlapped->hEvent, m_hCancel.Get()};
        DWORD dwWait = ::WaitForMultipleObjects(2, ahWait, FALSE, dwTimeoutMs);
        if (dwWait != WAIT_OBJECT_0) {
            // Cancelled, out of time (or the wait failed): the operation must be over
            // before its OVERLAPPED and buffer go away.
            DWORD dwWaitError = dwWait == WAIT_FAILED ? ::GetLastError() : 0;
            CancelIo(pOverlapped);
            DWORD dwDone = 0;
            DWORD dwIgnoredError = 0;
            FinishIo(pOverlapped, &dwDone, true, &dwIgnoredError);
            if (dwWait == WAIT_OBJECT_0 + 1)
                return {LinkStatus::Cancelled, 0, 0};
            if (dwWait == WAIT_TIMEOUT)
                return {LinkStatus::TimedOut, dwDone,
                        pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout)};
            return {LinkStatus::Failed, 0, dwWaitError};
        }
    }
    DWORD dwBytes = 0;
    if (!FinishIo(pOverlapped, &dwBytes, true, &dwError))
        return {LinkStatus::Failed, dwBytes, dwError}; // what it moved before it failed
    return {LinkStatus::Data, dwBytes, 0};
}

LinkResult COverlappedLink::ReadSome(void* pBuffer, size_t nCapacity) {
    if (pBuffer == nullptr || nCapacity == 0)
        return {LinkStatus::Failed, 0, pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid)};
    for (;;) {
        LinkResult result = RunIo(true, pBuffer, pc::sys::win32::ClampToDword(nCapacity),
                                  m_hReadEvent.Get(), INFINITE);
        if (result.status == LinkStatus::Failed && IsQuietLine(result.dwError)) {
            if (result.nBytes == 0)
                continue;
            return {LinkStatus::Data, result.nBytes, 0};
        }
        // Reads wait for at least one byte (a serial port has no read time-out here), so
        // a read of none is the end: a socket's peer closed it, a terminal was hung up.
        if ((result.status == LinkStatus::Data && result.nBytes == 0) ||
            (result.status == LinkStatus::Failed && IsEndOfStream(result.dwError)))
            return {LinkStatus::PeerEnded, 0, 0};
        if (result.status == LinkStatus::Failed)
            result.nBytes = 0;
        return result;
    }
}

LinkResult COverlappedLink::WriteAll(const void* pData, size_t nSize, DWORD dwTimeoutMs) {
    const char* pNext = static_cast<const char*>(pData);
    size_t nLeft = nSize;
    const ULONGLONG qwStart = ::GetTickCount64();
    while (nLeft > 0) {
        DWORD dwWait = INFINITE;
        if (dwTimeoutMs != INFINITE) {
            ULONGLONG qwSpent = ::GetTickCount64() - qwStart;
            if (qwSpent >= dwTimeoutMs)
                return {LinkStatus::TimedOut, nSize - nLeft,
                        pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout)};
            dwWait = static_cast<DWORD>(dwTimeoutMs - qwSpent);
        }
        LinkResult result = RunIo(false, const_cast<char*>(pNext),
                                  pc::sys::win32::ClampToDword(nLeft), m_hWriteEvent.Get(), dwWait);
        if (result.status != LinkStatus::Data)
            return {result.status, nSize - nLeft + result.nBytes, result.dwError};
        if (result.nBytes == 0) // nothing taken and no error: the link is stuck
            return {LinkStatus::Failed, nSize - nLeft, ERROR_WRITE_FAULT};
        pNext += result.nBytes;
        nLeft -= result.nBytes;
    }
    return {LinkStatus::Data, nSize, 0};
}

} // namespace commchan
