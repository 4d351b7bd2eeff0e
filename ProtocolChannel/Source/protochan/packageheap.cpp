// The package heap: size classes of blocks kept for reuse in a cache per thread, over malloc.
//
// Records are made on the receive thread and given back on whichever thread holds the last
// reference, often after their codec or channel is gone, so a block belongs to no codec,
// channel or thread: a freed block joins the cache of the thread that frees it. A cache
// that grows past its bound hands half its blocks of that class to the central lists; an
// empty one takes a batch from there; the central lists pass what they cannot keep to free.
// When a thread ends its cache joins the central lists. So the common round, a record made
// and given back on threads that keep making and giving back, touches no lock and no
// process-wide atomic.
//
// Each block starts with a 16-byte prefix (its class, and the free-list link while it
// waits); the caller's bytes follow it. The live counts are kept per thread, each written
// by its own thread only, and added up when read.
#include "packageheap.h"

#include "platform/thread.h"

#include <bit>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define PC_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PC_HEAP_ASAN 1
#endif
#endif
#if defined(PC_HEAP_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// Initial-exec TLS: a plain load from the thread pointer, not a call, in the shared library.
#if defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define PC_HEAP_TLS thread_local __attribute__((tls_model("initial-exec")))
#else
#define PC_HEAP_TLS thread_local
#endif

namespace pc::detail {

uint32_t HeapClassOf(size_t cb) {
    if (cb <= 64)
        return 0;
    // 2^(b-1) < cb <= 2^b: the class of 1.5 * 2^(b-1) or of 2^b.
    const unsigned b = unsigned(std::bit_width(cb - 1));
    const size_t cbHalfStep = (size_t(3) << (b - 2));
    const uint32_t dwClass = 2 * (b - 7) + (cb <= cbHalfStep ? 1 : 2);
    return dwClass < kHeapClasses ? dwClass : kHeapLarge;
}

} // namespace pc::detail

namespace {

using pc::detail::HeapClassOf;
using pc::detail::HeapClassSize;
using pc::detail::kHeapClasses;
using pc::detail::kHeapLarge;

struct alignas(16) BlockPrefix {
    uint32_t dwClass;   // kHeapLarge: malloc'd for its size, freed at once
    uint32_t dwUnused;  //
    BlockPrefix* pNext; // while the block waits in a list
};
static_assert(sizeof(BlockPrefix) == 16);
// The data area starts right after the record's header; keep it 16-byte aligned.
static_assert(sizeof(PackageBuffer) % 16 == 0 || sizeof(void*) < 8);

void* Payload(BlockPrefix* pBlock) {
    return pBlock + 1;
}
BlockPrefix* BlockOf(void* p) {
    return static_cast<BlockPrefix*>(p) - 1;
}

// A waiting block's bytes may not be touched until it is handed out again.
void Poison(BlockPrefix* pBlock) {
#if defined(PC_HEAP_ASAN)
    ASAN_POISON_MEMORY_REGION(Payload(pBlock), HeapClassSize(pBlock->dwClass));
#else
    (void)pBlock;
#endif
}
void Unpoison(BlockPrefix* pBlock, size_t cb) {
#if defined(PC_HEAP_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(Payload(pBlock), cb);
#else
    (void)pBlock;
    (void)cb;
#endif
}

// How many blocks of a class one thread keeps: about 64 KiB of them, at least 4.
struct ClassBounds {
    uint32_t n[kHeapClasses];
};
constexpr ClassBounds MakeBounds() {
    ClassBounds bounds{};
    for (uint32_t c = 0; c < kHeapClasses; ++c) {
        const size_t n = (size_t(64) << 10) / HeapClassSize(c);
        bounds.n[c] = uint32_t(n < 4 ? 4 : n);
    }
    return bounds;
}
constexpr ClassBounds kBounds = MakeBounds();
inline uint32_t CacheBound(uint32_t dwClass) {
    return kBounds.n[dwClass];
}
// The central lists keep up to this many times a thread's bound; the rest goes to free.
constexpr uint32_t kCentralFactor = 16;

struct FreeList {
    BlockPrefix* pHead = nullptr;
    uint32_t nCount = 0;

    void Push(BlockPrefix* pBlock) {
        pBlock->pNext = pHead;
        pHead = pBlock;
        ++nCount;
    }
    BlockPrefix* Pop() {
        BlockPrefix* pBlock = pHead;
        pHead = pBlock->pNext;
        --nCount;
        return pBlock;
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
    FreeList lists[kHeapClasses];
    OwnCount nRecords; // records made minus records freed on this thread
    OwnCount nBlocks;  // raw blocks, the same way
    ThreadCache* pPrev = nullptr;
    ThreadCache* pNext = nullptr;
};

// The central lists, every live thread cache and the counts of the threads that ended. Never
// destroyed: records may be given back while the process ends.
struct Central {
    std::mutex lock;
    FreeList lists[kHeapClasses];
    ThreadCache* pCaches = nullptr;
    int64_t nRetiredRecords = 0; // counts of ended threads and of the cacheless path
    int64_t nRetiredBlocks = 0;
};

Central& TheCentral() {
    alignas(Central) static unsigned char s_abyStorage[sizeof(Central)];
    static Central* s_pCentral = new (s_abyStorage) Central;
    return *s_pCentral;
}

// Called with the central lock held.
void KeepOrFree(Central& central, BlockPrefix* pBlock) {
    FreeList& list = central.lists[pBlock->dwClass];
    if (list.nCount < kCentralFactor * CacheBound(pBlock->dwClass)) {
        Poison(pBlock);
        list.Push(pBlock);
    } else {
        Unpoison(pBlock, HeapClassSize(pBlock->dwClass));
        std::free(pBlock);
    }
}

// Gives every block waiting in a list back to malloc.
void FreeAll(FreeList& list) {
    while (list.pHead) {
        BlockPrefix* pBlock = list.Pop();
        Unpoison(pBlock, HeapClassSize(pBlock->dwClass));
        std::free(pBlock);
    }
}

// This thread's cache: null until its first block, kRetired once the thread has ended it.
ThreadCache* const kRetired = reinterpret_cast<ThreadCache*>(alignof(ThreadCache));
PC_HEAP_TLS ThreadCache* t_pCache = nullptr;

void RetireCache(ThreadCache* pCache) {
    Central& central = TheCentral();
    {
        std::lock_guard<std::mutex> guard(central.lock);
        for (FreeList& list : pCache->lists)
            while (list.pHead)
                KeepOrFree(central, list.Pop());
        central.nRetiredRecords += pCache->nRecords.Get();
        central.nRetiredBlocks += pCache->nBlocks.Get();
        (pCache->pPrev ? pCache->pPrev->pNext : central.pCaches) = pCache->pNext;
        if (pCache->pNext)
            pCache->pNext->pPrev = pCache->pPrev;
    }
    pCache->~ThreadCache();
    std::free(pCache);
}

// Ends this thread's cache when the thread ends. Not a thread_local's destructor: with
// MinGW that can run after the thread's TLS is freed, and would then write into freed memory.
void RetireThreadCache(void* pCache) {
    RetireCache(static_cast<ThreadCache*>(pCache));
    t_pCache = kRetired;
}

ThreadCache* MakeCache() {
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
    if (!pc::sys::AtThreadExit(RetireThreadCache, pCache)) {
        RetireCache(pCache);
        t_pCache = kRetired; // this thread goes without a cache
        return nullptr;
    }
    t_pCache = pCache;
    return pCache;
}

// This thread's cache, made at its first use; null where there is none (the thread is
// ending, or no memory was left for one).
inline ThreadCache* Cache() {
    ThreadCache* pCache = t_pCache;
    if (pCache == nullptr) [[unlikely]]
        return MakeCache();
    return pCache == kRetired ? nullptr : pCache;
}

BlockPrefix* NewBlock(uint32_t dwClass, size_t cb) {
    const size_t cbBlock = dwClass == kHeapLarge ? cb : HeapClassSize(dwClass);
    if (cbBlock > SIZE_MAX - sizeof(BlockPrefix))
        return nullptr;
    auto* pBlock = static_cast<BlockPrefix*>(std::malloc(sizeof(BlockPrefix) + cbBlock));
    if (pBlock)
        pBlock->dwClass = dwClass;
    return pBlock;
}

// Half a thread's bound from the central list, or one new block.
[[gnu::noinline]] BlockPrefix* Refill(ThreadCache* pCache, uint32_t dwClass) {
    Central& central = TheCentral();
    {
        std::lock_guard<std::mutex> guard(central.lock);
        FreeList& from = central.lists[dwClass];
        FreeList& to = pCache->lists[dwClass];
        for (uint32_t n = CacheBound(dwClass) / 2; n && from.pHead; --n)
            to.Push(from.Pop());
        if (to.pHead)
            return to.Pop();
    }
    return NewBlock(dwClass, 0);
}

[[gnu::noinline]] void Spill(FreeList& list, uint32_t dwClass) {
    Central& central = TheCentral();
    std::lock_guard<std::mutex> guard(central.lock);
    for (uint32_t n = CacheBound(dwClass) / 2; n && list.pHead; --n)
        KeepOrFree(central, list.Pop());
}

// Without a thread cache: straight from and to malloc, the count under the central lock.
[[gnu::noinline]] BlockPrefix* AllocUncached(uint32_t dwClass, size_t cb, bool bRecord) {
    BlockPrefix* pBlock = NewBlock(dwClass, cb);
    if (pBlock) {
        Central& central = TheCentral();
        std::lock_guard<std::mutex> guard(central.lock);
        ++(bRecord ? central.nRetiredRecords : central.nRetiredBlocks);
    }
    return pBlock;
}

[[gnu::noinline]] void FreeUncached(BlockPrefix* pBlock, bool bRecord) {
    Central& central = TheCentral();
    std::lock_guard<std::mutex> guard(central.lock);
    --(bRecord ? central.nRetiredRecords : central.nRetiredBlocks);
    if (pBlock->dwClass == kHeapLarge)
        std::free(pBlock);
    else
        KeepOrFree(central, pBlock);
}

// The common round: a block of a class from this thread's list, and back.
inline BlockPrefix* PopCached(ThreadCache* pCache, uint32_t dwClass) {
    FreeList& list = pCache->lists[dwClass];
    BlockPrefix* pBlock = list.pHead;
    if (pBlock) {
        list.pHead = pBlock->pNext;
        --list.nCount;
    }
    return pBlock;
}

[[gnu::noinline]] void* AllocBlockSlow(size_t cb, bool bRecord) {
    const uint32_t dwClass = HeapClassOf(cb);
    ThreadCache* pCache = Cache();
    if (!pCache) {
        BlockPrefix* pBlock = AllocUncached(dwClass, cb, bRecord);
        return pBlock ? Payload(pBlock) : nullptr;
    }
    BlockPrefix* pBlock =
        dwClass == kHeapLarge ? NewBlock(dwClass, cb) : PopCached(pCache, dwClass);
    if (!pBlock && dwClass != kHeapLarge)
        pBlock = Refill(pCache, dwClass);
    if (!pBlock)
        return nullptr;
    Unpoison(pBlock, cb);
    (bRecord ? pCache->nRecords : pCache->nBlocks).Add(1);
    return Payload(pBlock);
}

inline void* AllocBlock(size_t cb, bool bRecord) {
    ThreadCache* pCache = t_pCache;
    if (cb <= 64 && pCache != nullptr && pCache != kRetired) [[likely]] {
        if (BlockPrefix* pBlock = PopCached(pCache, 0)) [[likely]] {
            Unpoison(pBlock, cb);
            (bRecord ? pCache->nRecords : pCache->nBlocks).Add(1);
            return Payload(pBlock);
        }
    }
    return AllocBlockSlow(cb, bRecord);
}

[[gnu::noinline]] void FreeBlockSlow(BlockPrefix* pBlock, bool bRecord) {
    ThreadCache* pCache = Cache();
    if (!pCache) {
        FreeUncached(pBlock, bRecord);
        return;
    }
    (bRecord ? pCache->nRecords : pCache->nBlocks).Add(-1);
    if (pBlock->dwClass == kHeapLarge) {
        std::free(pBlock);
        return;
    }
    Poison(pBlock);
    FreeList& list = pCache->lists[pBlock->dwClass];
    list.Push(pBlock);
    if (list.nCount > CacheBound(pBlock->dwClass))
        Spill(list, pBlock->dwClass);
}

inline void FreeBlock(void* p, bool bRecord) {
    BlockPrefix* pBlock = BlockOf(p);
    ThreadCache* pCache = t_pCache;
    const uint32_t dwClass = pBlock->dwClass;
    if (pCache != nullptr && pCache != kRetired && dwClass < kHeapClasses) [[likely]] {
        FreeList& list = pCache->lists[dwClass];
        if (list.nCount < CacheBound(dwClass)) [[likely]] {
            (bRecord ? pCache->nRecords : pCache->nBlocks).Add(-1);
            Poison(pBlock);
            list.Push(pBlock);
            return;
        }
    }
    FreeBlockSlow(pBlock, bRecord);
}

} // namespace

PackageBuffer* AllocPackageBuffer(DWORD n) {
    auto* pPackage =
        static_cast<PackageBuffer*>(AllocBlock(sizeof(PackageBuffer) + size_t(n), true));
    if (!pPackage)
        return nullptr;
    pPackage->dwReserved = 0;
    pPackage->lRefCount = 1;
    pPackage->dwSize = n;
    pPackage->pfnRelease = ReleasePackageBuffer;
    pPackage->lpData = reinterpret_cast<BYTE*>(pPackage + 1);
    return pPackage;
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

size_t PackageFootprint(const PackageBuffer* pPackage) {
    const uint32_t dwClass = BlockOf(const_cast<PackageBuffer*>(pPackage))->dwClass;
    const size_t cb =
        sizeof(BlockPrefix) + (dwClass < kHeapClasses ? HeapClassSize(dwClass)
                                                      : sizeof(PackageBuffer) + pPackage->dwSize);
    // malloc's size word, and its rounding to two words.
    constexpr size_t kAlign = 2 * sizeof(size_t);
    return (cb + sizeof(size_t) + kAlign - 1) & ~(kAlign - 1);
}

void PackageHeapTrim() {
    Central& central = TheCentral();
    {
        std::lock_guard<std::mutex> guard(central.lock);
        for (FreeList& list : central.lists)
            FreeAll(list);
    }
    ThreadCache* pCache = t_pCache;
    if (pCache != nullptr && pCache != kRetired) {
        for (FreeList& list : pCache->lists)
            FreeAll(list);
    }
#if defined(__GLIBC__)
    // glibc keeps freed memory in its arenas, one per thread that allocated, and returns
    // little of it by itself; this gives back every free page of every arena.
    malloc_trim(0);
#endif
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

int64_t PackageHeapKeptBlocks() {
    Central& central = TheCentral();
    std::lock_guard<std::mutex> guard(central.lock);
    int64_t n = 0;
    for (const FreeList& list : central.lists)
        n += list.nCount;
    ThreadCache* pCache = t_pCache;
    if (pCache != nullptr && pCache != kRetired) {
        for (const FreeList& list : pCache->lists)
            n += list.nCount;
    }
    return n;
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
