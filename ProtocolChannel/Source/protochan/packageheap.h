// SPDX-License-Identifier: Apache-2.0
// The package heap: PackageBuffer records, and the raw blocks (frames, conditions) that
// the codecs and channels allocate beside them. Blocks of up to 96 KiB come from size
// classes kept for reuse per thread; any block may be freed on any thread.
#ifndef PC_PROTOCHAN_PACKAGEHEAP_H
#define PC_PROTOCHAN_PACKAGEHEAP_H

#include "packagebuffer.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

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

// A record with lRefCount 1 and dwSize n, its data uncleared; null when memory runs out.
PackageBuffer* AllocPackageBuffer(DWORD n);
// Gives back one reference; the last one frees the block. Null is ignored.
void ReleasePackageBuffer(PackageBuffer* pPackage);

// In pc itself, beside the channel core: the codecs, the core and the tests all hold and
// count records through these, so a layer of their own would only lengthen every call.
namespace pc {

// Takes one more reference of a record.
inline void AddRefPackage(PackageBuffer* pPackage) {
    std::atomic_ref<int32_t>(pPackage->lRefCount).fetch_add(1, std::memory_order_relaxed);
}
// Gives back one reference through the record's own release function.
inline void ReleasePackage(PackageBuffer* pPackage) {
    if (pPackage)
        pPackage->pfnRelease(pPackage);
}

// Raw blocks of the package heap; null when memory runs out. PackageHeapFree accepts null.
void* PackageHeapAlloc(size_t cb);
void PackageHeapFree(void* p);

// What a record really takes from the system: its block (the size class it came from, a
// large one by its size), the block's prefix, and malloc's own header and rounding, near
// enough. A receive stage bounded in bytes counts this, not only dwSize.
size_t PackageFootprint(const PackageBuffer* pPackage);

// Gives the blocks kept for reuse (the central lists, and this thread's cache) back to
// malloc, and malloc's free pages back to the system where it keeps them: after a flood,
// so that a process's memory falls again. Other threads' caches stay (they are small).
void PackageHeapTrim();

// Test aids: records, and raw blocks (frames, conditions), allocated and not yet freed,
// in this module; the threads that hold a cache of blocks (a thread's ends with it).
// Each count is exact once the threads that allocate and free are done or paused (and
// every record stash has been flushed, which each decode does before it returns).
int64_t LivePackageBuffers();
int64_t LiveHeapBlocks();
int64_t PackageHeapThreadCaches();
// Blocks kept for reuse in the central lists and in the calling thread's cache.
int64_t PackageHeapKeptBlocks();

namespace detail {
// Size classes: 64, 96, 128, 192, ... 65536, 98304 bytes (a class at every power of two and
// half-way between); kHeapLarge for anything larger, which goes to malloc whole.
constexpr uint32_t kHeapClasses = 22;
constexpr uint32_t kHeapLarge = 0xFFFFFFFFu;
inline uint32_t HeapClassOf(size_t cb) {
    if (cb <= 64)
        return 0;
    // 2^(b-1) < cb <= 2^b: the class of 1.5 * 2^(b-1) or of 2^b.
    const unsigned b = unsigned(std::bit_width(cb - 1));
    const size_t cbHalfStep = (size_t(3) << (b - 2));
    const uint32_t dwClass = 2 * (b - 7) + (cb <= cbHalfStep ? 1 : 2);
    return dwClass < kHeapClasses ? dwClass : kHeapLarge;
}
constexpr size_t HeapClassSize(uint32_t dwClass) {
    return dwClass == 0  ? 64
           : dwClass % 2 ? size_t(3) << ((dwClass - 1) / 2 + 5)
                         : size_t(1) << ((dwClass - 1) / 2 + 7);
}

// Every block starts with a 16-byte prefix: its class, and the free-list link while it
// waits (the 8 bytes right before the caller's). A stash reads the link itself.
inline void*& FreeLink(void* pBlock) {
    return *reinterpret_cast<void**>(static_cast<unsigned char*>(pBlock) - sizeof(void*));
}
// A block made a record of n data bytes: lRefCount 1, its data right after the header.
inline PackageBuffer* MakeRecord(void* pBlock, DWORD n) {
    auto* pPackage = static_cast<PackageBuffer*>(pBlock);
    pPackage->dwReserved = 0;
    pPackage->lRefCount = 1;
    pPackage->dwSize = n;
    pPackage->pfnRelease = ReleasePackageBuffer;
    pPackage->lpData = reinterpret_cast<BYTE*>(pPackage + 1);
    return pPackage;
}

// The class in the prefix, kHeapLarge for a block malloc'd for its size.
inline uint32_t BlockClass(const void* pBlock) {
    return *reinterpret_cast<const uint32_t*>(static_cast<const unsigned char*>(pBlock) - 16);
}

// The classes a record stash keeps: records of up to 4 KiB, where the heap's own round is
// a noticeable part of making one. Larger ones cost their copy, and go to the heap.
constexpr uint32_t kStashClasses = 13;
static_assert(HeapClassSize(kStashClasses - 1) == 4096);

// Free blocks of a class for a stash, a chain through their links: one of the calling
// thread's cache (about 32 KiB of blocks at most), or the centre's, or a few new ones; how
// many, 0 when memory is out.
uint32_t StashRefill(uint32_t dwClass, void** ppHead);
// Gives a chain of free blocks of a class back to the calling thread's cache.
void StashReturn(uint32_t dwClass, void* pHead);
// Records made from a stash, added to the calling thread's live count.
void StashCountMade(int64_t nRecords);
} // namespace detail

// Records for a decoder that makes many at a time. Free blocks of each small class come
// from the heap a chain at a time (a thread's chain: about 32 KiB of blocks at most), so
// that making a record is a pop from a list of the stash's own, without a lock, an atomic
// or a thread-local, and the heap is called only when a class's list runs out. Not thread-safe: its
// owner serialises (the codec's lock). The records it makes are counted in the heap's live count at
// Flush.
class CRecordStash {
public:
    CRecordStash() = default;
    CRecordStash(const CRecordStash&) = delete;
    CRecordStash& operator=(const CRecordStash&) = delete;
    ~CRecordStash() { GiveBack(); }

    // As AllocPackageBuffer: a record of n data bytes, lRefCount 1; null when memory runs out.
    // With nRoom, room for that many (at least n): a decoder may write past its bytes.
    PackageBuffer* Take(DWORD n, DWORD nRoom = 0) {
        if (nRoom < n)
            nRoom = n;
        const uint32_t dwClass = detail::HeapClassOf(sizeof(PackageBuffer) + size_t(nRoom));
        if (dwClass >= detail::kStashClasses) [[unlikely]] {
            PackageBuffer* pPackage = AllocPackageBuffer(nRoom);
            if (pPackage)
                pPackage->dwSize = n;
            return pPackage;
        }
        void* pBlock = m_apHeads[dwClass];
        if (!pBlock) [[unlikely]] {
            if (detail::StashRefill(dwClass, &m_apHeads[dwClass]) == 0)
                return nullptr;
            pBlock = m_apHeads[dwClass];
        }
        m_apHeads[dwClass] = detail::FreeLink(pBlock);
        ++m_nMade;
#if defined(PC_HEAP_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(pBlock, sizeof(PackageBuffer) + size_t(nRoom));
#endif
        return detail::MakeRecord(pBlock, n);
    }
    // Gives back a record that Take made and nobody else has seen.
    void Untake(PackageBuffer* pPackage) {
        const uint32_t dwClass = detail::BlockClass(pPackage);
        if (dwClass >= detail::kStashClasses) [[unlikely]] {
            ReleasePackageBuffer(pPackage);
            return;
        }
#if defined(PC_HEAP_ASAN)
        ASAN_POISON_MEMORY_REGION(pPackage, detail::HeapClassSize(dwClass));
#endif
        detail::FreeLink(pPackage) = m_apHeads[dwClass];
        m_apHeads[dwClass] = pPackage;
        --m_nMade;
    }
    // Adds the records made since the last Flush to the heap's live count.
    void Flush() {
        if (m_nMade) {
            detail::StashCountMade(m_nMade);
            m_nMade = 0;
        }
    }
    // Flush, and every free block back to the heap.
    void GiveBack();

private:
    void* m_apHeads[detail::kStashClasses] = {};
    int64_t m_nMade = 0;
};

} // namespace pc

#endif // PC_PROTOCHAN_PACKAGEHEAP_H
