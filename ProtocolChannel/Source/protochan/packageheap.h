// The package heap: PackageBuffer records, and the raw blocks (frames, conditions) that
// the codecs and channels allocate beside them. Blocks of up to 96 KiB come from size
// classes kept for reuse per thread; any block may be freed on any thread.
#ifndef PC_PROTOCHAN_PACKAGEHEAP_H
#define PC_PROTOCHAN_PACKAGEHEAP_H

#include "packagebuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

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
// Each count is exact once the threads that allocate and free are done or paused.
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
uint32_t HeapClassOf(size_t cb);
constexpr size_t HeapClassSize(uint32_t dwClass) {
    return dwClass == 0  ? 64
           : dwClass % 2 ? size_t(3) << ((dwClass - 1) / 2 + 5)
                         : size_t(1) << ((dwClass - 1) / 2 + 7);
}
} // namespace detail

} // namespace pc

#endif // PC_PROTOCHAN_PACKAGEHEAP_H
