// SPDX-License-Identifier: Apache-2.0
// COverlappedLink: the Windows part that sockets and serial ports share. Every read and
// write is overlapped, with an event of its own, and waits next to a cancel event that
// Cancel sets for good; a cancelled operation is called off (CancelIoEx) and waited for,
// so the system never writes into a buffer after ReadSome or WriteAll has returned.
#ifndef COMMCHAN_OVERLAPPEDLINK_WIN32_H
#define COMMCHAN_OVERLAPPEDLINK_WIN32_H

#include "ilink.h"

#include "platform/win32_support.h"

namespace commchan {

// Every subclass destructor must call Close(): Close calls CloseLink, which the subclass
// overrides to close its handle, and by the time this destructor runs the subclass is gone
// and a call would reach the pure virtual: the handle would be left open.
class COverlappedLink : public ILink {
public:
    COverlappedLink() = default;
    ~COverlappedLink() override = default;
    COverlappedLink(const COverlappedLink&) = delete;
    COverlappedLink& operator=(const COverlappedLink&) = delete;

    LinkResult ReadSome(void* pBuffer, size_t nCapacity) override;
    LinkResult WriteAll(const void* pData, size_t nSize, DWORD dwTimeoutMs) override;
    void Cancel() override;
    void Close() override;

protected:
    enum class Start { Done, Pending, Failed };

    // Makes the events; false with the error code when that fails.
    bool CreateEvents(DWORD* pdwError);

    // Starts one operation on the link with pOverlapped (its event reset). Failed stores
    // the error code; Done and Pending are finished with FinishIo.
    virtual Start StartRead(void* pBuffer, DWORD nSize, OVERLAPPED* pOverlapped,
                            DWORD* pdwError) = 0;
    virtual Start StartWrite(const void* pData, DWORD nSize, OVERLAPPED* pOverlapped,
                             DWORD* pdwError) = 0;
    // The result of a started operation, waiting for it when bWait.
    virtual bool FinishIo(OVERLAPPED* pOverlapped, DWORD* pdwBytes, bool bWait,
                          DWORD* pdwError) = 0;
    // Calls off one started operation.
    virtual void CancelIo(OVERLAPPED* pOverlapped) = 0;
    // Releases the socket or handle.
    virtual void CloseLink() = 0;
    // A read error that means the other end has gone, not that the link failed.
    virtual bool IsEndOfStream(DWORD dwError) const { return false; }
    // A read error that only means the line was quiet: the read ends with what it has
    // (perhaps nothing) and the next one waits on.
    virtual bool IsQuietLine(DWORD dwError) const { return false; }

    // Waits for an operation started with pOverlapped (eStart and dwError as StartRead or
    // StartWrite gave them) to end, or for Cancel or dwTimeoutMs, either of which calls it
    // off and waits for that (a timed-out operation reports what it did as TimedOut).
    LinkResult AwaitIo(OVERLAPPED* pOverlapped, Start eStart, DWORD dwError,
                       DWORD dwTimeoutMs = INFINITE);
    bool IsCancelled() const;

private:
    LinkResult RunIo(bool bRead, void* pBuffer, DWORD nSize, HANDLE hEvent, DWORD dwTimeoutMs);

    pc::sys::win32::UniqueHandle m_hCancel;
    pc::sys::win32::UniqueHandle m_hReadEvent;
    pc::sys::win32::UniqueHandle m_hWriteEvent;
};

} // namespace commchan

#endif // COMMCHAN_OVERLAPPEDLINK_WIN32_H
