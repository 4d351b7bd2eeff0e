// SPDX-License-Identifier: Apache-2.0
#include "fakelower.h"

#include "constants.h"
#include "platform/thread_message.h"

#include <chrono>
#include <cstring>

// An in-memory lower channel that logs what is written to it and posts input blocks to a
// receiver's thread. SetReceiver has to name that thread before Deliver or DeliverEvent can reach
// it. A block handed out stays in m_blocks until FreePackage takes it back, and m_mutex guards
// that set, the write log and the hold flag.
FakeLower::~FakeLower() {
    // Blocks a channel never gave back (it dropped them on purpose) go with the link.
    for (const void* pBlock : m_blocks)
        delete[] static_cast<const uint8_t*>(pBlock);
}

bool FakeLower::SetReceiver(DWORD dwMessage, DWORD dwMode, DWORD dwThreadId) {
    ++m_nSetReceiver;
    // Any other message or mode clears the receiver, yet the call still reports success.
    m_dwThreadId = (dwMessage == WM_CHANNEL_DATA && dwMode == 1) ? dwThreadId : 0;
    return true;
}

BOOL FakeLower::Open(OpenArgument*) {
    ++m_nOpen;
    return m_bOpenResult ? TRUE : FALSE;
}

void FakeLower::HoldWrites(bool bHold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHoldWrites = bHold;
    m_cvWrites.notify_all();
}

DWORD FakeLower::Write(void* pData, DWORD dwSize, DWORD) {
    int nLimit = m_nWriteLimit;
    // A negative limit accepts everything; a limit of 10 takes 10 bytes of a 64-byte write and all
    // of a 4-byte one.
    DWORD n = nLimit < 0 ? dwSize : (DWORD(nLimit) < dwSize ? DWORD(nLimit) : dwSize);
    for (int nFailing = m_nFailingWrites; nFailing > 0;) {
        // A lost exchange reloads nFailing, so two writers cannot both use up the last failure.
        if (m_nFailingWrites.compare_exchange_weak(nFailing, nFailing - 1)) {
            n = 0;
            break;
        }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nWritesInside;
    // Waiting releases the lock, so HoldWrites can get in; after a minute the write goes ahead
    // even if still held.
    m_cvWrites.wait_for(lock, std::chrono::minutes(1), [&] { return !m_bHoldWrites; });
    --m_nWritesInside;
    auto* p = static_cast<const uint8_t*>(pData);
    m_written.insert(m_written.end(), p, p + n);
    // The requested size is logged, not the accepted one: a failed 64-byte write adds 64 here and
    // nothing to m_written.
    m_writeSizes.push_back(dwSize);
    return n;
}

void FakeLower::FreePackage(void* pBlock) {
    if (!pBlock)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erasing before the delete makes a second free of the same block count as foreign instead
        // of deleting it twice.
        if (m_blocks.erase(pBlock) == 0) {
            ++m_nForeignFrees; // not ours: never freed here
            return;
        }
    }
    --m_nBlocks;
    delete[] static_cast<uint8_t*>(pBlock);
}

BOOL FakeLower::GetProperty(DWORD, DWORD dwPropId, DWORD* pValue) {
    if (dwPropId != LOWER_PROP_DEVICE_CHANGE || !pValue)
        return FALSE;
    *pValue = m_bDeviceChange ? 1 : 0;
    return TRUE;
}

BOOL FakeLower::SetProperty(DWORD, DWORD dwPropId, uintptr_t dwValue) {
    if (dwPropId != LOWER_PROP_DEVICE_CHANGE || !dwValue)
        return FALSE;
    // dwValue carries the address of a bool, not the value itself.
    m_bDeviceChange = *reinterpret_cast<const bool*>(dwValue);
    ++m_nDeviceChangeSets;
    return TRUE;
}

bool FakeLower::Deliver(const void* pData, size_t nSize) {
    auto* pBlock = new uint8_t[nSize ? nSize : 1];
    std::memcpy(pBlock, pData, nSize);
    ++m_nBlocks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Registered before the post, since the receiver may free the block before the post
        // returns.
        m_blocks.insert(pBlock);
    }
    if (!pc::PostThreadMessageTo(m_dwThreadId, WM_CHANNEL_DATA, reinterpret_cast<uintptr_t>(pBlock),
                                 static_cast<intptr_t>(nSize))) {
        // No receiver will see the block after a failed post, so it is taken back here.
        FreePackage(pBlock);
        return false;
    }
    return true;
}

bool FakeLower::DeliverEvent(DWORD dwKind, DWORD dwValue) {
    // Event records are freed through FreePackage like data blocks.
    auto* pBlock = new uint8_t[sizeof(CommEventRecord)];
    CommEventRecord record{dwValue, dwKind};
    std::memcpy(pBlock, &record, sizeof record);
    ++m_nBlocks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.insert(pBlock);
    }
    // Size 0 is what tells an event record from data on the receiving side.
    if (!pc::PostThreadMessageTo(m_dwThreadId, WM_CHANNEL_DATA, reinterpret_cast<uintptr_t>(pBlock),
                                 0)) {
        FreePackage(pBlock);
        return false;
    }
    return true;
}

std::vector<uint8_t> FakeLower::Written() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

std::vector<DWORD> FakeLower::WriteSizes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeSizes;
}
