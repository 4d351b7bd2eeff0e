// SPDX-License-Identifier: Apache-2.0
// The package heap: size classes of blocks kept for reuse in a cache per thread, over malloc.
//
// Records are made on the receive thread and given back on whichever thread holds the last
// reference, often after their codec or channel is gone, so a block belongs to no codec,
// channel or thread: a freed block joins the cache of the thread that frees it. A thread
// keeps each class in two chains of blocks, the one it takes from and gives to, and a spare
// one: a chain that fills up becomes the spare, and the spare before it goes to the central
// chains; a chain that empties takes the spare, or a chain from the centre, or a new block.
// So blocks move between threads a whole chain at a time, under one lock and without a walk
// over them, and the common round, a record made and given back on threads that keep making
// and giving back, touches no lock and no process-wide atomic. When a thread ends its cache
// joins the central chains; the centre keeps a bounded number of chains and frees the rest.
//
// Each block starts with a 16-byte prefix (its class, and the free-list link while it
// waits); the caller's bytes follow it. The live counts are kept per thread, each written
// by its own thread only, and added up when read.
#include "packageheap.h"

#include "platform/thread.h"
#include "platform/thread_pointer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using pc::detail::HeapClassOf;
using pc::detail::HeapClassSize;
using pc::detail::kHeapClasses;
using pc::detail::kHeapLarge;

struct alignas(16) BlockPrefix {
    uint32_t dwClass; // kHeapLarge: malloc'd for its size, freed at once
    unsigned char abyUnused[16 - sizeof(uint32_t) - sizeof(void*)];
    void* pNext; // while the block waits in a chain: the next block's payload
};
static_assert(sizeof(BlockPrefix) == 16);
// The data area starts right after the record's header; keep it 16-byte aligned.
static_assert(sizeof(PackageBuffer) % 16 == 0 || sizeof(void*) < 8);

// Chains link blocks by their payloads (what the callers and the stashes hold), through
// the link in each prefix.
void* Payload(BlockPrefix* pBlock) {
    return pBlock + 1;
}
BlockPrefix* PrefixOf(void* p) {
    return static_cast<BlockPrefix*>(p) - 1;
}
static_assert(offsetof(BlockPrefix, pNext) + sizeof(void*) == sizeof(BlockPrefix),
              "FreeLink reads the link right before the payload");
static_assert(offsetof(BlockPrefix, dwClass) == 0, "BlockClass reads the class 16 bytes before");

// A waiting block's bytes may not be touched until it is handed out again.
void Poison(void* p) {
#if defined(PC_HEAP_ASAN)
    ASAN_POISON_MEMORY_REGION(p, HeapClassSize(PrefixOf(p)->dwClass));
#else
    (void)p;
#endif
}
void Unpoison(void* p, size_t cb) {
#if defined(PC_HEAP_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p, cb);
#else
    (void)p;
    (void)cb;
#endif
}

// How many blocks of a class a chain holds: about 32 KiB of them, at least 2; a thread
// keeps two chains of a class, so about 64 KiB of each class at most.
struct ClassBounds {
    uint32_t n[kHeapClasses];
};
constexpr ClassBounds MakeBounds(size_t cbBound, uint32_t nMin, uint32_t nMax) {
    ClassBounds bounds{};
    for (uint32_t c = 0; c < kHeapClasses; ++c) {
        const size_t n = cbBound / HeapClassSize(c);
        bounds.n[c] = uint32_t(n < nMin ? nMin : n > nMax ? nMax : n);
    }
    return bounds;
}
constexpr ClassBounds kChainBounds = MakeBounds(size_t(32) << 10, 2, 512);
inline uint32_t ChainBound(uint32_t dwClass) {
    return kChainBounds.n[dwClass];
}
// A stash that finds no chain to take makes about 4 KiB of new blocks at a time.
constexpr ClassBounds kStashNew = MakeBounds(size_t(4) << 10, 1, 64);

// Blocks of one class linked by their payloads.
struct Chain {
    void* pHead = nullptr;
    uint32_t nCount = 0;

    void Push(void* p) {
        PrefixOf(p)->pNext = pHead;
        pHead = p;
        ++nCount;
    }
    void* Pop() {
        void* p = pHead;
        pHead = PrefixOf(p)->pNext;
        --nCount;
        return p;
    }
    Chain Take() {
        Chain chain = *this;
        *this = Chain{};
        return chain;
    }
};

// A count that only its own thread changes (a load and a store, no locked instruction) and
// any thread may read.
struct OwnCount {
    std::atomic<int64_t> n{0};
    void Add(int64_t d) {
        n.store(n.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    }
    int64_t Get() const { return n.load(std::memory_order_relaxed); }
};

struct ThreadCache {
    Chain chains[kHeapClasses]; // taken from and given to
    Chain spares[kHeapClasses]; // a full chain, or empty
    OwnCount nRecords;          // records made minus records freed on this thread
    OwnCount nBlocks;           // raw blocks, the same way
    ThreadCache* pPrev = nullptr;
    ThreadCache* pNext = nullptr;
};

// The centre keeps up to this many chains of a class (1 MiB of most classes); the rest goes
// to free.
constexpr uint32_t kCentralChains = 32;

// The central chains, every live thread cache and the counts of the threads that ended.
// Never destroyed: records may be given back while the process ends.
struct Central {
    std::mutex lock;
    Chain chains[kHeapClasses][kCentralChains];
    uint32_t nChains[kHeapClasses] = {};
    ThreadCache* pCaches = nullptr;
    int64_t nRetiredRecords = 0; // counts of ended threads and of the cacheless path
    int64_t nRetiredBlocks = 0;
};

Central& TheCentral() {
    alignas(Central) static unsigned char s_abyStorage[sizeof(Central)];
    static Central* s_pCentral = new (s_abyStorage) Central;
    return *s_pCentral;
}

void FreeChain(Chain chain) {
    while (chain.pHead) {
        BlockPrefix* pBlock = PrefixOf(chain.Pop());
        Unpoison(Payload(pBlock), HeapClassSize(pBlock->dwClass));
        std::free(pBlock);
    }
}

// Called with the central lock held; a chain the centre cannot keep is returned, to be
// freed outside the lock.
Chain KeepChain(Central& central, uint32_t dwClass, Chain chain) {
    if (!chain.pHead)
        return {};
    if (central.nChains[dwClass] == kCentralChains)
        return chain;
    central.chains[dwClass][central.nChains[dwClass]++] = chain;
    return {};
}

void KeepOrFree(uint32_t dwClass, Chain chain) {
    if (!chain.pHead)
        return;
    Central& central = TheCentral();
    Chain rest;
    {
        std::lock_guard<std::mutex> guard(central.lock);
        rest = KeepChain(central, dwClass, chain);
    }
    FreeChain(rest);
}

// A central chain of the class, or an empty one.
Chain TakeCentral(uint32_t dwClass) {
    Central& central = TheCentral();
    std::lock_guard<std::mutex> guard(central.lock);
    if (central.nChains[dwClass] == 0)
        return {};
    return central.chains[dwClass][--central.nChains[dwClass]];
}

// This thread's cache: null until its first block, kRetired once the thread has ended it
// (or when the system has no thread slot for it).
ThreadCache* const kRetired = reinterpret_cast<ThreadCache*>(alignof(ThreadCache));
struct CacheTag;
inline ThreadCache* ThisThreadsCache() {
    return static_cast<ThreadCache*>(pc::sys::ThreadPointer<CacheTag>::Get());
}
inline bool SetThisThreadsCache(ThreadCache* pCache) {
    return pc::sys::ThreadPointer<CacheTag>::Set(pCache);
}
// Neither null nor kRetired, in one comparison.
inline bool IsCache(const ThreadCache* pCache) {
    return reinterpret_cast<uintptr_t>(pCache) > reinterpret_cast<uintptr_t>(kRetired);
}
// Set once the system has refused a thread slot: no thread gets a cache then.
std::atomic<bool> g_bNoSlot{false};

void RetireCache(ThreadCache* pCache) {
    Central& central = TheCentral();
    Chain aRest[2 * kHeapClasses];
    {
        std::lock_guard<std::mutex> guard(central.lock);
        for (uint32_t c = 0; c < kHeapClasses; ++c) {
            aRest[2 * c] = KeepChain(central, c, pCache->chains[c].Take());
            aRest[2 * c + 1] = KeepChain(central, c, pCache->spares[c].Take());
        }
        central.nRetiredRecords += pCache->nRecords.Get();
        central.nRetiredBlocks += pCache->nBlocks.Get();
        (pCache->pPrev ? pCache->pPrev->pNext : central.pCaches) = pCache->pNext;
        if (pCache->pNext)
            pCache->pNext->pPrev = pCache->pPrev;
    }
    for (Chain& chain : aRest)
        FreeChain(chain);
    pCache->~ThreadCache();
    std::free(pCache);
}

// Ends this thread's cache when the thread ends. Not a thread_local's destructor: with
// MinGW that can run after the thread's TLS is freed, and would then write into freed memory.
void RetireThreadCache(void* pCache) {
    RetireCache(static_cast<ThreadCache*>(pCache));
    SetThisThreadsCache(kRetired);
}

ThreadCache* MakeCache() {
    if (g_bNoSlot.load(std::memory_order_relaxed))
        return nullptr;
    void* pMemory = std::malloc(sizeof(ThreadCache));
    if (!pMemory)
        return nullptr;
    auto* pCache = new (pMemory) ThreadCache;
    Central& central = TheCentral();
    {
        std::lock_guard<std::mutex> guard(central.lock);
        pCache->pNext = central.pCaches;
        if (central.pCaches)
            central.pCaches->pPrev = pCache;
        central.pCaches = pCache;
    }
    if (!SetThisThreadsCache(pCache)) {
        RetireCache(pCache);
        g_bNoSlot = true; // no thread gets one
        return nullptr;
    }
    if (!pc::sys::AtThreadExit(RetireThreadCache, pCache)) {
        RetireCache(pCache);
        SetThisThreadsCache(kRetired); // this thread goes without a cache
        return nullptr;
    }
    return pCache;
}

// This thread's cache, made at its first use; null where there is none (the thread is
// ending, or no memory was left for one).
inline ThreadCache* Cache() {
    ThreadCache* pCache = ThisThreadsCache();
    if (pCache == nullptr) [[unlikely]]
        return MakeCache();
    return pCache == kRetired ? nullptr : pCache;
}

// A new block's payload, or null.
void* NewBlock(uint32_t dwClass, size_t cb) {
    const size_t cbBlock = dwClass == kHeapLarge ? cb : HeapClassSize(dwClass);
    if (cbBlock > SIZE_MAX - sizeof(BlockPrefix))
        return nullptr;
    auto* pBlock = static_cast<BlockPrefix*>(std::malloc(sizeof(BlockPrefix) + cbBlock));
    if (!pBlock)
        return nullptr;
    pBlock->dwClass = dwClass;
    return Payload(pBlock);
}

// The thread's chain of a class ran empty: the spare, or a central chain, in its place.
// False when there is neither.
[[gnu::noinline]] bool RefillChain(ThreadCache* pCache, uint32_t dwClass) {
    Chain& chain = pCache->chains[dwClass];
    chain = pCache->spares[dwClass].Take();
    if (!chain.pHead)
        chain = TakeCentral(dwClass);
    return chain.pHead != nullptr;
}

// The thread's chain of a class is full: it becomes the spare, and the spare before it
// goes to the centre.
[[gnu::noinline]] void SpillChain(ThreadCache* pCache, uint32_t dwClass) {
    const Chain full = pCache->spares[dwClass];
    pCache->spares[dwClass] = pCache->chains[dwClass].Take();
    KeepOrFree(dwClass, full);
}

// Without a thread cache: straight from and to malloc, the count under the central lock.
[[gnu::noinline]] void* AllocUncached(uint32_t dwClass, size_t cb, bool bRecord) {
    void* p = NewBlock(dwClass, cb);
    if (p) {
        Central& central = TheCentral();
        std::lock_guard<std::mutex> guard(central.lock);
        ++(bRecord ? central.nRetiredRecords : central.nRetiredBlocks);
    }
    return p;
}

[[gnu::noinline]] void FreeUncached(void* p, bool bRecord) {
    {
        Central& central = TheCentral();
        std::lock_guard<std::mutex> guard(central.lock);
        --(bRecord ? central.nRetiredRecords : central.nRetiredBlocks);
    }
    const uint32_t dwClass = PrefixOf(p)->dwClass;
    if (dwClass == kHeapLarge) {
        std::free(PrefixOf(p));
        return;
    }
    Poison(p);
    Chain chain;
    chain.Push(p);
    KeepOrFree(dwClass, chain);
}

// The common round: a block of a class from this thread's chain, and back.
inline void* PopCached(ThreadCache* pCache, uint32_t dwClass) {
    Chain& chain = pCache->chains[dwClass];
    if (!chain.pHead && !RefillChain(pCache, dwClass)) [[unlikely]]
        return nullptr;
    return chain.Pop();
}

[[gnu::noinline]] void* AllocBlockSlow(size_t cb, bool bRecord) {
    const uint32_t dwClass = HeapClassOf(cb);
    ThreadCache* pCache = Cache();
    if (!pCache)
        return AllocUncached(dwClass, cb, bRecord);
    void* p = dwClass == kHeapLarge ? nullptr : PopCached(pCache, dwClass);
    if (!p)
        p = NewBlock(dwClass, cb);
    if (!p)
        return nullptr;
    Unpoison(p, cb);
    (bRecord ? pCache->nRecords : pCache->nBlocks).Add(1);
    return p;
}

inline void* AllocBlock(size_t cb, bool bRecord) {
    ThreadCache* pCache = ThisThreadsCache();
    if (cb <= 64 && IsCache(pCache)) [[likely]] {
        Chain& chain = pCache->chains[0];
        if (chain.pHead) [[likely]] {
            void* p = chain.Pop();
            Unpoison(p, cb);
            (bRecord ? pCache->nRecords : pCache->nBlocks).Add(1);
            return p;
        }
    }
    return AllocBlockSlow(cb, bRecord);
}

[[gnu::noinline]] void FreeBlockSlow(void* p, bool bRecord) {
    ThreadCache* pCache = Cache();
    if (!pCache) {
        FreeUncached(p, bRecord);
        return;
    }
    (bRecord ? pCache->nRecords : pCache->nBlocks).Add(-1);
    const uint32_t dwClass = PrefixOf(p)->dwClass;
    if (dwClass == kHeapLarge) {
        std::free(PrefixOf(p));
        return;
    }
    Poison(p);
    Chain& chain = pCache->chains[dwClass];
    chain.Push(p);
    if (chain.nCount >= ChainBound(dwClass))
        SpillChain(pCache, dwClass);
}

inline void FreeBlock(void* p, bool bRecord) {
    ThreadCache* pCache = ThisThreadsCache();
    const uint32_t dwClass = PrefixOf(p)->dwClass;
    if (IsCache(pCache) && dwClass < kHeapClasses) [[likely]] {
        Chain& chain = pCache->chains[dwClass];
        if (chain.nCount + 1 < ChainBound(dwClass)) [[likely]] {
            (bRecord ? pCache->nRecords : pCache->nBlocks).Add(-1);
            Poison(p);
            chain.Push(p);
            return;
        }
    }
    FreeBlockSlow(p, bRecord);
}

} // namespace

PackageBuffer* AllocPackageBuffer(DWORD n) {
    void* pBlock = AllocBlock(sizeof(PackageBuffer) + size_t(n), true);
    return pBlock ? pc::detail::MakeRecord(pBlock, n) : nullptr;
}

void ReleasePackageBuffer(PackageBuffer* pPackage) {
    if (!pPackage)
        return;
    // A holder that finds the count at 1 is the only one: nobody else may take a reference,
    // so it frees without the locked decrement. Otherwise acq_rel: the last holder must see
    // every other holder's use of the block.
    std::atomic_ref<int32_t> refCount(pPackage->lRefCount);
    if (refCount.load(std::memory_order_acquire) == 1 ||
        refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        FreeBlock(pPackage, true);
}

namespace pc {

void* PackageHeapAlloc(size_t cb) {
    return AllocBlock(cb ? cb : 1, false);
}

void PackageHeapFree(void* p) {
    if (p)
        FreeBlock(p, false);
}

namespace detail {

uint32_t StashRefill(uint32_t dwClass, void** ppHead) {
    // A whole chain: the thread's own, its spare or a central one; new blocks without one.
    ThreadCache* pCache = Cache();
    Chain run;
    if (pCache) {
        run = pCache->chains[dwClass].Take();
        if (!run.pHead)
            run = pCache->spares[dwClass].Take();
    }
    if (!run.pHead)
        run = TakeCentral(dwClass);
    while (run.nCount < kStashNew.n[dwClass]) {
        void* p = NewBlock(dwClass, 0);
        if (!p)
            break;
        Poison(p); // as every block that waits
        run.Push(p);
    }
    *ppHead = run.pHead;
    return run.nCount;
}

void StashReturn(uint32_t dwClass, void* pHead) {
    ThreadCache* pCache = Cache();
    for (void* p = pHead; p;) {
        void* pNext = FreeLink(p);
        if (!pCache) {
            Chain chain;
            chain.Push(p);
            KeepOrFree(dwClass, chain);
        } else {
            Chain& chain = pCache->chains[dwClass];
            chain.Push(p);
            if (chain.nCount >= ChainBound(dwClass))
                SpillChain(pCache, dwClass);
        }
        p = pNext;
    }
}

void StashCountMade(int64_t nRecords) {
    if (ThreadCache* pCache = Cache()) {
        pCache->nRecords.Add(nRecords);
        return;
    }
    Central& central = TheCentral();
    std::lock_guard<std::mutex> guard(central.lock);
    central.nRetiredRecords += nRecords;
}

} // namespace detail

void CRecordStash::GiveBack() {
    Flush();
    for (uint32_t c = 0; c < detail::kStashClasses; ++c) {
        if (m_apHeads[c]) {
            detail::StashReturn(c, m_apHeads[c]);
            m_apHeads[c] = nullptr;
        }
    }
}

size_t PackageFootprint(const PackageBuffer* pPackage) {
    const uint32_t dwClass = detail::BlockClass(pPackage);
    const size_t cb =
        sizeof(BlockPrefix) + (dwClass < kHeapClasses ? HeapClassSize(dwClass)
                                                      : sizeof(PackageBuffer) + pPackage->dwSize);
    // malloc's size word, and its rounding to two words.
    constexpr size_t kAlign = 2 * sizeof(size_t);
    return (cb + sizeof(size_t) + kAlign - 1) & ~(kAlign - 1);
}

void PackageHeapTrim() {
    Central& central = TheCentral();
    Chain aFree[kHeapClasses * kCentralChains];
    size_t nFree = 0;
    {
        std::lock_guard<std::mutex> guard(central.lock);
        for (uint32_t c = 0; c < kHeapClasses; ++c) {
            while (central.nChains[c])
                aFree[nFree++] = central.chains[c][--central.nChains[c]];
        }
    }
    for (size_t i = 0; i < nFree; ++i)
        FreeChain(aFree[i]);
    ThreadCache* pCache = ThisThreadsCache();
    if (IsCache(pCache)) {
        for (uint32_t c = 0; c < kHeapClasses; ++c) {
            FreeChain(pCache->chains[c].Take());
            FreeChain(pCache->spares[c].Take());
        }
    }
#if defined(__GLIBC__)
    // glibc keeps freed memory in its arenas, one per thread that allocated, and returns
    // little of it by itself; this gives back every free page of every arena.
    malloc_trim(0);
#endif
}

int64_t PackageHeapKeptBlocks() {
    int64_t n = 0;
    {
        Central& central = TheCentral();
        std::lock_guard<std::mutex> guard(central.lock);
        for (uint32_t c = 0; c < kHeapClasses; ++c)
            for (uint32_t i = 0; i < central.nChains[c]; ++i)
                n += central.chains[c][i].nCount;
    }
    const ThreadCache* pCache = ThisThreadsCache();
    if (IsCache(pCache)) {
        for (uint32_t c = 0; c < kHeapClasses; ++c)
            n += pCache->chains[c].nCount + pCache->spares[c].nCount;
    }
    return n;
}

namespace {
// A count over every thread: the share of the ended ones, and each live cache's own.
int64_t SumCounts(int64_t Central::*pRetired, OwnCount ThreadCache::*pOwn) {
    Central& central = TheCentral();
    std::lock_guard<std::mutex> guard(central.lock);
    int64_t n = central.*pRetired;
    for (const ThreadCache* pCache = central.pCaches; pCache; pCache = pCache->pNext)
        n += (pCache->*pOwn).Get();
    return n;
}
} // namespace

int64_t LiveHeapBlocks() {
    return SumCounts(&Central::nRetiredBlocks, &ThreadCache::nBlocks);
}

int64_t LivePackageBuffers() {
    return SumCounts(&Central::nRetiredRecords, &ThreadCache::nRecords);
}

int64_t PackageHeapThreadCaches() {
    Central& central = TheCentral();
    std::lock_guard<std::mutex> guard(central.lock);
    int64_t n = 0;
    for (const ThreadCache* pCache = central.pCaches; pCache; pCache = pCache->pNext)
        ++n;
    return n;
}

} // namespace pc
