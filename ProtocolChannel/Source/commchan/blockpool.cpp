#include "blockpool.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

namespace commchan {
namespace {

struct BlockList {
    std::mutex mutex;
    std::unordered_set<void*> live;
};

BlockList& TheBlockList() {
    // Never destroyed: a receiver may give a block back while the process shuts down.
    static BlockList* s_pList = new BlockList;
    return *s_pList;
}

} // namespace

void* AllocBlock(size_t nSize) {
    void* pBlock = std::malloc(nSize != 0 ? nSize : 1);
    if (pBlock == nullptr)
        return nullptr;
    BlockList& list = TheBlockList();
    try {
        std::lock_guard<std::mutex> lock(list.mutex);
        list.live.insert(pBlock);
    } catch (const std::bad_alloc&) {
        std::free(pBlock);
        return nullptr;
    }
    return pBlock;
}

bool FreeBlock(void* pBlock) {
    if (pBlock == nullptr)
        return false;
    BlockList& list = TheBlockList();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.live.erase(pBlock) == 0)
            return false;
    }
    std::free(pBlock);
    return true;
}

size_t LiveBlockCount() {
    BlockList& list = TheBlockList();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.live.size();
}

} // namespace commchan
