// SPDX-License-Identifier: Apache-2.0
// A lower channel for tests: records what the channel asks of it and delivers bytes and
// events as real WM_CHANNEL_DATA thread messages to the registered receive thread.
#ifndef PC_TESTS_FAKELOWER_H
#define PC_TESTS_FAKELOWER_H

#include "icommchannel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

class FakeLower final : public ICommChannel {
public:
    FakeLower() = default;
    ~FakeLower();
    PC_IMPLEMENT_DESTRUCTOR_SLOT(FakeLower)

    BOOL ConfigLog(const wchar_t*, DWORD, DWORD, DWORD, DWORD) override { return TRUE; }
    bool SetReceiver(DWORD dwMessage, DWORD dwMode, DWORD dwThreadId) override;
    void Reserved(DWORD, DWORD, DWORD) override {}
    BOOL Open(OpenArgument*) override;
    void Close() override { ++m_nClose; }
    BOOL Clear() override {
        ++m_nClear;
        return TRUE;
    }
    DWORD Read(void*, DWORD, DWORD, DWORD) override { return 0; }
    DWORD Write(void* pData, DWORD dwSize, DWORD dwParam) override;
    void FreePackage(void* pBlock) override;
    BOOL GetProperty(DWORD, DWORD dwPropId, DWORD* pValue) override;
    BOOL SetProperty(DWORD, DWORD dwPropId, uintptr_t dwValue) override;

    // Posts a copy of the bytes as one data message; false when no thread is registered.
    bool Deliver(const void* pData, size_t nSize);
    // Posts an event record of the given kind and value.
    bool DeliverEvent(DWORD dwKind, DWORD dwValue);

    DWORD ReceiverThread() const { return m_dwThreadId; }
    int BlocksOutstanding() const { return m_nBlocks; }
    // Blocks handed to FreePackage that this link never made (or gave back twice).
    int ForeignFrees() const { return m_nForeignFrees; }
    std::vector<uint8_t> Written();
    // The size of each Write call, in order.
    std::vector<DWORD> WriteSizes();

    std::atomic<int> m_nOpen{0}, m_nClose{0}, m_nClear{0}, m_nSetReceiver{0};
    std::atomic<bool> m_bOpenResult{true};
    std::atomic<bool> m_bDeviceChange{false};
    std::atomic<int> m_nDeviceChangeSets{0};
    // Write returns this many bytes at most (-1: all).
    std::atomic<int> m_nWriteLimit{-1};
    // The next this many Writes take nothing and return 0.
    std::atomic<int> m_nFailingWrites{0};
    // While held, a Write blocks (a minute at most) as in a link nobody reads.
    void HoldWrites(bool bHold);
    int WritesInside() const { return m_nWritesInside; }

private:
    std::atomic<DWORD> m_dwThreadId{0};
    std::atomic<int> m_nBlocks{0};
    std::atomic<int> m_nForeignFrees{0};
    std::atomic<int> m_nWritesInside{0};
    bool m_bHoldWrites = false; // under m_mutex
    std::condition_variable m_cvWrites;
    std::mutex m_mutex;
    std::set<const void*> m_blocks; // under m_mutex
    std::vector<uint8_t> m_written;
    std::vector<DWORD> m_writeSizes;
};

#endif // PC_TESTS_FAKELOWER_H
