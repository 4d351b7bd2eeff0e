// SPDX-License-Identifier: Apache-2.0
// The blocks a link posts to its receiver: who owns each until it comes back, and the flow
// that a returned block frees room in.
#include "blockpool.h"

#include <cstdlib>
#include <new>
#include <unordered_map>

namespace commchan {
namespace {

struct BlockInfo {
    size_t nSize; // counted on the flow
    std::shared_ptr<CFlow> pFlow;
};

struct BlockList {
    std::mutex mutex;
    std::unordered_map<void*, BlockInfo> live;
};

BlockList& TheBlockList() {
    // Never destroyed: a receiver may give a block back while the process shuts down.
    static BlockList* s_pList = new BlockList;
    return *s_pList;
}

} // namespace

bool CFlow::WaitForRoom(size_t nMaxBytes, size_t nMaxBlocks) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock,
              [&] { return m_bCancelled || (m_nBytes <= nMaxBytes && m_nBlocks <= nMaxBlocks); });
    return !m_bCancelled;
}

void CFlow::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bCancelled = true;
    }
    m_cv.notify_all();
}

size_t CFlow::PendingBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nBytes;
}

size_t CFlow::PendingBlocks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nBlocks;
}

uint64_t CFlow::ReturnedBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_qwReturned;
}

void CFlow::Add(size_t nBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nBytes += nBytes;
    ++m_nBlocks;
}

void CFlow::Remove(size_t nBytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nBytes -= nBytes < m_nBytes ? nBytes : m_nBytes;
        m_qwReturned += nBytes;
        if (m_nBlocks > 0)
            --m_nBlocks;
    }
    m_cv.notify_all();
}

namespace {

// nCounted: the bytes it holds on its flow.
void* Alloc(size_t nSize, size_t nCounted, std::shared_ptr<CFlow> pFlow) {
    void* pBlock = std::malloc(nSize != 0 ? nSize : 1);
    if (pBlock == nullptr)
        return nullptr;
    BlockList& list = TheBlockList();
    try {
        std::lock_guard<std::mutex> lock(list.mutex);
        list.live.emplace(pBlock, BlockInfo{nCounted, pFlow});
    } catch (const std::bad_alloc&) {
        std::free(pBlock);
        return nullptr;
    }
    if (pFlow)
        pFlow->Add(nCounted);
    return pBlock;
}

} // namespace

void* AllocBlock(size_t nSize, std::shared_ptr<CFlow> pFlow) {
    return Alloc(nSize, nSize, std::move(pFlow));
}

void* AllocRecord(size_t nSize, std::shared_ptr<CFlow> pFlow) {
    return Alloc(nSize, 0, std::move(pFlow));
}

bool FreeBlock(void* pBlock) {
    if (pBlock == nullptr)
        return false;
    BlockInfo info;
    BlockList& list = TheBlockList();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        auto it = list.live.find(pBlock);
        if (it == list.live.end())
            return false;
        info = std::move(it->second);
        list.live.erase(it);
    }
    std::free(pBlock);
    if (info.pFlow)
        info.pFlow->Remove(info.nSize);
    return true;
}

size_t LiveBlockCount() {
    BlockList& list = TheBlockList();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.live.size();
}

} // namespace commchan
