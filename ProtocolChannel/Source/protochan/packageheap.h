// The package heap: PackageBuffer records, and the raw blocks (frames, conditions) that
// the codecs and channels allocate beside them.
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

// Test aids: records, and raw blocks (frames, conditions), allocated and not yet freed,
// in this module.
int64_t LivePackageBuffers();
int64_t LiveHeapBlocks();

} // namespace pc

#endif // PC_PROTOCHAN_PACKAGEHEAP_H
